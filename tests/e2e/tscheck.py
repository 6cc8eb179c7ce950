#!/usr/bin/env python3
"""Receives and checks a channel's MPEG-TS output as a set-top box would.

  tscheck.py capture GROUP PORT SECONDS FILE [rtp]
                                               records every datagram sent to GROUP (a
                                               multicast group, or this host) to FILE, and
                                               FILE.sizes: its size and arrival time (the
                                               kernel's, on the monotonic clock); rtp: the
                                               transport packets of each RTP packet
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
  tscheck.py timing FILE [steady] [arrival] [clock] [lead] [starved] [stretches]
                                               the transport timing a decoder relies on
                                               (below); fails when a limit is broken;
                                               steady: also when a PID starts again;
                                               arrival: also when PCRs arrive too far
                                               apart (FILE.sizes); clock: also when the
                                               PCR is no clock at rest; lead: also when
                                               pictures come too early; starved: a box
                                               starved of its processor, whose PCRs may
                                               lie up to 100 ms apart; stretches: also
                                               when the PCR is no clock between re-bases
                                               [stalls=PROBE] [waits=WAITS@THREAD]
                                               [journal=JOURNAL] [log=LOG] [load=LOAD];
                                               PROBE: what `stalls` recorded beside the
                                               capture (below); WAITS: what it recorded of
                                               the sending threads (PROBE.waits), THREAD the
                                               ones that send the capture, apart by commas
                                               (Muxer-00 for channel 1); JOURNAL: the board's
                                               journal (log/board.log); LOG: the program's
                                               standard error, where its muxers tell each
                                               output's PCR time line (below); LOAD: what
                                               it recorded of a starved program's core
                                               (PROBE.load)
  tscheck.py stalls SECONDS FILE [PIDFILE] [load=CORE@PID,...]
                                               on each processor it may run on, wakes every
                                               2 ms and records to FILE each wake-up that
                                               came 5 ms late or more (when, on the
                                               monotonic clock, how late, the processor);
                                               with PIDFILE (the board's run/program.pid),
                                               every 4 ms to FILE.waits how long each of
                                               the program's sending threads has waited for
                                               a processor so far (when, thread id, name,
                                               ns: its run-queue wait in schedstat); with
                                               load= (the one core the program runs on,
                                               shared only with the test's own processes
                                               PID,...), every 10 ms to FILE.load the
                                               processor time that load of its own has had
                                               so far (when, ns: the program's threads, its
                                               supervisor, those processes and the probe on
                                               CORE), from the other processors
  tscheck.py tables FILE TSID ONID NID NAME    PAT, SDT and NIT carry these ids and network
                                               name (CRCs right), and the PCR rides on the
                                               audio PID
  tscheck.py steady FILE                       no PID restarts within the capture: no
                                               discontinuity_indicator after its first packet
                                               (but on a PCR: a re-base of the time line)

A continuity error is a packet whose continuity_counter is not the one after
the last payload packet of its PID, unless its discontinuity_indicator is set
or it repeats the last packet once (a duplicate). Packets without payload keep
the counter. The null PID is not counted.

Timing, for the program of the capture's first PAT and its PMT, by the system
target decoder's clock: a byte arrives at the PCR interpolated linearly over
the byte positions between the two PCRs of the PCR PID around it (a PCR
stands for the byte that ends its base). Limits:
  - PCRs rise: none repeats the one before it (a receiver finds no time in
    that interval);
  - PCR interval, by PCR value, at most 40 ms, and with `arrival` by the
    arrival of the datagrams that carry them, from the capture's second
    second on. A live PCR tells when its packet left: a sender starved of
    its processor sends none while it does not run, and its next PCR tells
    so (it is never back-dated to fill the gap): `starved` takes the
    standard's own limit there, 100 ms by value;
  - every access unit (a video PES; each AAC frame of an audio PES, whose
    time is the PES's plus the frames before it) has arrived, its last byte,
    by its DTS (its PTS when it has none);
  - each audio PES's PTS lies after the PCR at its first packet.
A discontinuity_indicator on the PCR PID starts a new run of PCRs (an output
restart): nothing is interpolated across it, and units the capture does not
hold whole, or that lie outside two PCRs of one run, are not timed. Time
stamps and PCRs wrap at 2^33 ticks of 90 kHz.

With arrival times it also tells how well the PCR tells the time, from the
capture's second second on: the spread of PCR less arrival, from the 1st to
the 99th percentile, with its drift removed (least squares) and without; and
the PCR's rate against arrival (the least-squares slope of PCR less arrival,
in parts per million) over each 10 s window within a run of PCRs, and over
each run of 20 s or more. A receiver locks its own clock to the PCR: a
sender's clock is within 30 ppm of 27 MHz and slews at most 0.075 Hz/s, so a
PCR whose rate changes by hundreds of ppm makes it lose lock. The limits:
  - clock (a box at rest): PCR less arrival spreads at most 10 ms without
    its drift removed, and every 10 s window's rate is within 100 ppm
    (arrival jitter makes about 12 ppm of noise there);
  - lead (a box at rest): every video PES's PTS lies at most 250 ms after
    the PCR at its first packet, the latency a viewer sees;
  - stretches (a starved box): each run of 20 s or more between two
    discontinuity_indicators on the PCR PID (re-bases of the time line the
    receiver is told of) has a rate within 50 ppm, and there is one; when
    re-bases left none that long, the longest run, of 5 s at least, has a
    rate within 100 ppm.
It counts the re-bases and the null packets.

A sender that does not get its processor cannot send: with stalls=PROBE, a
PCR interval over 40 ms (by value or by arrival) is not counted when a probe
that ran beside the sender, at its priority, on one of its processors, woke
up late within that interval (as they arrived, or as they left, where LOG
tells how far behind the clock they ran: a way like SRT delays arrival) by at least as much as the interval is over
40 ms, however long: a saturated machine stops the probe for 100-250 ms at
times, and the sender with it. With waits=WAITS@THREAD, so is one within
which the muxer thread that sent it waited for a processor that long in all
(the scheduler favours the probe, a short sleeper, over a busy thread that
competes with the encoders); by arrival, with the threads that handed it on
after the muxer, one after another (an RTSP session's ring reader and its
media's streaming threads, an SRT receiver's), their waits in all. Each one
so excused is reported, with what kept the sender waiting. A starved box
(`starved`) shares its one core with load of the test's own, which it must
bear: with LOAD, an interval over 100 ms is so excused only where load
other than that took its core, by the record of the processor time its own
load had there, for at least the excess too.

A re-base of a live time line (a discontinuity_indicator on a PCR) sets the
PCR further behind the clock when access units came late: the machine's
doing when the board's own record shows, just before it, that the encoders
or the capture fell behind (their drop and late lines in JOURNAL) or the probe
stalled (or the muxer thread waited, at once) 20 ms or more; a re-base back
down (after a long calm) never goes below where the output began. Each re-base of the capture's output is so judged, those
before the capture too: LOG tells where each output's time line began and,
for each re-base it logged, the moment on the clock and how far behind the
clock the PCR runs from then on; the capture's own runs tell the rest (PCR
less arrival: the jump of each). With every re-base the machine's doing,
PCR less arrival is judged within each run; the lead of a picture is judged
against how much further behind the clock than at its output's start the
time line runs then (the lag), on every capture, one that begins after
re-bases too. With clock or lead, a re-base without such a cause, or one
the program logged within the capture that the capture does not hold
marked, fails.
"""
import bisect
import os
import re
import signal
import socket
import struct
import sys
import time
import urllib.parse

TS = 188
TABLES = (0x0000, 0x0010, 0x0011, 0x1000)  # PAT, NIT, SDT, the first PMT


# The kernel's receive time of a datagram (Linux SO_TIMESTAMPNS: a struct
# timespec of the real-time clock), so that a receiver that is itself kept
# waiting for the processor does not make the sender look late.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def kernel_time(ancillary, to_monotonic):
    """The receive time the kernel stamped on what recvmsg read (the last
    segment, for a stream), on the monotonic clock; now when it has none."""
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            sec, nsec = struct.unpack("qq", value[:16])
            return sec + nsec / 1e9 + to_monotonic
    return time.monotonic()


