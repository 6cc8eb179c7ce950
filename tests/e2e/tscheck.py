#!/usr/bin/env python3
"""Receives and checks a channel's MPEG-TS output as a set-top box would.

  tscheck.py capture GROUP PORT SECONDS FILE [rtp]
                                               records every datagram to FILE (and
                                               FILE.sizes: size and arrival time); rtp:
                                               the transport packets of each RTP packet
  tscheck.py rtsp URL SECONDS FILE             records the transport packets of an RTSP
                                               session (RTP interleaved on its TCP
                                               connection) as the server sent them
  tscheck.py cc FILE                           continuity errors per PID
  tscheck.py from-key FILE VPID OUT            the capture from its first key frame on
  tscheck.py restarts FILE VPID APID GAP       each output the capture holds whole (cut
                                               at GAP seconds without a datagram): sizes,
                                               first packets, first access unit, audio PES
  tscheck.py sync FILE [MS]                    how far each picture lies from the sound
                                               sent before it (within MS, 100 unless told)

A continuity error is a packet whose continuity_counter is not the one after
the last payload packet of its PID, unless its discontinuity_indicator is set
or it repeats the last packet once (a duplicate). Packets without payload keep
the counter. The null PID is not counted.
"""
import signal
import socket
import struct
import sys
import time
import urllib.parse

TS = 188
TABLES = (0x0000, 0x0010, 0x0011, 0x1000)  # PAT, NIT, SDT, the first PMT


def capture(group, port, seconds, path, rtp=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("", port))
    mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.settimeout(0.2)
    end = time.monotonic() + seconds
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with open(path, "wb") as out, open(path + ".sizes", "w") as sizes:
        while time.monotonic() < end and not stop:
            try:
                data, _ = s.recvfrom(65536)
            except socket.timeout:
                continue
            if rtp:
                data = rtp_payload(data)
                if data is None:
                    continue  # the sender's reports
            out.write(data)
            sizes.write("%d %.6f\n" % (len(data), time.monotonic()))


def rtp_payload(data):
    """The transport packets of an RTP packet of MPEG-TS (payload type 33)."""
    if len(data) < 12 or (data[1] & 0x7F) != 33:
        return None
    start = 12 + 4 * (data[0] & 15)
    if data[0] & 0x10 and len(data) >= start + 4:
        start += 4 + 4 * ((data[start + 2] << 8) | data[start + 3])
    end = len(data) - (data[-1] if data[0] & 0x20 else 0)
    return data[start:end]


