#!/usr/bin/env python3
"""The transport timing check's own judgement, on small synthetic captures
and records: what it puts down to the machine (the board's journal, the
probe, the threads' waits for a processor) and what it still holds against
the program.

Each case writes a capture of one service (PAT, PMT, pictures every 40 ms,
AAC frames, a PCR every 20 ms on the audio PID) with its arrival times, the
program's log of its PCR time line, and whatever record the case names, then
runs `tscheck.py timing` on them as the end-to-end tests do.

Usage: tscheck_test.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tscheck  # noqa: E402

PMT_PID, VIDEO_PID, AUDIO_PID = 0x1000, 0x21, 0x22
SERVICE = 1
AAC_FRAME_S = 1024 / 48000.0


def stamp_bytes(prefix, ticks):
    """A 33-bit time stamp in its 5-byte PES form."""
    return bytes([(prefix << 4) | (((ticks >> 30) & 7) << 1) | 1, (ticks >> 22) & 0xFF,
                  (((ticks >> 15) & 0x7F) << 1) | 1, (ticks >> 7) & 0xFF, ((ticks & 0x7F) << 1) | 1])


def section(table_id, extension, body):
    """A PSI section with its CRC."""
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF, extension >> 8, extension & 0xFF, 0xC1, 0, 0])
    data = head + body
    return data + struct.pack(">I", tscheck.crc32_mpeg(data))


class Stream:
    """Transport packets as they leave the sender: (moment s, packet)."""

    def __init__(self):
        self.packets = []
        self.counters = {}

    def packet(self, when, pid, payload=b"", start=False, pcr=None, discontinuity=False):
        field = b""
        if pcr is not None or discontinuity:
            field = bytes([(0x80 if discontinuity else 0) | (0x10 if pcr is not None else 0)])
            if pcr is not None:
                base, extension = pcr // 300, pcr % 300
                field += bytes([(base >> 25) & 0xFF, (base >> 17) & 0xFF, (base >> 9) & 0xFF, (base >> 1) & 0xFF,
                                ((base & 1) << 7) | 0x7E | (extension >> 8), extension & 0xFF])
        room = 184 - len(payload)
        if field or room > 1:
            field = field or bytes([0])
            field += b"\xff" * (room - 1 - len(field))
        if field or room:
            field = bytes([len(field)]) + field
        control = (2 if field else 0) | (1 if payload else 0)
        counter = self.counters.get(pid, 0)
        if payload:
            self.counters[pid] = (counter + 1) & 15
        head = bytes([0x47, (0x40 if start else 0) | (pid >> 8), pid & 0xFF, (control << 4) | counter])
        self.packets.append((when, head + field + payload))

    def payload(self, when, pid, data):
        """data across packets, the last one stuffed."""
        for i in range(0, len(data), 184):
            self.packet(when, pid, data[i:i + 184], start=i == 0)

    def tables(self, when):
        pat = section(0x00, 0x1234, struct.pack(">HH", SERVICE, 0xE000 | PMT_PID))
        pmt = section(0x02, SERVICE, struct.pack(">HH", 0xE000 | AUDIO_PID, 0xF000)
                      + bytes([0x1B, 0xE0, VIDEO_PID, 0xF0, 0]) + bytes([0x0F, 0xE0, AUDIO_PID, 0xF0, 0]))
        self.payload(when, 0x0000, b"\x00" + pat)
        self.payload(when, PMT_PID, b"\x00" + pmt)

    def picture(self, when, dts):
        es = b"\x00\x00\x00\x01\x09\xf0" + b"\x00\x00\x01\x65" + bytes(1200)
        self.payload(when, VIDEO_PID, b"\x00\x00\x01\xe0\x00\x00\x80\xc0\x0a" + stamp_bytes(3, dts)
                     + stamp_bytes(1, dts) + es)

    def sound(self, when, pts):
        length = 7 + 40
        adts = bytes([0xFF, 0xF1, 0x4C, 0x80 | (length >> 11), (length >> 3) & 0xFF, ((length & 7) << 5) | 0x1F,
                      0xFC]) + bytes(40)
        pes = b"\x80\x80\x05" + stamp_bytes(2, pts) + adts
        self.payload(when, AUDIO_PID, b"\x00\x00\x01\xc0" + struct.pack(">H", len(pes)) + pes)


def ticks(seconds):
    return int(round(seconds * 90000)) % (1 << 33)


class Board:
    """One synthetic output and its records, in a folder of its own. The
    sender's clock is the monotonic one; its PCR runs 150 ms behind it, and
    from rebase_at (s after the start) on 210 ms behind. gap (at, s): no PCR
    is sent for that long; held (at, s): what is sent then arrives at its
    end, at once (a sender that handed nothing on meanwhile)."""

    LENGTH_S = 24.0
    REBASE_AT_S = 12.3
    OFFSETS_MS = (150.0, 210.0)

    def __init__(self, folder, late_unit_at=None, gap=None, held=None):
        self.folder = folder
        self.start = round(time.monotonic() - 100.0, 3)
        self.rebase = self.start + self.REBASE_AT_S
        stream = Stream()

        def offset(t):
            return (self.OFFSETS_MS[1] if self.since(t) >= self.REBASE_AT_S else self.OFFSETS_MS[0]) / 1000.0

        k, flagged = 0, False
        while k * 0.02 < self.LENGTH_S:
            t = self.start + k * 0.02
            k += 1
            if gap is not None and gap[0] <= self.since(t) < gap[0] + gap[1]:
                continue  # a sender that sent no PCR then
            if self.since(t) >= self.REBASE_AT_S and not flagged:
                flagged = True
                stream.packet(t, AUDIO_PID, pcr=int(round((t - offset(t)) * 27e6)), discontinuity=True)
            else:
                stream.packet(t, AUDIO_PID, pcr=int(round((t - offset(t)) * 27e6)), discontinuity=k == 1)
        for k in range(int(self.LENGTH_S / 0.1)):
            stream.tables(self.start + k * 0.1 + 0.001)
        for k in range(int(self.LENGTH_S / 0.04)):
            captured = self.start + k * 0.04
            # a picture leaves 40 ms after its capture; its DTS is its capture
            # moment plus the muxer's 40 ms, as the program stamps it
            sent = captured + (0.3 if late_unit_at is not None and abs(self.since(captured) - late_unit_at) < 0.02
                               else 0.04)
            stream.picture(sent, ticks(captured + 0.04))
        k = 0
        while k * AAC_FRAME_S < self.LENGTH_S:
            captured = self.start + k * AAC_FRAME_S
            stream.sound(captured + 0.03, ticks(captured + 0.04))
            k += 1
        stream.packets.sort(key=lambda p: p[0])
        # Seven packets a datagram, as the program sends them, but one that
        # carries a PCR goes at once, filled with null packets.
        null = bytes([0x47, 0x1F, 0xFF, 0x10]) + b"\xff" * 184
        with open(self.path("out.ts"), "wb") as out, open(self.path("out.ts.sizes"), "w") as sizes:
            group = []
            for when, packet in stream.packets:
                group.append(packet)
                if len(group) == 7 or (packet[3] & 0x20 and packet[4] and packet[5] & 0x10):
                    came = when
                    if held is not None and 0 <= self.since(when) - held[0] < held[1]:
                        came = self.start + held[0] + held[1]
                    out.write(b"".join(group) + null * (7 - len(group)))
                    sizes.write("1316 %.6f\n" % (came + 0.0002))
                    group = []
        with open(self.path("app.out"), "w") as log:
            log.write("[mpegts @ 0x1] PCR time line of service %d starts at %.6f s of the clock, 150.0 ms behind it "
                      "(150.0 ms when no access unit came late)\n" % (SERVICE, self.start - 0.5))
            log.write("[mpegts @ 0x1] PCR time line of service %d re-based once, marked discontinuous: from %.6f s "
                      "of the clock on it runs 210.0 ms behind it (access units came late, or left room to spare a "
                      "long while)\n" % (SERVICE, self.rebase))
        for name in ("board.log", "stalls.txt", "stalls.txt.waits"):
            open(self.path(name), "w").close()

    def path(self, name):
        return os.path.join(self.folder, name)

    def since(self, when):
        """Seconds from the start to when, to the microsecond: the planned
        moments are whole milliseconds, and the sum with a start of many
        seconds must not move one across a bound."""
        return round(when - self.start, 6)

    # The records, each at a moment `at` s after the capture's start.

    def journal(self, at, line):
        """A line of the board's journal."""
        wall = self.start + at - (time.monotonic() - time.time())
        with open(self.path("board.log"), "a") as f:
            f.write("%d %s\n" % (int(wall * 1000), line))

    def stall(self, at, late_ms):
        """The probe woke late_ms late at at."""
        with open(self.path("stalls.txt"), "a") as f:
            f.write("%.6f %.1f 0\n" % (self.start + at, late_ms))

    def wait(self, name, at, waited_ms, tid=4242):
        """Thread tid, named name, waited waited_ms for a processor at once,
        up to at; read every 4 ms over the capture, the first reading at or
        after at the first to show it."""
        with open(self.path("stalls.txt.waits"), "a") as f:
            total, shown = 0.0, False
            for k in range(int(self.LENGTH_S / 0.004)):
                when = self.start + k * 0.004
                if not shown and self.since(when) >= at:
                    total, shown = total + waited_ms, True
                f.write("%.6f %d %s %d\n" % (when, tid, name, int(total * 1e6)))

    def load(self, begin, end, others_ms):
        """The program's core read every 10 ms: its own load had all of it,
        but for others_ms between begin and end."""
        with open(self.path("stalls.txt.load"), "w") as f:
            own = 0.0
            for k in range(int(self.LENGTH_S / 0.01)):
                if k:
                    own += 10.0 - (others_ms * 10.0 / ((end - begin) * 1000.0) if begin < round(k * 0.01, 6) <= end else 0.0)
                f.write("%.6f %d\n" % (self.start + k * 0.01, int(own * 1e6)))

    def judge(self, *flags, senders="Muxer-00"):
        """What `tscheck.py timing` says of the capture, with every record
        (the waits of the threads senders), and its exit status."""
        records = ["stalls=" + self.path("stalls.txt"), "waits=%s@%s" % (self.path("stalls.txt.waits"), senders),
                   "journal=" + self.path("board.log"), "log=" + self.path("app.out")]
        if os.path.exists(self.path("stalls.txt.load")):
            records.append("load=" + self.path("stalls.txt.load"))
        run = subprocess.run([sys.executable, os.path.join(HERE, "tscheck.py"), "timing", self.path("out.ts")]
                             + list(flags) + records, capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


class RebaseCauses(unittest.TestCase):
    """A re-base of the PCR's time line at rest is the machine's doing only
    where the board's record shows, around it, that the encoders or the
    capture fell behind (their drop and late lines), or the probe stalled,
    or the muxer thread waited, 20 ms or more at once."""

    BARE = "no sign in the board's record"

    def test_a_rebase_is_judged_by_the_record_around_it(self):
        at = Board.REBASE_AT_S
        cases = [
            ("nothing recorded", lambda b: None, None),
            ("a picture the encoder delivered late just before",
             lambda b: b.journal(at - 0.8, "venc 0 late 2 worst 45 ms"), "venc 0 late"),
            ("a sound frame delivered late just after",
             lambda b: b.journal(at + 0.5, "aenc 0 late 1 worst 12 ms"), "aenc 0 late"),
            ("pictures the capture dropped", lambda b: b.journal(at - 2.0, "vi 0 drop 1 total 1 of 300"),
             "vi 0 dropped"),
            ("a late line 3.5 s before", lambda b: b.journal(at - 3.5, "venc 0 late 2 worst 45 ms"), None),
            ("a late line 1.5 s after", lambda b: b.journal(at + 1.5, "venc 0 late 2 worst 45 ms"), None),
            ("a line of another device", lambda b: b.journal(at - 0.5, "gpio 0.6 1"), None),
            ("the probe stalled 25 ms", lambda b: b.stall(at - 1.0, 25.0), "the probe stalled 25.0 ms"),
            ("the probe stalled 15 ms", lambda b: b.stall(at - 1.0, 15.0), None),
            ("the muxer thread waited 25 ms at once", lambda b: b.wait("Muxer-00", at - 0.5, 25.0),
             "Muxer-00 waited 25.0 ms"),
            ("the muxer thread waited 15 ms at once", lambda b: b.wait("Muxer-00", at - 0.5, 15.0), None),
        ]
        for name, record, cause in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                board = Board(folder)
                record(board)
                status, out = board.judge("steady", "arrival", "lead", "clock")
                self.assertIn("re-base in the capture, 150.0 to 210.0 ms behind the clock, at", out)
                if cause is None:
                    self.assertEqual(status, 1, out)
                    self.assertIn("NO CAUSE in the board's record", out)
                    self.assertIn(self.BARE, out)
                else:
                    self.assertEqual(status, 0, out)
                    self.assertIn(cause, out)
                    self.assertNotIn("FAIL", out)

    def test_a_late_line_excuses_no_unit_that_arrives_after_its_decoding_time(self):
        with tempfile.TemporaryDirectory() as folder:
            board = Board(folder, late_unit_at=6.0)
            board.journal(6.1, "venc 0 late 1 worst 260 ms")
            board.journal(Board.REBASE_AT_S - 0.8, "venc 0 late 2 worst 45 ms")
            status, out = board.judge("steady", "arrival", "lead", "clock")
            self.assertEqual(status, 1, out)
            self.assertIn("video access units arrive after their DTS", out)
            self.assertNotIn(self.BARE, out)



class StarvedIntervals(unittest.TestCase):
    """A box starved of its processor (`starved`) may leave 100 ms between
    PCRs; a longer interval is the machine's doing only where the probe
    stalled, or the muxer thread waited for a processor, for the excess, and
    the record of its core shows that load other than its own took the core
    for that long too."""

    def test_a_long_interval_is_judged_by_the_record_of_its_core(self):
        # no PCR from 6.0 s to 6.14 s: 160 ms between two of them
        gap = (6.0, 0.14)
        cases = [
            ("nothing recorded", lambda b: None, None),
            ("the probe stalled, another load took the core",
             lambda b: (b.stall(6.1, 70.0), b.load(5.98, 6.14, 90.0)), "the probe stalled 70.0 ms"),
            ("the muxer thread waited, another load took the core",
             lambda b: (b.wait("Muxer-00", 6.13, 70.0), b.load(5.98, 6.14, 90.0)), "Muxer-00 waited 70.0 ms"),
            ("the muxer thread waited for its own load", lambda b: (b.wait("Muxer-00", 6.13, 70.0), b.load(0, 1, 0.0)),
             None),
            ("another load took less than the excess",
             lambda b: (b.wait("Muxer-00", 6.13, 70.0), b.load(5.98, 6.14, 40.0)), None),
            ("the probe stalled 40 ms", lambda b: (b.stall(6.1, 40.0), b.load(5.98, 6.14, 90.0)), None),
        ]
        for name, record, cause in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                board = Board(folder, gap=gap)
                record(board)
                status, out = board.judge("steady", "starved")
                if cause is None:
                    self.assertEqual(status, 1, out)
                    self.assertIn("PCR interval over 100 ms 1 times, the longest 160.0 ms", out)
                else:
                    self.assertEqual(status, 0, out)
                    self.assertIn("160.0 ms apart", out)
                    self.assertIn(cause, out)



class SendersIntervals(unittest.TestCase):
    """At rest, PCRs 40 ms apart at most, by value and by arrival, but where
    the machine kept the sender from its processor for the excess: a PCR's
    value is the muxer thread's doing alone; its arrival waits, after the
    muxer, for each thread that hands it on (an RTSP media's two streaming
    threads), one after another."""

    RTSP = "Muxer-00,live/channel-1,rtsp-delivery,src:src"

    def test_an_interval_is_judged_by_the_threads_it_waited_for(self):
        held, gap = (6.0, 0.05), (6.0, 0.03)
        cases = [
            ("held after the muxer, nothing recorded", held, lambda b: None, None),
            ("held while the media's two streaming threads waited in turn", held,
             lambda b: (b.wait("src:src", 6.03, 20.0, 11), b.wait("src:src", 6.05, 15.0, 12)), "waited 35.0 ms"),
            ("held while one of them waited", held, lambda b: b.wait("src:src", 6.03, 20.0, 11), None),
            ("not sent while a streaming thread waited", gap, lambda b: b.wait("src:src", 6.04, 40.0, 11), None),
            ("not sent while the muxer thread waited", gap, lambda b: b.wait("Muxer-00", 6.04, 40.0),
             "Muxer-00 waited 40.0 ms"),
        ]
        for name, where, record, cause in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                board = Board(folder, held=where if where is held else None, gap=where if where is gap else None)
                record(board)
                status, out = board.judge("steady", "arrival", senders=self.RTSP)
                if cause is None:
                    self.assertEqual(status, 1, out)
                    self.assertIn("FAIL: PCR", out)
                else:
                    self.assertEqual(status, 0, out)
                    self.assertIn(cause, out)


if __name__ == "__main__":
    unittest.main()