def capture(group, port, seconds, path, rtp=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("", port))
    if socket.inet_aton(group)[0] >> 4 == 14:
        mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    except OSError:
        pass
    s.settimeout(0.2)
    # arrival times are told on the monotonic clock, as the sender's stamps
    to_monotonic = time.monotonic() - time.time()
    end = time.monotonic() + seconds
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with open(path, "wb") as out, open(path + ".sizes", "w") as sizes:
        while time.monotonic() < end and not stop:
            try:
                data, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            when = kernel_time(ancillary, to_monotonic)
            if rtp:
                data = rtp_payload(data)
                if data is None:
                    continue  # the sender's reports
            out.write(data)
            sizes.write("%d %.6f\n" % (len(data), when))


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
    try:
        conn.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    except OSError:
        pass
    to_monotonic = time.monotonic() - time.time()
    when = time.monotonic()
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
                    sizes.write("%d %.6f\n" % (len(ts), when))
            if buf and buf[0] != 0x24:
                # an RTSP message from the server between the packets
                head_end = buf.find(b"\r\n\r\n")
                if head_end >= 0:
                    del buf[:head_end + 4]
                    continue
            try:
                chunk, ancillary, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            if not chunk:
                break
            when = kernel_time(ancillary, to_monotonic)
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
            pcr_pid, video, audio = pmt_pids(t, ((t[1] & 0xF) << 8 | t[2]) + 3 - 4)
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


# A session settles in its first second (an RTSP viewer gets the ring's
# backlog at once, an SRT caller's output starts): PCRs are timed by their
# arrival from then on.
ARRIVAL_SETTLE = 1.0
PTS_WRAP = 1 << 33
PCR_WRAP = PTS_WRAP * 300
PCR_MAX_MS = 40.0
PCR_STARVED_MAX_MS = 100.0
# The probe: how often it wakes, and the least lateness it records (s, ms).
STALL_PERIOD = 0.002
STALL_MS = 5.0
# The program's threads that send an output: the muxer threads ("Muxer-00"
# sends channel 1), and for RTSP the server's thread ("live/channel-1"), which
# writes to the viewers, the one that feeds the viewers' media from the ring
# buffer, and each media's streaming threads (named for its source "src"),
# which send the chunks on; how often their run-queue wait is read (s), and
# the threads looked up again.
SENDER_THREADS = ("Muxer-", "live/channel-", "rtsp-delivery", "src:src")
# An SRT receiver holds each packet until its moment (the sender's time plus
# the latency) and then hands it on: what a capture behind it sees arrive
# is when the receiver's threads ran. Those of the receivers in the
# program's network namespace (srt-live-transmit) are read as the program's
# senders are, their names after this prefix ("receiver:SRT:TsbPd").
RECEIVER_PROCESSES = ("srt-live-transm",)
RECEIVER_PREFIX = "receiver:"
WAIT_PERIOD = 0.004
WAIT_RESCAN = 0.5
# How often the processor time of a starved program's core is read (s).
LOAD_PERIOD = 0.01
# A re-base of the time line in a capture at rest is the machine's doing when
# a probe stalled this long (ms) within the seconds before it.
REBASE_STALL_MS = 20.0
REBASE_STALL_BEFORE_S = 2.0
# ... or when the board's journal shows the encoders or the capture dropping
# pictures or sound, or delivering them late (they keep real time), within
# these seconds around it: each is told at once (or within a second of
# another told), the re-base when the late unit reaches the muxer.
REBASE_DROP_BEFORE_S = 3.0
REBASE_DROP_AFTER_S = 1.0
# A re-base the capture holds is the one the program logged when its first
# PCR is the logged moment less the logged offset, within this (s; the log
# tells both to the microsecond and the 0.1 ms).
REBASE_MATCH_S = 0.001
# The clock a receiver locks to, at rest and between re-bases.
CLOCK_SPREAD_MS = 10.0
WINDOW_S = 10.0
WINDOW_PPM = 100.0
STRETCH_S = 20.0
STRETCH_PPM = 50.0
# Re-bases may leave a short capture no run that long: then its longest run,
# of this much at least, is timed against the windows' limit.
SHORT_RUN_S = 5.0
VIDEO_LEAD_MS = 250.0


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = _CRC_TABLE[((crc >> 24) ^ b) & 0xFF] ^ ((crc << 8) & 0xFFFFFFFF)
    return crc