def capture_rtsp(url, seconds, path):
    where = urllib.parse.urlsplit(url)
    for attempt in range(50):  # the server comes up with the channel's output
        try:
            conn = socket.create_connection((where.hostname, where.port or 554), 5)
            break
        except ConnectionRefusedError:
            if attempt == 49:
                raise
            time.sleep(0.2)
    buf = bytearray()
    cseq = [0]

    def request(method, target, headers=""):
        cseq[0] += 1
        conn.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq[0], headers)).encode())
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                sys.exit("rtsp: connection closed during %s" % method)
            buf.extend(chunk)
        head, _, rest = bytes(buf).partition(b"\r\n\r\n")
        fields = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        buf[:] = rest[length:]
        if b" 200 " not in head.split(b"\r\n")[0]:
            sys.exit("rtsp: %s answered %s" % (method, head.split(b"\r\n")[0].decode("latin-1")))
        return fields, rest[:length].decode("latin-1")

    _, sdp = request("DESCRIBE", url, "Accept: application/sdp\r\n")
    control = url
    for line in sdp.split("\r\n"):
        if line.startswith("a=control:") and line[10:] != "*":
            c = line[10:].strip()
            control = c if "://" in c else url.rstrip("/") + "/" + c
            break
    fields, _ = request("SETUP", control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    session = fields.get("session", "").split(";")[0]
    request("PLAY", url, "Session: %s\r\nRange: npt=0-\r\n" % session)
    conn.settimeout(0.2)
    end = time.monotonic() + seconds
    with open(path, "wb") as out, open(path + ".sizes", "w") as sizes:
        while time.monotonic() < end:
            while len(buf) >= 4 and buf[0] == 0x24:
                length = (buf[2] << 8) | buf[3]
                if len(buf) < 4 + length:
                    break
                channel, data = buf[1], bytes(buf[4:4 + length])
                del buf[:4 + length]
                ts = rtp_payload(data) if channel == 0 else None
                if ts:
                    out.write(ts)
                    sizes.write("%d %.6f\n" % (len(ts), time.monotonic()))
            if buf and buf[0] != 0x24:
                # an RTSP message from the server between the packets
                head_end = buf.find(b"\r\n\r\n")
                if head_end >= 0:
                    del buf[:head_end + 4]
                    continue
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            buf.extend(chunk)
    conn.close()


def packets(path):
    data = open(path, "rb").read()
    for i in range(0, len(data) - TS + 1, TS):
        yield data[i:i + TS]


def parse(pkt):
    if pkt[0] != 0x47:
        return None
    pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
    pusi = bool(pkt[1] & 0x40)
    afc = (pkt[3] >> 4) & 3
    cc = pkt[3] & 15
    disc = afc in (2, 3) and pkt[4] > 0 and bool(pkt[5] & 0x80)
    return pid, pusi, afc, cc, disc


def cc_errors(path):
    last = {}
    errors = {}
    sync = 0
    for pkt in packets(path):
        p = parse(pkt)
        if p is None:
            sync += 1
            continue
        pid, _, afc, cc, disc = p
        if pid == 0x1FFF:
            continue
        errors.setdefault(pid, 0)
        prev = last.get(pid)
        if afc in (1, 3):
            if prev is not None and not disc:
                pcc, ppkt, dup = prev
                if cc == pcc and pkt == ppkt and not dup:
                    last[pid] = (cc, pkt, True)
                    continue
                if cc != (pcc + 1) & 15:
                    errors[pid] += 1
            last[pid] = (cc, pkt, False)
        elif prev is not None and cc != prev[0] and not disc:
            errors[pid] += 1
    return errors, sync


def segments(path, gap):
    """One piece for each output the channel ran while it was captured: a new
    output begins after gap seconds without a datagram, with its service
    tables, each at continuity_counter 0. (An output that stops
    may send its last packets a while after the others.)"""
    data = open(path, "rb").read()
    pieces, sizes, start, pos, last = [], [], 0, 0, None
    for line in open(path + ".sizes"):
        size, when = line.split()
        size, when = int(size), float(when)
        heads = [parse(data[pos + k * TS:pos + (k + 1) * TS]) for k in range(3) if pos + (k + 1) * TS <= len(data)]
        fresh = len(heads) == 3 and all(h is not None and h[0] in TABLES and h[3] == 0 for h in heads)
        if last is not None and when - last >= gap and fresh:
            pieces.append((data[start:pos], sizes))
            start, sizes = pos, []
        sizes.append(size)
        pos += size
        last = when
    pieces.append((data[start:pos], sizes))
    return pieces


def pes_units(data, pid):
    """Payloads of the PID's PES packets, from each payload_unit_start on."""
    units, cur = [], None
    for i in range(0, len(data) - TS + 1, TS):
        pkt = data[i:i + TS]
        p = parse(pkt)
        if p is None or p[0] != pid or p[2] not in (1, 3):
            continue
        start = 4 + (1 + pkt[4] if p[2] == 3 else 0)
        if p[1]:
            if cur is not None:
                units.append(bytes(cur))
            cur = bytearray()
        if cur is not None:
            cur += pkt[start:]
    if cur is not None:
        units.append(bytes(cur))
    return units


def nal_types(es):
    types, i = [], 0
    while True:
        i = es.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(es):
            return types
        types.append(es[i + 3] & 0x1F)
        i += 3


def check_restarts(path, video, audio, gap):
    """What a receiver needs at every start of the channel's output. The
    receiver may have joined the first output late: of that one only the
    datagrams and the audio PES are judged."""
    faults = []
    pieces = segments(path, gap)
    for n, (data, sizes) in enumerate(pieces):
        where = "output %d of %d" % (n + 1, len(pieces))
        if any(s % TS for s in sizes) or any(s != 1316 for s in sizes[:-1]):
            faults.append("%s: datagram sizes %s" % (where, sorted(set(sizes))))
        if n > 0:
            faults += check_start(data, video, where)
        units = pes_units(data, audio)
        for k, u in enumerate(units):
            if len(u) < 6 or u[:3] != b"\x00\x00\x01":
                faults.append("%s: audio PES %d without start code" % (where, k))
                continue
            length = (u[4] << 8) | u[5]
            # the last packet's stuffing sits in its adaptation field, so a
            # whole PES is exactly its length
            if length and len(u) != length + 6:
                faults.append("%s: audio PES %d of %d holds %d of %d bytes" % (where, k + 1, len(units), len(u), length + 6))
    return len(pieces), faults


def check_start(data, video, where):
    """Every PID's first packet flagged, video from an IDR with its sets."""
    faults = []
    seen = set()
    for i in range(0, len(data) - TS + 1, TS):
        p = parse(data[i:i + TS])
        if p is None or p[0] == 0x1FFF or p[0] in seen:
            continue
        seen.add(p[0])
        if not p[4]:
            faults.append("%s: first packet of pid 0x%04x without discontinuity_indicator" % (where, p[0]))
    units = pes_units(data, video)
    if not units:
        return faults + ["%s: no video" % where]
    es = units[0][9 + units[0][8]:]
    types = nal_types(es)
    vcl = [t for t in types if 1 <= t <= 5]
    before = types[:types.index(vcl[0])] if vcl else types
    if not vcl or vcl[0] != 5 or 7 not in before or 8 not in before:
        faults.append("%s: first video access unit has NAL units %s" % (where, types[:8]))
    return faults


def from_key(data, video):
    """The capture from the tables in front of its first key frame on: where
    a receiver that joins late can begin."""
    last_pat = None
    for i in range(0, len(data) - TS + 1, TS):
        p = parse(data[i:i + TS])
        if p is None:
            continue
        if p[0] == 0 and p[1]:
            last_pat = i
        pkt = data[i:i + TS]
        if p[0] == video and p[1] and p[2] == 3 and pkt[4] > 0 and pkt[5] & 0x40 and last_pat is not None:
            return data[last_pat:]
    return b""


def pts_of(pes):
    if len(pes) < 14 or pes[:3] != b"\x00\x00\x01" or not pes[7] & 0x80:
        return None
    p = pes[9:14]
    return ((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1


def adts_ticks(es):
    """90 kHz ticks of the ADTS AAC frames in an audio PES's payload."""
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
    ticks, j = 0, 0
    while j + 7 <= len(es) and es[j] == 0xFF and es[j + 1] & 0xF0 == 0xF0:
        index = (es[j + 2] >> 2) & 0xF
        length = (es[j + 3] & 3) << 11 | es[j + 4] << 3 | es[j + 5] >> 5
        if index >= len(rates) or length < 7:
            break
        ticks += 1024 * 90000 // rates[index]
        j += length
    return ticks


def apart(path):
    """For each video PES after the first audio one: its PTS against the
    span of the audio PES sent before it (its PTS to the end of its last AAC
    frame), 0 inside it; and its PTS less the PCR before it (on the PMT's
    PCR_PID). Milliseconds."""
    data = open(path, "rb").read()
    pmt = video = audio = pcr_pid = None
    skews, pcrs = [], []
    audio_pes, last_pcr = None, None  # [pts, payload] of the last audio PES

    def close_audio():
        if audio_pes is not None and audio_pes[0] is not None:
            es = bytes(audio_pes[1])
            return audio_pes[0], audio_pes[0] + adts_ticks(es[9 + es[8]:] if len(es) > 9 else b"")
        return None

    last_audio = None
    for i in range(0, len(data) - TS + 1, TS):
        pkt = data[i:i + TS]
        p = parse(pkt)
        if p is None:
            continue
        pid, pusi, afc = p[0], p[1], p[2]
        start = 4
        if afc & 2:
            if pkt[4] > 0 and pkt[5] & 0x10 and pid == pcr_pid:
                b = pkt[6:11]
                last_pcr = b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7
            start = 5 + pkt[4]
        if not afc & 1 or start >= TS:
            continue
        payload = pkt[start:]
        if pid == 0 and pusi and pmt is None:
            t = payload[1 + payload[0]:]
            pmt = (t[10] & 0x1F) << 8 | t[11]
        elif pid == pmt and pusi and video is None:
            t = payload[1 + payload[0]:]
            pcr_pid = (t[8] & 0x1F) << 8 | t[9]
            end = ((t[1] & 0xF) << 8 | t[2]) + 3 - 4
            j = 12 + ((t[10] & 0xF) << 8 | t[11])
            while j + 5 <= end:
                kind, epid, elen = t[j], (t[j + 1] & 0x1F) << 8 | t[j + 2], (t[j + 3] & 0xF) << 8 | t[j + 4]
                if kind in (0x1B, 0x24) and video is None:
                    video = epid
                elif kind in (0x0F, 0x11) and audio is None:
                    audio = epid
                j += 5 + elen
        elif pid == audio and audio is not None:
            if pusi:
                last_audio = close_audio() or last_audio
                audio_pes = [pts_of(payload), bytearray(payload)]
            elif audio_pes is not None:
                audio_pes[1] += payload
        elif pid == video and pusi and video is not None:
            v = pts_of(payload)
            heard = close_audio() or last_audio
            if v is None or heard is None:
                continue
            begin, end = heard
            skews.append((v - end) / 90.0 if v > end else (v - begin) / 90.0 if v < begin else 0.0)
            if last_pcr is not None:
                pcrs.append((v - last_pcr) / 90.0)
    return skews, pcrs


def main():
    if sys.argv[1] == "capture":
        capture(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], len(sys.argv) > 6 and sys.argv[6] == "rtp")
    elif sys.argv[1] == "rtsp":
        capture_rtsp(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "cc":
        errors, sync = cc_errors(sys.argv[2])
        total = sum(errors.values()) + sync
        for pid in sorted(errors):
            print("pid 0x%04x continuity errors %d" % (pid, errors[pid]))
        print("sync errors %d" % sync)
        sys.exit(1 if total else 0)
    elif sys.argv[1] == "from-key":
        with open(sys.argv[4], "wb") as out:
            out.write(from_key(open(sys.argv[2], "rb").read(), int(sys.argv[3], 0)))
    elif sys.argv[1] == "restarts":
        count, faults = check_restarts(sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4], 0), float(sys.argv[5]))
        print("outputs %d" % count)
        for f in faults:
            print(f)
        sys.exit(1 if faults else 0)
    elif sys.argv[1] == "sync":
        limit = float(sys.argv[3]) if len(sys.argv) > 3 else 100.0
        skews, pcrs = apart(sys.argv[2])
        if not skews:
            sys.exit("%s: no video and audio time stamps" % sys.argv[2])
        print("%s: %d video PES; video PTS from the sound before it %.1f to %.1f ms; video PTS - PCR %.1f to %.1f ms"
              % (sys.argv[2].rsplit("/", 1)[-1], len(skews), min(skews), max(skews), min(pcrs or [0]), max(pcrs or [0])))
        sys.exit(0 if -limit <= min(skews) and max(skews) <= limit else 1)
    else:
        sys.exit("usage: tscheck.py capture|rtsp|cc|from-key|restarts|sync ...")


if __name__ == "__main__":
    main()