def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else c << 1
        table.append(c & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


def sections(data, pid, count=None):
    """The whole PSI/SI sections of a PID, in order (at most count)."""
    found, buf = [], None
    for i in range(0, len(data) - TS + 1, TS):
        if data[i] != 0x47 or ((data[i + 1] & 0x1F) << 8 | data[i + 2]) != pid:
            continue
        afc = (data[i + 3] >> 4) & 3
        start = i + 4 + (1 + data[i + 4] if afc & 2 else 0)
        if not afc & 1 or start >= i + TS:
            continue
        payload = data[start:i + TS]
        if data[i + 1] & 0x40:
            pointer = payload[0]
            if buf is not None:
                buf += payload[1:1 + pointer]
                found += whole_sections(buf)
            buf = bytearray(payload[1 + pointer:])
        elif buf is not None:
            buf += payload
        else:
            continue
        found += whole_sections(buf)
        if count is not None and len(found) >= count:
            return found[:count]
    return found


def whole_sections(buf):
    """Takes the finished sections off the front of buf."""
    done = []
    while len(buf) >= 3 and buf[0] != 0xFF:
        n = 3 + ((buf[1] & 0xF) << 8 | buf[2])
        if len(buf) < n:
            break
        done.append(bytes(buf[:n]))
        del buf[:n]
    if buf[:1] == b"\xff":
        del buf[:]
    return done


def program_of(data):
    """PMT PID, PCR PID, video and audio PIDs of the first program of the
    capture's first PAT (None each when missing)."""
    pmt = pcr = video = audio = None
    for pat in sections(data, 0x0000, 1):
        j = 8
        while j + 4 <= len(pat) - 4:
            number, pid = pat[j] << 8 | pat[j + 1], (pat[j + 2] & 0x1F) << 8 | pat[j + 3]
            if number != 0:
                pmt = pid
                break
            j += 4
    if pmt is None:
        return pmt, pcr, video, audio
    for t in sections(data, pmt, 1):
        pcr, video, audio = pmt_pids(t, len(t) - 4)
        break
    return pmt, pcr, video, audio


def pmt_pids(t, end):
    """PCR PID and the first video and audio PIDs of the PMT section t, whose
    stream loop ends at end (its CRC)."""
    video = audio = None
    j = 12 + ((t[10] & 0xF) << 8 | t[11])
    while j + 5 <= end:
        kind, epid, elen = t[j], (t[j + 1] & 0x1F) << 8 | t[j + 2], (t[j + 3] & 0xF) << 8 | t[j + 4]
        if kind in (0x1B, 0x24) and video is None:
            video = epid
        elif kind in (0x0F, 0x11) and audio is None:
            audio = epid
        j += 5 + elen
    return (t[8] & 0x1F) << 8 | t[9], video, audio


def stamp(b, at):
    return ((b[at] >> 1) & 7) << 30 | b[at + 1] << 22 | (b[at + 2] >> 1) << 15 | b[at + 3] << 7 | b[at + 4] >> 1


def aac_frames(es):
    """(end offset, 90 kHz ticks) of each ADTS frame of an audio PES's payload."""
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
    frames, j = [], 0
    while j + 7 <= len(es) and es[j] == 0xFF and es[j + 1] & 0xF0 == 0xF0:
        index = (es[j + 2] >> 2) & 0xF
        length = (es[j + 3] & 3) << 11 | es[j + 4] << 3 | es[j + 5] >> 5
        if index >= len(rates) or length < 7 or j + length > len(es):
            break
        j += length
        frames.append((j, 1024 * 90000 // rates[index]))
    return frames


class Timing:
    """What timing() measured; figures in milliseconds."""

    def __init__(self):
        self.pcr_pid = self.audio = self.video = None
        self.pcrs = 0
        self.runs = 0
        self.pcr_back = []        # packet indexes of PCRs that went back without an indicator
        self.pcr_repeats = []     # packet indexes of PCRs equal to the one before them
        self.intervals = []       # (ms, packet index of the later PCR)
        self.units = {"video": [], "audio": []}   # (margin ms: DTS - arrival, packet index)
        self.untimed = {"video": 0, "audio": 0}
        self.lead = []            # (audio PTS - PCR ms, packet index)
        self.arrivals = None      # (ms, packet index of the later PCR): PCR intervals by arrival
        self.came = {}            # packet index of a PCR: when its datagram arrived (s)
        self.excused = []         # ((ms, packet index), by arrival): intervals over PCR_MAX_MS a stall explains
        self.stalls = {}          # excused interval: what kept the sender from its processor then
        self.waits = None         # the sending muxer thread's run-queue waits (waits_of), or None
        self.load = None          # its core's own load (load_of), where it shares the core with load of its own
        self.spread = None        # PCR less arrival, drift removed: 1st to 99th percentile, ms
        self.clock_spread = None  # PCR less arrival as it is: 1st to 99th percentile, ms
        self.windows = []         # (ppm, s from the capture's start): rate against arrival per window
        self.stretches = []       # (ppm, s long, s from the capture's start): each run of STRETCH_S or more
        self.longest_run = None   # the same, of the longest run of SHORT_RUN_S or more
        self.run_spread = None    # PCR less arrival as it is, the most any one run spreads, ms
        self.video_lead = []      # (video PTS - PCR ms, packet index)
        self.service = None       # the program_number of the capture's first PAT
        self.pcr_index = []       # packet index of each PCR, in order
        self.pcr_run = []         # the run each of them belongs to
        self.pcr_values = []      # and its 27 MHz value
        self.run_order = []       # the runs, in order
        self.run_first = {}       # run: (packet index, 27 MHz value as sent, arrival s or None) of its first PCR
        self.run_ahead = {}       # run: the median of PCR less arrival, s (its offset behind the clock, negated)
        self.run_last = {}        # run: 27 MHz value of its last PCR
        self.run_burst = set()    # runs that came whole within a session's first second (a backlog)
        self.first_came = None    # arrival of the capture's first and last datagram (s)
        self.last_came = None
        self.offsets = None       # run: how far behind the clock its PCRs run (ms), by the program's log
        self.base_offset = None   # the same at the start of the output the capture holds (ms)
        self.output_start = None  # the moment it started (s of the clock)
        self.accounts = []        # (moment s, from ms, to ms, cause or None, seen in the capture) per re-base of its output
        self.unflagged = []       # moments of re-bases the program logged within the capture that it does not hold
        self.rebases = []         # packet indexes of discontinuity_indicators on the PCR PID after its first
        self.packets = 0
        self.nulls = 0

    def excuse(self, stalls, limit=PCR_MAX_MS):
        """Finds what a stall of the processor explains: the PCR intervals
        over limit (by value and by arrival) within which the probe beside
        the sender woke up late, or the muxer thread that sent them waited
        for a processor (self.waits), by at least their excess. With the
        record of the sender's core (self.load: a starved box, its core
        shared with load of its own), only where load other than its own
        took that core for at least their excess too."""
        by_arrival = dict((index, ms) for ms, index in self.arrivals or [])

        def window(ms, index, sent):
            end = self.sent_at(index) if sent else self.came[index]
            return end - max(ms, by_arrival.get(index, 0.0)) / 1000.0, end

        def stall_within(begin, end):
            return max([late for woke, late in stalls
                        if woke > begin and woke - late / 1000.0 - STALL_PERIOD < end] or [0.0])

        # a PCR's value tells when the muxer thread sent it; its arrival, when
        # every thread after it handed it on
        for iv, chain in [(x, False) for x in self.intervals] + [(x, True) for x in self.arrivals or []]:
            if iv[0] <= limit or (iv, chain) in self.excused or iv[1] not in self.came:
                continue
            excess = iv[0] - limit
            windows = [window(*iv, sent=False), window(*iv, sent=True)]
            others = ""
            if self.load is not None:
                taken = max(others_within(self.load, *w) for w in windows)
                if taken < excess:
                    continue
                others = " while other load took %.1f ms of its core" % taken
            stall = max(stall_within(*w) for w in windows)
            senders = self.waits if chain else of_muxer(self.waits)
            waited, w = max((waited_within(senders, *w, chain=chain), w) for w in windows)
            if chain:
                # the threads that waited then, by name
                senders = (",".join(sorted(set(n for n, ms in waits_within(senders, *w) if ms > 0))),)
            if stall >= excess:
                self.excused.append((iv, chain))
                self.stalls[iv, chain] = "the probe stalled %.1f ms%s" % (stall, others)
            elif waited >= excess:
                self.excused.append((iv, chain))
                self.stalls[iv, chain] = "%s waited %.1f ms for a processor%s" % (senders[0], waited, others)

    def faults(self, by_arrival=False, clock=False, stretches=False, starved=False, lead=False):
        out = self.value_faults(PCR_STARVED_MAX_MS if starved else PCR_MAX_MS)
        if clock:
            out += self.clock_faults()
        over = [x for x in self.video_lead if x[0] > VIDEO_LEAD_MS + self.lag_at(x[1])]
        if lead and over:
            worst = max(over)
            out.append("video PTS - PCR over %.0f ms and the time line's lag on %d of %d video PES, up to %.1f ms (packet %d)"
                       % (VIDEO_LEAD_MS, len(over), len(self.video_lead), worst[0], worst[1]))
        if stretches:
            out += self.stretch_faults()
        bare = [a for a in self.accounts if a[3] is None]
        if (clock or lead) and bare:
            out.append("%d of %d re-bases of the PCR time line with no sign in the board's record that the machine "
                       "fell behind (%s)" % (len(bare), len(self.accounts), ", ".join(
                           "%+.1f ms at %.1f s" % (a[2] - a[1], a[0] - self.first_came) for a in bare)))
        if (clock or lead) and self.unflagged:
            out.append("the program logged %d re-bases within the capture that it does not hold marked (at %s s)"
                       % (len(self.unflagged), ", ".join("%.1f" % (m - self.first_came) for m in self.unflagged)))
        over = [iv for iv in self.arrivals or [] if iv[0] > PCR_MAX_MS and (iv, True) not in self.excused]
        if by_arrival and self.arrivals is None:
            out.append("no arrival times to time the PCRs by")
        elif by_arrival and over:
            worst = max(over)
            out.append("PCRs arrive more than %.0f ms apart %d times, the longest %.1f ms (PCR at packet %d)"
                       % (PCR_MAX_MS, len(over), worst[0], worst[1]))
        return out

    def sent_at(self, index):
        """When the PCR at packet index left, on the clock (s): its value and
        how far behind the clock its run ran (account); when it arrived
        without that (a way that delays, SRT, is not told apart)."""
        k = bisect.bisect_left(self.pcr_index, index)
        if self.offsets is None or k >= len(self.pcr_index) or self.pcr_index[k] != index:
            return self.came[index]
        wrap = PCR_WRAP / 27e6
        sent = self.pcr_values[k] / 27e6 + self.offsets[self.pcr_run[k]] / 1000.0
        came = self.came[index]
        return came - ((came - sent + wrap / 2) % wrap - wrap / 2)

    def stalled_rebases(self):
        """Every re-base of the capture was the machine's doing (see account):
        the time line it set is held to at rest, each run on its own."""
        seen = [a for a in self.accounts if a[4] == "in the capture"]
        return bool(self.rebases) and len(seen) == len(self.rebases) and all(a[3] for a in seen)

    def lag_at(self, index):
        """How much further behind the clock than at its output's start the
        PCR at packet index runs (ms): what re-bases added to a picture's
        lead. 0 when the capture's time line is not known."""
        if self.offsets is None or not self.pcr_index:
            return 0.0
        k = max(0, bisect.bisect_right(self.pcr_index, index) - 1)
        return max(0.0, self.offsets[self.pcr_run[k]] - (self.base_offset or 0.0))

    def relative_offsets(self):
        """run: how much further behind the clock than the capture's first run
        its PCRs run (ms), by PCR less arrival (medians): exact whatever the
        way's delay, as long as it keeps it."""
        wrap = PCR_WRAP / 27e6
        first = self.run_ahead.get(self.run_order[0])
        rel = {}
        for r in self.run_order:
            a = self.run_ahead.get(r)
            rel[r] = 0.0 if a is None or first is None else -((a - first + wrap / 2) % wrap - wrap / 2) * 1000.0
        return rel

    def cause(self, moment, stalls, lapses):
        """What the board's own record shows fell behind around a re-base at
        moment (s, monotonic): the units that dropped pictures or sound then,
        or delivered them late (the journal), or the probe's stall, or the
        muxer thread's wait for a processor; None when it shows nothing."""
        told = sorted(set(what for when, what in lapses
                          if moment - REBASE_DROP_BEFORE_S <= when <= moment + REBASE_DROP_AFTER_S))
        if told:
            return ", ".join(told)
        stall = max([late for woke, late in stalls
                     if moment - REBASE_STALL_BEFORE_S <= woke <= moment + STALL_PERIOD] or [0.0])
        if stall >= REBASE_STALL_MS:
            return "the probe stalled %.1f ms" % stall
        muxer = of_muxer(self.waits)
        waited = longest_wait(muxer, moment - REBASE_STALL_BEFORE_S, moment + WAIT_PERIOD)
        if waited >= REBASE_STALL_MS:
            return "%s waited %.1f ms for a processor" % (muxer[0], waited)
        return None

    def account(self, stalls, lapses, outputs=None):
        """Lays the program's own account of the service's PCR time line
        (outputs: time_line_of) on the capture: the output it holds (the last
        one of the service that started before its first datagram), how far
        behind the clock each of its runs ran, and what made each re-base of
        that output, before the capture as within it. A re-base up is the
        machine's doing when the board's record shows that the encoders or
        the capture fell behind (lapses), or the probe stalled, just before it;
        one down (after a long calm) never goes below where the output began.
        Without the log the capture's first run stands for the output's start."""
        self.accounts, self.unflagged = [], []
        if self.first_came is None or not self.run_order or not (stalls or lapses or self.waits or outputs is not None):
            return
        wrap = PCR_WRAP / 27e6
        rel = self.relative_offsets()
        mine = [o for o in outputs or [] if o[0][0] <= self.first_came]
        events = mine[-1] if mine else None
        matched = {}   # run: index of the logged re-base that began it
        if events:
            for r in self.run_order[1:]:
                value = self.run_first[r][1] / 27e6
                for k, (moment, offset, _) in enumerate(events[1:], 1):
                    if abs((value - (moment - offset / 1000.0) + wrap / 2) % wrap - wrap / 2) <= REBASE_MATCH_S:
                        matched[r] = k
            before = [k for k, e in enumerate(events) if k not in matched.values() and e[0] <= self.first_came]
            known = dict((r, events[k][1]) for r, k in matched.items())
            for previous, r in zip(self.run_order, self.run_order[1:]):
                # one re-base logged for it: the run before it ran as the line before said
                if r in matched and previous not in known and events[matched[r]][2] == 1:
                    known[previous] = events[matched[r] - 1][1]
            if self.run_order[0] not in known and not matched:
                known[self.run_order[0]] = events[before[-1]][1]
            self.output_start, self.base_offset = events[0][0], events[0][1]
            for k in before[1:]:
                moment, offset, count = events[k]
                previous = events[k - 1][1]
                if k == 1 and offset <= previous + 0.5:
                    continue  # the output started as when nothing comes late
                self.accounts.append((moment, previous, offset, self.judge(moment, previous, offset, count, stalls, lapses),
                                      "at its output's start" if k == 1 else "before the capture"))
            for k, (moment, _, _) in enumerate(events[1:], 1):
                if k not in matched.values() and self.first_came + 1.0 <= moment <= self.last_came - 1.0:
                    self.unflagged.append(moment)
        else:
            known, self.base_offset = {self.run_order[0]: 0.0}, 0.0  # the first run's, without the log
        # the runs the log does not tell: the jump from the nearest run it tells
        self.offsets = {}
        for i, r in enumerate(self.run_order):
            if r in known:
                self.offsets[r] = known[r]
                continue
            after = self.run_order[i + 1] if i + 1 < len(self.run_order) else None
            if r in self.run_burst and after in known:
                # its arrival tells nothing: the jump of the PCR to the run after it
                # tells the change, less the moment between the two (at most a PCR interval)
                jump = (self.run_last[r] - self.run_first[after][1] + PCR_WRAP / 2) % PCR_WRAP - PCR_WRAP / 2
                self.offsets[r] = known[after] - jump / 27000.0
                continue
            earlier = [x for x in self.run_order[:i] if x in known]
            anchor = earlier[-1] if earlier else next(x for x in self.run_order[i + 1:] if x in known)
            self.offsets[r] = known[anchor] + rel[r] - rel[anchor]
        for previous, r in zip(self.run_order, self.run_order[1:]):
            moment = events[matched[r]][0] if r in matched else self.run_first[r][2]
            count = events[matched[r]][2] if r in matched else 1
            self.accounts.append((moment, self.offsets[previous], self.offsets[r],
                                  self.judge(moment, self.offsets[previous], self.offsets[r], count, stalls, lapses),
                                  "in the capture"))

    def judge(self, moment, previous, offset, count, stalls, lapses):
        """The cause of a re-base from previous to offset (ms behind the
        clock) at moment, count of them logged in one line; None: none seen."""
        if moment is None:
            return None
        if offset < previous - 0.5 and count == 1:
            low = self.base_offset is not None and self.output_start is not None and offset < self.base_offset - 0.5
            return None if low else "back down after a calm"
        return self.cause(moment, stalls, lapses)

    def clock_faults(self):
        out = []
        if self.clock_spread is None or not self.windows:
            return ["no arrival times over a whole %.0f s window to time the clock by" % WINDOW_S]
        per_run = self.stalled_rebases() and self.run_spread is not None
        spread = self.run_spread if per_run else self.clock_spread
        if spread > CLOCK_SPREAD_MS:
            out.append("PCR - arrival spreads %.1f ms without its drift removed%s, over %.0f ms"
                       % (spread, " within a run" if per_run else "", CLOCK_SPREAD_MS))
        off = [w for w in self.windows if abs(w[0]) > WINDOW_PPM]
        if off:
            worst = max(off, key=lambda w: abs(w[0]))
            out.append("the PCR's rate against arrival is off by more than %.0f ppm in %d of %d %.0f s windows, "
                       "%+.0f ppm at %.0f s" % (WINDOW_PPM, len(off), len(self.windows), WINDOW_S, worst[0], worst[1]))
        return out

    def stretch_faults(self):
        if not self.stretches and self.rebases and self.longest_run is not None:
            x = self.longest_run
            if abs(x[0]) > WINDOW_PPM:
                return ["the PCR's rate against arrival is %+.0f ppm over the %.0f s from %.0f s on, over %.0f ppm"
                        % (x[0], x[1], x[2], WINDOW_PPM)]
            return []
        if not self.stretches:
            return ["no stretch of %.0f s between discontinuities of the PCR to time its rate by" % STRETCH_S]
        off = [x for x in self.stretches if abs(x[0]) > STRETCH_PPM]
        return ["the PCR's rate against arrival is %+.0f ppm over the %.0f s from %.0f s on, over %.0f ppm"
                % (x[0], x[1], x[2], STRETCH_PPM) for x in off]

    def value_faults(self, limit=PCR_MAX_MS):
        out = []
        over = [iv for iv in self.intervals if iv[0] > limit and (iv, False) not in self.excused]
        if not self.pcrs:
            out.append("no PCR on PID %s" % ("0x%04x" % self.pcr_pid if self.pcr_pid is not None else "(no PMT)"))
        if over:
            worst = max(over)
            out.append("PCR interval over %.0f ms %d times, the longest %.1f ms (PCR at packet %d)"
                       % (limit, len(over), worst[0], worst[1]))
        for at in self.pcr_back[:1]:
            out.append("PCR goes back without discontinuity_indicator %d times (first at packet %d)"
                       % (len(self.pcr_back), at))
        for at in self.pcr_repeats[:1]:
            out.append("PCR repeats the value before it %d times (first at packet %d): it does not tell the time"
                       % (len(self.pcr_repeats), at))
        for kind, units in sorted(self.units.items()):
            late = [u for u in units if u[0] < 0]
            if late:
                worst = min(late)
                out.append("%d of %d %s access units arrive after their DTS, the latest by %.1f ms (its last packet %d)"
                           % (len(late), len(units), kind, -worst[0], worst[1]))
            elif not units:
                out.append("no %s access unit could be timed" % kind)
        if self.lead and min(self.lead)[0] <= 0:
            worst = min(self.lead)
            behind = sum(1 for x in self.lead if x[0] <= 0)
            out.append("audio PTS - PCR not above 0 on %d of %d audio PES, down to %.1f ms (packet %d)"
                       % (behind, len(self.lead), worst[0], worst[1]))
        return out

    def report(self, name):
        lines = []
        pid = "0x%04x" % self.pcr_pid if self.pcr_pid is not None else "none"
        where = "the audio PID" if self.pcr_pid == self.audio else "the video PID" if self.pcr_pid == self.video else "not a stream's PID"
        ivs = [iv[0] for iv in self.intervals]
        lines.append("%s: PCR on PID %s, %s; %d PCRs (runs: %d), %d repeated; interval max %.1f ms, %d over %.0f ms"
                     % (name, pid, where, self.pcrs, self.runs, len(self.pcr_repeats), max(ivs or [0]),
                        sum(1 for x in ivs if x > PCR_MAX_MS), PCR_MAX_MS))
        if self.arrivals is not None:
            avs = [iv[0] for iv in self.arrivals]
            lines.append("%s: PCR by arrival: interval max %.1f ms, %d over %.0f ms; PCR - arrival spread %s"
                         % (name, max(avs or [0]), sum(1 for x in avs if x > PCR_MAX_MS), PCR_MAX_MS,
                            "%.1f ms (drift removed, 1st to 99th percentile)" % self.spread
                            if self.spread is not None else "not measured"))
        if self.clock_spread is not None:
            lines.append("%s: PCR - arrival spread %.1f ms without the drift removed (1st to 99th percentile); "
                         "rate against arrival per %.0f s window: %s ppm"
                         % (name, self.clock_spread, WINDOW_S,
                            " ".join("%+.0f" % w[0] for w in self.windows) or "none whole"))
        if self.offsets is not None:
            lines.append("%s: service %s; %s; runs behind the clock: %s ms" % (
                name, self.service,
                "its output's time line %.1f ms behind the clock when nothing comes late, began %.1f s before the capture"
                % (self.base_offset, self.first_came - self.output_start)
                if self.output_start is not None else "the program's log does not tell its output's time line",
                ", ".join("%.1f" % self.offsets[r] for r in self.run_order)))
        for moment, previous, offset, why, seen in self.accounts:
            lines.append("%s: re-base %s, %.1f to %.1f ms behind the clock, at %.1f s: %s" % (
                name, seen, previous, offset,
                (moment or 0.0) - self.first_came, why or "NO CAUSE in the board's record"))
        if self.stalled_rebases():
            lines.append("%s: every re-base the machine's doing: PCR - arrival spreads %.1f ms within a run"
                         % (name, self.run_spread or 0.0))
        if self.excused:
            lines.append("%s: not counted, the processor taken from the sender then: PCRs %s"
                         % (name, ", ".join("%.1f ms apart %s (packet %d; %s)"
                                            % (iv[0], "by arrival" if chain else "by value", iv[1],
                                               self.stalls[iv, chain]) for iv, chain in sorted(self.excused))))
        lines.append("%s: %d re-bases (discontinuity_indicator on the PCR PID)%s" % (
            name, len(self.rebases), "; rate over each %.0f s or more between them: %s" % (
                STRETCH_S, ", ".join("%+.1f ppm over %.0f s" % x[:2] for x in self.stretches) or (
                    "none that long; over the longest run, %+.1f ppm over %.0f s" % self.longest_run[:2]
                    if self.longest_run is not None else "none that long"))
            if self.arrivals is not None else ""))
        for kind in ("video", "audio"):
            units = self.units[kind]
            margins = [u[0] for u in units]
            late = [m for m in margins if m < 0]
            lines.append("%s: %s %d access units timed (%d not): %d late%s, margin min %.1f ms, max %.1f ms"
                         % (name, kind, len(units), self.untimed[kind], len(late),
                            ", the latest by %.1f ms" % -min(late) if late else "",
                            min(margins or [0]), max(margins or [0])))
        leads = [x[0] for x in self.lead]
        lines.append("%s: audio PTS - PCR at %d PES: min %.1f ms, max %.1f ms"
                     % (name, len(leads), min(leads or [0]), max(leads or [0])))
        leads = [x[0] for x in self.video_lead]
        lines.append("%s: video PTS - PCR at %d PES: min %.1f ms, max %.1f ms (less the time line's lag then: max "
                     "%.1f ms); null packets %.2f %% of %d"
                     % (name, len(leads), min(leads or [0]), max(leads or [0]),
                        max([x[0] - self.lag_at(x[1]) for x in self.video_lead] or [0]),
                        100.0 * self.nulls / max(1, self.packets), self.packets))
        return lines


def arrivals_of(path):
    """Where each datagram of a capture begins (byte position) and when it
    arrived (seconds), from FILE.sizes; None when the capture has none."""
    try:
        fields = open(path + ".sizes").read().split()
    except OSError:
        return None
    starts, times, position = [], [], 0
    for size, when in zip(fields[0::2], fields[1::2]):
        starts.append(position)
        times.append(float(when))
        position += int(size)
    return starts, times


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, max(0, int(round(fraction * (len(sorted_values) - 1)))))]


def drift_removed(points):
    """The residuals of (arrival, PCR - arrival) about their least-squares line."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx > 0 else 0.0
    return [y - my - slope * (x - mx) for x, y in points]


def timing(data, arrivals=None):
    """Measures a capture's transport timing (see the module's text); with
    arrivals (arrivals_of), also the PCRs by the time their datagram came."""
    result = Timing()
    _, pcr_pid, video, audio = program_of(data)
    result.pcr_pid, result.video, result.audio = pcr_pid, video, audio
    pcr_at, pcr_value, pcr_run, pcr_index = [], [], [], []   # byte position, unwrapped 27 MHz value, run, packet
    run, last, wrap = 0, None, 0
    units = []      # (kind, byte position of its last byte, 90 kHz DTS, packet index)
    starts = []     # (byte position of the PCR bytes of an audio PES's first packet, PTS, packet index)
    vstarts = []    # the same of each video PES
    pes = {}        # pid -> [header bytes, [(PES offset, stream position, length)...], size, wanted]

    def close(pid):
        state = pes.pop(pid, None)
        if state is None:
            return
        head, chunks, size = state[0], state[1], state[2]
        if len(head) < 14 or head[:3] != b"\x00\x00\x01" or not head[7] & 0x80:
            return
        pts = stamp(head, 9)
        dts = stamp(head, 14) if head[7] & 0x40 and len(head) >= 19 else pts
        kind = "video" if pid == video else "audio"
        ends = [(size, 0)]
        if kind == "audio":
            begin = 9 + head[8]
            frames = aac_frames(bytes(head[begin:]))
            if frames:
                ends, ticks = [], 0
                for end, duration in frames:
                    ends.append((begin + end, ticks))
                    ticks += duration
        k = 0
        for end, later in ends:
            while k + 1 < len(chunks) and chunks[k][0] + chunks[k][2] < end:
                k += 1
            offset, position, _, index = chunks[k]
            units.append((kind, position + end - 1 - offset, (dts + later) % PTS_WRAP, index))

    for i in range(0, len(data) - TS + 1, TS):
        n = i // TS
        if data[i] != 0x47:
            continue
        pid = (data[i + 1] & 0x1F) << 8 | data[i + 2]
        result.packets += 1
        result.nulls += pid == 0x1FFF
        afc = (data[i + 3] >> 4) & 3
        start = i + 4
        if afc & 2:
            length = data[i + 4]
            start = i + 5 + length
            if length and pid == pcr_pid:
                flags = data[i + 5]
                if flags & 0x80:
                    run += 1
                    last = None
                    if result.pcrs:
                        result.rebases.append(n)
                if flags & 0x10 and length >= 7:
                    b = data[i + 6:i + 12]
                    value = ((b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7) * 300
                             + ((b[4] & 1) << 8 | b[5]))
                    if last is not None:
                        raw = last - wrap
                        if value < raw and raw - value > PCR_WRAP // 2:
                            wrap += PCR_WRAP
                        elif value < raw:
                            result.pcr_back.append(n)
                            run += 1
                            last = None
                        elif value == raw:
                            result.pcr_repeats.append(n)
                    if last is None:
                        wrap = 0
                        result.runs += 1
                    value += wrap
                    if last is not None:
                        result.intervals.append(((value - last) / 27000.0, n))
                    last = value
                    pcr_at.append(i + 10)
                    pcr_value.append(value)
                    pcr_run.append(run)
                    pcr_index.append(n)
                    result.pcrs += 1
        if pid not in (video, audio) or not afc & 1 or start >= i + TS:
            continue
        if data[i + 1] & 0x40:
            close(pid)
            pes[pid] = [bytearray(), [], 0, None]
            if pid in (audio, video) and len(data) >= start + 14 and data[start + 7] & 0x80:
                (starts if pid == audio else vstarts).append((i + 10, stamp(data, start + 9), n))
        state = pes.get(pid)
        if state is None:
            continue        # the capture began inside this PES
        head, chunks = state[0], state[1]
        length = i + TS - start
        chunks.append((state[2], start, length, n))
        if pid == audio or len(head) < 19:
            head += data[start:i + TS]
        state[2] += length
        if state[3] is None and len(head) >= 6:
            wanted = head[4] << 8 | head[5]
            state[3] = wanted + 6 if wanted else 0
        if state[3] and state[2] >= state[3]:
            close(pid)   # its length says it is whole
    # the PES still open at the end may be cut: not timed

    def arrival(position):
        k = bisect.bisect_right(pcr_at, position) - 1
        if k < 0:
            return None
        if pcr_at[k] == position:
            return pcr_value[k]
        if k + 1 >= len(pcr_at) or pcr_run[k + 1] != pcr_run[k]:
            return None
        return pcr_value[k] + (pcr_value[k + 1] - pcr_value[k]) * (position - pcr_at[k]) / (pcr_at[k + 1] - pcr_at[k])

    def ahead(ticks, clock):
        """ticks (90 kHz) less clock (27 MHz), in ms, across the wrap."""
        d = (ticks * 300 - clock) % PCR_WRAP
        return (d - PCR_WRAP if d >= PCR_WRAP / 2 else d) / 27000.0

    for kind, position, dts, index in units:
        clock = arrival(position)
        if clock is None:
            result.untimed[kind] += 1
        else:
            result.units[kind].append((ahead(dts, clock), index))
    for found, begun in ((result.lead, starts), (result.video_lead, vstarts)):
        for position, pts, index in begun:
            clock = arrival(position)
            if clock is not None:
                found.append((ahead(pts, clock), index))
    for pat in sections(data, 0x0000, 1):
        programs = [pat[j] << 8 | pat[j + 1] for j in range(8, len(pat) - 7, 4)]
        result.service = next((p for p in programs if p), None)
    result.pcr_index, result.pcr_run = pcr_index, pcr_run
    result.pcr_values = [v % PCR_WRAP for v in pcr_value]
    for k, r in enumerate(pcr_run):
        if r not in result.run_first:
            result.run_order.append(r)
            result.run_first[r] = (pcr_index[k], pcr_value[k] % PCR_WRAP, None)
        result.run_last[r] = pcr_value[k] % PCR_WRAP
    if arrivals is not None:
        came = [arrivals[1][bisect.bisect_right(arrivals[0], at) - 1] for at in pcr_at]
        if arrivals[1]:
            result.first_came, result.last_came = arrivals[1][0], arrivals[1][-1]
        wrap = PCR_WRAP / 27e6
        for r in result.run_order:
            ks = [k for k in range(len(came)) if pcr_run[k] == r]
            result.run_first[r] = result.run_first[r][:2] + (came[ks[0]],)
            # a session's first second (a backlog sent at once) only when the run holds no more
            settled = [k for k in ks if came[k] >= arrivals[1][0] + ARRIVAL_SETTLE]
            if not settled:
                result.run_burst.add(r)
            ks = settled or ks
            ahead = [pcr_value[k] / 27e6 - came[k] for k in ks]
            ahead = sorted(ahead[0] + (a - ahead[0] + wrap / 2) % wrap - wrap / 2 for a in ahead)
            result.run_ahead[r] = percentile(ahead, 0.5)
        settled = arrivals[1][0] + ARRIVAL_SETTLE if arrivals[1] else 0
        result.came = dict(zip(pcr_index, came))
        result.arrivals = [((came[k] - came[k - 1]) * 1000.0, pcr_index[k])
                           for k in range(1, len(came)) if pcr_run[k] == pcr_run[k - 1] and came[k - 1] >= settled]
        residuals = []
        for r in sorted(set(pcr_run)):
            points = [(came[k], pcr_value[k] / 27e6 - came[k]) for k in range(len(came))
                      if pcr_run[k] == r and came[k] >= settled]
            if len(points) >= 3:
                residuals += drift_removed(points)
        if len(residuals) >= 3:
            residuals.sort()
            result.spread = (percentile(residuals, 0.99) - percentile(residuals, 0.01)) * 1000.0
        clock_of(result, [(came[k], pcr_value[k], pcr_run[k]) for k in range(len(came)) if came[k] >= settled],
                 arrivals[1][0] if arrivals[1] else 0)
    return result


def rate_ppm(points):
    """The rate of a clock against arrival, in ppm: the least-squares slope of
    (arrival, clock - arrival)."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx * 1e6 if sxx > 0 else 0.0


def clock_of(result, pcrs, begin):
    """How the PCRs (arrival s, unwrapped 27 MHz value, run) keep the time:
    PCR less arrival as it is, whatever the runs (a receiver's clock sees it
    so); the rate per window within each run and over each long run."""
    if len(pcrs) < 3:
        return
    first = pcrs[0][1] / 27e6 - pcrs[0][0]
    wrap = PCR_WRAP / 27e6
    # PCR less arrival, s; a later run may have started its values anew
    ahead = [(came, first + (value / 27e6 - came - first + wrap / 2) % wrap - wrap / 2, run)
             for came, value, run in pcrs]
    values = sorted(a for _, a, _ in ahead)
    result.clock_spread = (percentile(values, 0.99) - percentile(values, 0.01)) * 1000.0
    for run in sorted(set(r for _, _, r in ahead)):
        points = [(came, a) for came, a, r in ahead if r == run]
        start, end = points[0][0], points[-1][0]
        run_values = sorted(a for _, a in points)
        spread = (percentile(run_values, 0.99) - percentile(run_values, 0.01)) * 1000.0
        result.run_spread = max(result.run_spread or 0.0, spread)
        k = 0
        while start + (k + 1) * WINDOW_S <= end:
            window = [p for p in points if start + k * WINDOW_S <= p[0] < start + (k + 1) * WINDOW_S]
            if len(window) >= 3:
                result.windows.append((rate_ppm(window), start + k * WINDOW_S - begin))
            k += 1
        if end - start >= STRETCH_S:
            result.stretches.append((rate_ppm(points), end - start, start - begin))
        if end - start >= SHORT_RUN_S and len(points) >= 3 and (
                result.longest_run is None or end - start > result.longest_run[1]):
            result.longest_run = (rate_ppm(points), end - start, start - begin)


def check_tables(data, tsid, onid, nid, name):
    """Faults of the capture's PAT, SDT and NIT against the expected ids and
    network name, and of its PCR PID against the audio PID. Each wrong value
    is told once."""
    faults = []
    checked = {}

    def expect(what, value, wanted):
        fault = "%s %r, configured %r" % (what, value, wanted)
        if value != wanted and fault not in faults:
            faults.append(fault)

    for pid, table, what in ((0x0000, 0x00, "PAT"), (0x0011, 0x42, "SDT"), (0x0010, 0x40, "NIT")):
        found = [t for t in sections(data, pid) if t[0] == table]
        checked[what] = len(found)
        if not found:
            faults.append("no %s" % what)
        for t in found:
            if crc32_mpeg(t) != 0:
                expect("%s CRC" % what, "wrong", "right")
                continue
            extension = t[3] << 8 | t[4]
            if what in ("PAT", "SDT"):
                expect(what + " transport_stream_id", extension, tsid)
            if what == "SDT":
                expect("SDT original_network_id", t[8] << 8 | t[9], onid)
            if what == "NIT":
                expect("NIT network_id", extension, nid)
                names, j = [], 10
                end = 10 + ((t[8] & 0xF) << 8 | t[9])
                while j + 2 <= end:
                    if t[j] == 0x40:
                        names.append(t[j + 2:j + 2 + t[j + 1]].decode("latin-1"))
                    j += 2 + t[j + 1]
                expect("NIT network names", names, [name])
    _, pcr, _, audio = program_of(data)
    if pcr is None or pcr != audio:
        faults.append("PCR on PID %s, audio on PID %s" % (pcr if pcr is None else "0x%04x" % pcr,
                                                          audio if audio is None else "0x%04x" % audio))
    return checked, faults


def restarts_within(data):
    """(PID, packet index) of each discontinuity_indicator after its PID's
    first packet in the capture: a PID that started again. A restart marks
    every PID; one on a PCR of the PCR PID alone re-bases the time line
    (counted by timing), and is not one."""
    _, pcr_pid, _, _ = program_of(data)
    seen, again = set(), []
    for i in range(0, len(data) - TS + 1, TS):
        if data[i] != 0x47:
            continue
        pid = (data[i + 1] & 0x1F) << 8 | data[i + 2]
        if pid == 0x1FFF:
            continue
        if pid in seen:
            if data[i + 3] & 0x20 and data[i + 4] and data[i + 5] & 0x80 and not (pid == pcr_pid and data[i + 5] & 0x10):
                again.append((pid, i // TS))
        else:
            seen.add(pid)
    return again


def restart_faults(again):
    faults = []
    for pid in sorted(set(pid for pid, _ in again)):
        at = [k for p, k in again if p == pid]
        faults.append("pid 0x%04x started again %d times (discontinuity_indicator at packet %s)"
                      % (pid, len(at), ", ".join(map(str, at[:5]))))
    return faults


def muxer_threads(pid_file):
    """The program's sending threads (SENDER_THREADS), and the threads of the
    receivers in its network namespace (RECEIVER_PROCESSES): {schedstat
    file: (tid, name)}, its PID read from pid_file (the board writes it anew
    at each start)."""
    try:
        pid = int(open(pid_file).read().split()[0])
        tids = os.listdir("/proc/%d/task" % pid)
        namespace = os.readlink("/proc/%d/ns/net" % pid)
    except (OSError, ValueError, IndexError):
        return {}
    found = {}
    for tid in tids:
        try:
            name = open("/proc/%d/task/%s/comm" % (pid, tid)).read().strip()
        except OSError:
            continue
        if name.startswith(SENDER_THREADS):
            found["/proc/%d/task/%s/schedstat" % (pid, tid)] = (int(tid), name)
    for other in os.listdir("/proc"):
        try:
            if not other.isdigit() or open("/proc/%s/comm" % other).read().strip() not in RECEIVER_PROCESSES \
                    or os.readlink("/proc/%s/ns/net" % other) != namespace:
                continue
            for tid in os.listdir("/proc/%s/task" % other):
                name = RECEIVER_PREFIX + open("/proc/%s/task/%s/comm" % (other, tid)).read().strip()
                found["/proc/%s/task/%s/schedstat" % (other, tid)] = (int(tid), name)
        except OSError:
            continue
    return found


def own_tasks(pid_file, pids):
    """The schedstat files of the load of its own on the program's core: the
    program's threads, its supervisor (the board), and the pids given."""
    found = ["/proc/%d/task/%d/schedstat" % (p, p) for p in pids]
    try:
        pid = int(open(pid_file).read().split()[0])
        supervisor = int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1])
        found += ["/proc/%d/task/%d/schedstat" % (supervisor, supervisor)]
        found += ["/proc/%d/task/%s/schedstat" % (pid, tid) for tid in os.listdir("/proc/%d/task" % pid)]
    except (OSError, ValueError, IndexError):
        pass
    return found


def record_waits(seconds, pid_file, path, parent, stop, own=None):
    """Every WAIT_PERIOD, the time each of the program's muxer threads has
    spent so far waiting for a processor (the kernel's run-queue wait, ns,
    credited when it gets one): "when tid name ns", on the monotonic clock.
    The threads are looked up again now and then: an output that restarts
    has a new one. With own (pids), every LOAD_PERIOD to path's .load the
    processor time (ns) the load of its own on the program's core has had
    so far (own_tasks; a thread that ended keeps what it had): "when ns"."""
    end = time.monotonic() + seconds
    threads, scanned = {}, 0.0
    tasks, ran, loaded = [], {}, 0.0
    load = open(path[:-len(".waits")] + ".load", "a") if own is not None else None
    with open(path, "a") as out:
        while time.monotonic() < end and not stop and os.getppid() == parent:
            now = time.monotonic()
            if now - scanned >= WAIT_RESCAN:
                threads, scanned = muxer_threads(pid_file), now
                if own is not None:
                    tasks = own_tasks(pid_file, own)
            for stat, (tid, name) in list(threads.items()):
                try:
                    waited = open(stat).read().split()[1]
                except (OSError, IndexError):
                    del threads[stat]
                    continue
                out.write("%.6f %d %s %s\n" % (time.monotonic(), tid, name, waited))
            out.flush()
            if load is not None and now - loaded >= LOAD_PERIOD:
                loaded = time.monotonic()
                for stat in tasks:
                    try:
                        ran[stat] = int(open(stat).read().split()[0])
                    except (OSError, IndexError, ValueError):
                        pass
                load.write("%.6f %d\n" % ((loaded + time.monotonic()) / 2, sum(ran.values())))
                load.flush()
            time.sleep(WAIT_PERIOD)


def stalls(seconds, path, pid_file=None, load=None):
    """Records the moments this machine took a processor away: on each
    processor this may run on, a probe of its own whose 2 ms sleeps record
    each wake-up that came STALL_MS late or more. A virtual machine's
    processors stop one at a time, and a thread on one that stops stops
    with it. With pid_file, also how long the program's muxer threads
    waited for a processor (record_waits, to path.waits): the scheduler
    favours a short sleeper like the probe over a busy thread. With load
    (CORE@PID,...: the one core the program runs on, which it shares with
    those processes of the test's own only), also how much processor time
    that load of its own had (to path.load), the probe on CORE counted in:
    what else its core ran, the machine took from it. It and its recorder
    then run on the other processors."""
    children = []
    parent = os.getpid()
    core, own = None, None
    if load:
        core, _, pids = load.partition("@")
        core, own = int(core), [int(p) for p in pids.split(",") if p]
    cpus = sorted(os.sched_getaffinity(0))
    if core is not None and len(cpus) > 1:
        os.sched_setaffinity(0, set(cpus) - {core})  # its forks are no load of the program's core
    for cpu in cpus:
        child = os.fork()
        if child == 0:
            stop = []
            signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
            os.sched_setaffinity(0, {cpu})
            end = time.monotonic() + seconds
            with open(path, "a") as out:
                last = time.monotonic()
                # a probe whose parent was killed ends too: it would hold
                # the test's output open until its time is up
                while last < end and not stop and os.getppid() == parent:
                    time.sleep(STALL_PERIOD)
                    now = time.monotonic()
                    late = (now - last - STALL_PERIOD) * 1000.0
                    if late >= STALL_MS:
                        out.write("%.6f %.1f %d\n" % (now, late, cpu))
                        out.flush()
                    last = now
            os._exit(0)
        children.append(child)
        if cpu == core:
            own.append(child)
    if pid_file:
        child = os.fork()
        if child == 0:
            stop = []
            signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
            record_waits(seconds, pid_file, path + ".waits", parent, stop, own)
            os._exit(0)
        children.append(child)

    def stop_all(*_):
        for child in children:
            try:
                os.kill(child, signal.SIGTERM)
            except ProcessLookupError:
                pass
    signal.signal(signal.SIGTERM, stop_all)
    for child in children:
        while True:
            try:
                os.waitpid(child, 0)
                break
            except InterruptedError:
                continue


def waits_of(path, name):
    """What the probe recorded of the sending threads name (record_waits;
    several names apart by commas): (name, [(its name, [(when s, run-queue
    wait so far ms), ...]) of each of its threads])."""
    threads, named = {}, {}
    names = set(name.split(","))
    try:
        lines = open(path).read().splitlines()
    except FileNotFoundError:
        return None
    for f in (line.split() for line in lines):
        if len(f) == 4 and f[2] in names:
            threads.setdefault(int(f[1]), []).append((float(f[0]), int(f[3]) / 1e6))
            named[int(f[1])] = f[2]
    return name, [(named[tid], sorted(samples)) for tid, samples in threads.items()]


def of_muxer(waits):
    """The muxer threads' part of waits (waits_of): a PCR's value, and a
    re-base of its time line, are the muxer's doing alone."""
    if not waits:
        return waits
    mine = [t for t in waits[1] if t[0].startswith("Muxer-")]
    return ",".join(sorted(set(n for n, _ in mine))) or waits[0], mine


def waits_within(waits, begin, end):
    """How long each thread of waits (waits_of) waited for a processor
    between begin and end (s, monotonic): [(its name, ms)], the wait the
    kernel credited it with in each stretch between two readings that
    overlaps them, no more of it than the time from begin to that reading
    (the kernel credits a wait when it ends), nor than the time from begin
    to end."""
    found = []
    for name, samples in (waits or (None, []))[1]:
        total = 0.0
        for (t0, w0), (t1, w1) in zip(samples, samples[1:]):
            if t1 > begin and t0 < end:
                total += max(0.0, min(w1 - w0, (min(t1, end) - begin) * 1000.0))
        found.append((name, min(total, (end - begin) * 1000.0)))
    return found


def waited_within(waits, begin, end, chain=False):
    """How long the muxer thread waited for a processor between begin and
    end (s, monotonic), the most of any one of its threads (waits_within).
    With chain, the threads that send the output hand each packet on one
    after another (an RTSP session's: the ring's reader, then its media's
    streaming threads; an SRT receiver's), and a packet waits for each of
    them in turn: their waits in all, no more than the time from begin to
    end. 0 without a record."""
    each = [ms for _, ms in waits_within(waits, begin, end)]
    return min(sum(each), (end - begin) * 1000.0) if chain else max(each or [0.0])


def longest_wait(waits, begin, end):
    """The longest the muxer thread waited for a processor at once, as far as
    its readings between begin and end (s, monotonic) tell (ms)."""
    return max([w1 - w0 for _, samples in (waits or (None, []))[1]
                for (t0, w0), (t1, w1) in zip(samples, samples[1:]) if begin <= t1 <= end] or [0.0])


def load_of(path):
    """What stalls recorded of the program's core (record_waits): (when s,
    processor time of the load of its own there so far, ms); None without
    a record."""
    try:
        lines = open(path).read().splitlines()
    except FileNotFoundError:
        return None
    return [(float(f[0]), int(f[1]) / 1e6) for f in (line.split() for line in lines) if len(f) == 2]


def others_within(load, begin, end):
    """How long the core ran something other than its own load between
    begin and end (s, monotonic), as far as the readings within them tell:
    the time between the first and last of them less what its own load had
    then (ms). A core its own load keeps busy is never idle."""
    within = [x for x in load or [] if begin <= x[0] <= end]
    if len(within) < 2:
        return 0.0
    (t0, own0), (t1, own1) = within[0], within[-1]
    return max(0.0, (t1 - t0) * 1000.0 - (own1 - own0))


def stalls_of(path):
    """What stalls recorded: (when it woke, how late, ms), of every processor."""
    try:
        lines = open(path).read().splitlines()
    except FileNotFoundError:
        return []
    return [(float(f[0]), float(f[1])) for f in (line.split() for line in lines) if len(f) >= 2]


# The program's account of each output's PCR time line (its standard error).
LOG_START = re.compile(r"PCR time line of service (\d+) starts at ([0-9.]+) s of the clock, ([0-9.]+) ms behind it "
                       r"\(([0-9.]+) ms when no access unit came late\)")
LOG_REBASE = re.compile(r"PCR time line of service (\d+) re-based (once|(\d+) times), marked discontinuous: "
                        r"from ([0-9.]+) s of the clock on it runs ([0-9.]+) ms behind it")


def time_line_of(path, service):
    """What the program logged of a service's PCR time line: one list for
    each output, in order, of (moment s on the clock, ms behind the clock,
    re-bases told): first where the time line would start when nothing came
    late (0 re-bases), then where it started (the access units then already
    in may have needed more: 1), then each line's re-bases, the moment and
    offset of the last of them."""
    outputs = []
    try:
        lines = open(path, errors="replace").read().splitlines()
    except FileNotFoundError:
        return outputs
    for line in lines:
        m = LOG_START.search(line)
        if m and int(m.group(1)) == service:
            outputs.append([(float(m.group(2)), float(m.group(4)), 0), (float(m.group(2)), float(m.group(3)), 1)])
            continue
        m = LOG_REBASE.search(line)
        if m and int(m.group(1)) == service and outputs:
            outputs[-1].append((float(m.group(4)), float(m.group(5)), int(m.group(3) or 1)))
    return outputs


def lapses_of(path):
    """Where the board's capture and encoders fell behind, from its journal
    (wall clock): the pictures and sound they dropped ("<ms> vi|venc|ai N
    drop ..." lines) and those they delivered later than the hardware would
    ("<ms> venc|aenc N late ..."): (when, on the monotonic clock, s; "venc 1
    dropped", "aenc 0 late")."""
    to_monotonic = time.monotonic() - time.time()
    found = []
    try:
        lines = open(path, errors="replace").read().splitlines()
    except FileNotFoundError:
        return found
    for line in lines:
        f = line.split()
        if len(f) < 4 or not f[0].isdigit():
            continue
        if f[1] in ("vi", "venc", "ai") and f[3] == "drop":
            found.append((int(f[0]) / 1000.0 + to_monotonic, "%s %s dropped" % (f[1], f[2])))
        elif f[1] in ("venc", "aenc") and f[3] == "late":
            found.append((int(f[0]) / 1000.0 + to_monotonic, "%s %s late" % (f[1], f[2])))
    return found


def main():
    if len(sys.argv) < 2:
        sys.argv.append("")
    if sys.argv[1] == "capture":
        capture(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], len(sys.argv) > 6 and sys.argv[6] == "rtp")
    elif sys.argv[1] == "stalls":
        load = [a[len("load="):] for a in sys.argv[4:] if a.startswith("load=")]
        pid_file = [a for a in sys.argv[4:] if not a.startswith("load=")]
        stalls(float(sys.argv[2]), sys.argv[3], pid_file[0] if pid_file else None, load[0] if load else None)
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
    elif sys.argv[1] == "timing":
        name = sys.argv[2].rsplit("/", 1)[-1]
        result = timing(open(sys.argv[2], "rb").read(), arrivals_of(sys.argv[2]))
        probe, lapses, outputs = None, [], None
        for flag in sys.argv[3:]:
            if flag.startswith("stalls="):
                probe = stalls_of(flag[len("stalls="):])
            elif flag.startswith("journal="):
                lapses = lapses_of(flag[len("journal="):])
            elif flag.startswith("log="):
                outputs = time_line_of(flag[len("log="):], result.service)
            elif flag.startswith("waits="):
                path, _, thread = flag[len("waits="):].rpartition("@")
                result.waits = waits_of(path, thread)
            elif flag.startswith("load="):
                result.load = load_of(flag[len("load="):]) or []
        result.account(probe or [], lapses, outputs)
        if probe is not None or result.waits:
            # once the time line tells when each PCR left
            result.excuse(probe or [], PCR_STARVED_MAX_MS if "starved" in sys.argv[3:] else PCR_MAX_MS)
        for line in result.report(name):
            print(line)
        flags = sys.argv[3:]
        faults = result.faults("arrival" in flags, "clock" in flags, "stretches" in flags, "starved" in flags,
                               "lead" in flags)
        if "steady" in sys.argv[3:]:
            faults += restart_faults(restarts_within(open(sys.argv[2], "rb").read()))
        for f in faults:
            print("%s: FAIL: %s" % (name, f))
        sys.exit(1 if faults else 0)
    elif sys.argv[1] == "tables":
        name = sys.argv[2].rsplit("/", 1)[-1]
        checked, faults = check_tables(open(sys.argv[2], "rb").read(), int(sys.argv[3], 0), int(sys.argv[4], 0),
                                       int(sys.argv[5], 0), sys.argv[6])
        print("%s: %s" % (name, ", ".join("%d %s" % (checked[k], k) for k in ("PAT", "SDT", "NIT"))))
        for f in faults:
            print("%s: FAIL: %s" % (name, f))
        sys.exit(1 if faults else 0)
    elif sys.argv[1] == "steady":
        name = sys.argv[2].rsplit("/", 1)[-1]
        faults = restart_faults(restarts_within(open(sys.argv[2], "rb").read()))
        for f in faults:
            print("%s: FAIL: %s" % (name, f))
        if not faults:
            print("%s: no PID started again" % name)
        sys.exit(1 if faults else 0)
    else:
        sys.exit("usage: tscheck.py capture|stalls|rtsp|cc|from-key|restarts|sync|timing|tables|steady ...")


if __name__ == "__main__":
    main()
