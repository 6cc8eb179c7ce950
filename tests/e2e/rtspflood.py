#!/usr/bin/env python3
"""RTSP clients of the program, as viewers and as an attacker would be, from
inside its network namespace. Bounded in count and in time. --from ADDR binds
the clients to a source address of the loopback network (127.0.0.2, say: the
whole of 127/8 is local), so that the server sees several peers.

  rtspflood.py [--from ADDR] connections PORTS COUNT SECONDS READY
      opens COUNT plain TCP connections, spread over the ports (comma
      separated), 3 to 8 ms apart, and holds them, sending nothing
  rtspflood.py [--from ADDR] sessions PORTS COUNT SECONDS READY [--keep]
      makes COUNT sessions that PLAY with RTP interleaved on their TCP
      connection (8 at a time) and never reads what comes; with --keep it
      makes again, until SECONDS have passed, every one refused or closed
  rtspflood.py [--from ADDR] describers PORTS COUNT SECONDS READY [--every S]
      holds COUNT connections that each sent one DESCRIBE and stay open;
      every S seconds each is replaced by a new one that does the same
  rtspflood.py [--from ADDR] viewers PORT COUNT SECONDS READY [--keepalive S]
      COUNT viewers that PLAY over TCP and read everything; READY is
      written once they play, and at the end a line per viewer:
      "viewer N bytes B gap G first F closed C answer A", G the longest
      time in seconds without an RTP packet (up to the end, for one cut
      off), F the seconds from the start to its first packet, C 1 if the
      server closed it; with --keepalive each sends a GET_PARAMETER every S
      seconds, as players keep their session, and A is the longest wait in
      seconds for its answer (-1: none asked, or one never answered)
  rtspflood.py [--from ADDR] headers PORT COUNT SECONDS READY
      COUNT connections that each send a request line and then header lines
      without end, as fast as the server takes them, each made again 10 ms
      after the server closed it, until SECONDS have passed;
      prints "sent B bytes
      on N connections: A answered 400, C closed without an answer"
  rtspflood.py [--from ADDR] longdescribe PORT COUNT SIZE
      one DESCRIBE with COUNT extra headers of SIZE bytes each: prints its
      status code ("closed" when the server closed the connection instead)
  rtspflood.py [--from ADDR] describe PORT
      one newcomer: prints the status code of its DESCRIBE ("closed" when
      the server closed the connection instead)
  rtspflood.py [--from ADDR] answers PORT COUNT MS
      COUNT connections one after the other, each sending OPTIONS and
      waiting for the answer; prints "answered A of COUNT in S s, W waited
      MS ms or more"
  rtspflood.py [--from ADDR] body PORT SIZE SECONDS READY
      sends a SET_PARAMETER with a body of SIZE bytes but its last, writes
      READY, holds the connection until SECONDS have passed, sends the last
      byte and prints the status code of the answer ("closed" when the
      server closed the connection without one) and the bytes it sent
  rtspflood.py [--from ADDR] tunnelflood PORT SECONDS READY [--rate B]
      a stranger's RTSP-over-HTTP tunnel: a GET with a session cookie whose
      answers it never reads, then a POST with the same cookie on which it
      streams base64 OPTIONS requests, at most B bytes a second (1 MB by
      default), until SECONDS have passed, opened again whenever the
      server closed it; prints "sent B bytes of base64 (N requests) on T
      tunnels in S s; the server closed C of them"
  rtspflood.py [--from ADDR] tunnel PORT SECONDS READY [--keepalive S]
      [--reopen AT]
      a viewer playing through an RTSP-over-HTTP tunnel: the media and the
      answers come on the GET, the requests go base64 on the POST; with
      --keepalive it sends a GET_PARAMETER with its session every S
      seconds, with --reopen it closes its POST AT seconds in and opens
      another with the same cookie, and at the end it sends a TEARDOWN on
      its POST. Prints a line as the viewers do, and "teardown T stopped
      Z" (T the status of the TEARDOWN's answer, "none" without one; Z 1
      when no RTP came from 2 s to 4 s after it, or the server closed the
      GET)
  rtspflood.py [--from ADDR] churn PORTS COUNT SECONDS READY
      [--every S]
      a stranger that opens a connection every S seconds (1 by default),
      sending nothing, and holds its COUNT newest, until SECONDS have passed; prints how many it
      opened and how many of them the server closed
  rtspflood.py [--from ADDR] stall PORT READ STALL RESUME
      a viewer over TCP that reads READ seconds, then stops reading for
      STALL seconds (its receive buffer small) while the server queues
      more than it can hold, then reads RESUME seconds more, checking every
      interleaved frame after it resumed: "$", channel 0 or 1, a length,
      an RTP or RTCP header of version 2, one SSRC; prints "stalled: F
      frames, R RTP after resuming, largest sequence step J, B bytes a
      second before, closed C, error E" (J the largest step of the RTP
      sequence numbers after it resumed: what the server dropped)
  rtspflood.py [--from ADDR] closing PORT
      how refusals and half-closed requests are answered before the close,
      a case a line: "CASE STATUS A" (STATUS the first status code other
      than 200 read, else 200, "reset" when the connection was reset before
      any, "closed" when closed without one; A the answers 200 read); the
      cases, each read only once sent: 100 OPTIONS and a head over 8 KiB
      followed for 1 s by more bytes (head), 100 OPTIONS and a body over
      4 KiB followed for 1 s by more (body), an OPTIONS, a DESCRIBE and 250
      OPTIONS each followed by a half-close (options-shut, describe-shut,
      pipelined-shut); and "refused-sender closed after S s" for a refused
      peer that keeps sending without reading (S -1: not closed in 15 s)
  rtspflood.py [--from ADDR] resets PORT PID THREAD
      a stranger's connection in each state the server keeps one in, reset
      (SO_LINGER 0) at once and after a half-close, a case a line: "CASE T
      S" (T the seconds of processor the threads of PID named THREAD used
      in the 2 s from the reset, S "released" when PID no longer holds the
      server's end of it, "held" when it does); the cases (with "-shut" when
      half-closed first): reading held back by its unread answers
      (held-back), a tunnel's POST held back by its unread GET (held-post),
      a tunnel's GET sent with three bytes after its head (get-bytes),
      lingering after a 400 (lingering), a viewer over TCP that stopped
      reading (stalled)

For the floods, once every connection or session is attempted it writes
READY ("opened N", "played N" or "described N"), then holds them until
SECONDS have passed since its start or until SIGTERM, and prints how many the
server closed and refused meanwhile.
"""
import argparse
import base64
import os
import random
import select
import signal
import socket
import struct
import threading
import time

HOST = "127.0.0.1"
SOURCE = None


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if SOURCE:
        s.bind((SOURCE, 0))
    s.settimeout(10)
    s.connect((HOST, port))
    return s


def url_of(port):
    return "rtsp://%s:%d/live/channel-%d" % (HOST, port, port - 8553)


def closed_by_server(s):
    """True when the server closed it: what it holds unread is read first
    (a bounded amount: a stalled session holds a small socket buffer)."""
    s.setblocking(False)
    try:
        for _ in range(256):
            if s.recv(65536) == b"":
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    return False


class Refused(OSError):
    """The server answered with an error status."""

    def __init__(self, method, status):
        OSError.__init__(self, "%s answered %s" % (method, status))
        self.status = status


def read_head(s, method, data=b""):
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed during " + method)
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def status_of(head):
    fields = head.split("\r\n")[0].split(" ")
    return fields[1] if len(fields) > 1 else "?"


def request(s, cseq, method, url, headers=""):
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, headers)).encode())
    text, body = read_head(s, method)
    if status_of(text) != "200":
        raise Refused(method, status_of(text))
    length = 0
    for line in text.split("\r\n"):
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed during " + method)
        body += chunk
    return text, body[:length].decode("latin-1")


def play(port, rcvbuf):
    """A session playing over TCP: its socket, and what came after the
    reply to PLAY (the first interleaved packets, perhaps)."""
    url = url_of(port)
    s = connect(port, rcvbuf)
    try:
        _, sdp = request(s, 1, "DESCRIBE", url, "Accept: application/sdp\r\n")
        control = url + "/stream=0"
        media = sdp.find("m=video")
        at = sdp.find("a=control:", media)
        if at >= 0:
            value = sdp[at + 10:sdp.find("\r", at)]
            control = value if value.startswith("rtsp://") else url + "/" + value
        head, _ = request(s, 2, "SETUP", control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = ""
        for line in head.split("\r\n"):
            if line.lower().startswith("session:"):
                session = line.split(":", 1)[1].strip().split(";")[0]
        # the reply to PLAY may arrive among the first packets: take its head only
        s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\nRange: npt=0-\r\n\r\n" % (url, session)).encode())
        head, rest = read_head(s, "PLAY")
        if status_of(head) != "200":
            raise Refused("PLAY", status_of(head))
        return s, rest
    except Exception:
        s.close()
        raise


class Tally:
    """What the server did to the clients of a flood."""

    def __init__(self):
        self.lock = threading.Lock()
        self.failures = []
        self.refused = {}

    def failed(self, e):
        with self.lock:
            self.failures.append(str(e))
            if isinstance(e, Refused):
                self.refused[e.status] = self.refused.get(e.status, 0) + 1

    def text(self):
        refused = ", ".join("%d answered %s" % (n, code) for code, n in sorted(self.refused.items()))
        return "%d failed%s%s" % (len(self.failures), " (" + refused + ")" if refused else "",
                                  ": " + self.failures[0] if self.failures else "")


def write_ready(ready, text):
    with open(ready + ".tmp", "w") as f:
        f.write(text + "\n")
    os.replace(ready + ".tmp", ready)


def hold(held, end, stop, what, tally):
    while time.monotonic() < end and not stop.is_set():
        stop.wait(0.2)
    closed = sum(1 for s in held if closed_by_server(s))
    print("the server closed %d of the %d %s held; %s" % (closed, len(held), what, tally.text()), flush=True)
    for s in held:
        s.close()


def flood_connections(args, end, stop):
    held, tally = [], Tally()
    for i in range(args.count):
        if time.monotonic() >= end or stop.is_set():
            break
        try:
            held.append(connect(args.ports[i % len(args.ports)]))
        except OSError as e:
            tally.failed(e)
        time.sleep(random.uniform(0.003, 0.008))
    write_ready(args.ready, "opened %d" % len(held))
    print("opened %d of %d (%s)" % (len(held), args.count, tally.text()), flush=True)
    hold(held, end, stop, "connections", tally)


def flood_sessions(args, end, stop):
    held, tally, lock = [], Tally(), threading.Lock()
    todo = list(range(args.count))
    attempts = [0]

    def worker():
        while time.monotonic() < end and not stop.is_set():
            with lock:
                if not todo:
                    return
                i = todo.pop()
                attempts[0] += 1
            try:
                s, _ = play(args.ports[i % len(args.ports)], 4096)
                with lock:
                    held.append((i, s))
            except OSError as e:
                tally.failed(e)
                if args.keep:
                    with lock:
                        todo.insert(0, i)
                    stop.wait(0.2)

    def keeper():
        # a session the server closed is made again, as a persistent attacker would
        while time.monotonic() < end and not stop.is_set():
            stop.wait(1.0)
            with lock:
                kept = []
                for i, s in held:
                    if closed_by_server(s):
                        s.close()
                        todo.append(i)
                    else:
                        kept.append((i, s))
                held[:] = kept

    workers = [threading.Thread(target=worker) for _ in range(8)]
    for w in workers:
        w.start()
    if args.keep:
        # READY once every session was tried once
        while time.monotonic() < end and not stop.is_set() and attempts[0] < args.count:
            stop.wait(0.1)
        threading.Thread(target=keeper, daemon=True).start()
        with lock:
            played = len(held)
        write_ready(args.ready, "played %d" % played)
        print("played %d of %d at first (%s)" % (played, args.count, tally.text()), flush=True)
        while time.monotonic() < end and not stop.is_set():
            stop.wait(0.2)
        for w in workers:
            w.join()
        with lock:
            sockets = [s for _, s in held]
        print("%d attempts in all" % attempts[0], flush=True)
        hold(sockets, end, stop, "sessions", tally)
        return
    for w in workers:
        w.join()
    sockets = [s for _, s in held]
    write_ready(args.ready, "played %d" % len(sockets))
    print("played %d of %d (%s)" % (len(sockets), args.count, tally.text()), flush=True)
    hold(sockets, end, stop, "sessions", tally)


def flood_describers(args, end, stop):
    tally = Tally()
    slots = [None] * args.count
    made = [0]

    def describe(i):
        port = args.ports[i % len(args.ports)]
        try:
            s = connect(port)
            request(s, 1, "DESCRIBE", url_of(port), "Accept: application/sdp\r\n")
            made[0] += 1
            return s
        except OSError as e:
            tally.failed(e)
            return None

    rounds = 0
    while time.monotonic() < end and not stop.is_set():
        started = time.monotonic()
        for i in range(args.count):
            if slots[i] is not None:
                slots[i].close()
            slots[i] = describe(i)
        rounds += 1
        if rounds == 1:
            write_ready(args.ready, "described %d" % sum(1 for s in slots if s is not None))
        stop.wait(max(0.0, min(args.every - (time.monotonic() - started), end - time.monotonic())))
    held = [s for s in slots if s is not None]
    print("%d rounds, %d DESCRIBEs answered 200" % (rounds, made[0]), flush=True)
    hold(held, end, stop, "describers", tally)


def watch_viewers(args, end, stop):
    start = time.monotonic()
    stats = []
    threads = []
    playing = threading.Event()
    count_lock = threading.Lock()
    started = [0]

    def one(n):
        st = {"bytes": 0, "gap": 0.0, "first": -1.0, "closed": 0, "cut": -1.0, "error": "", "answer": -1.0}
        stats.append(st)
        try:
            s, data = play(args.ports[0], 0)
        except OSError as e:
            st["error"] = str(e)
            st["gap"] = end - start
            with count_lock:
                started[0] += 1
                if started[0] == args.count:
                    playing.set()
            return
        with count_lock:
            started[0] += 1
            if started[0] == args.count:
                playing.set()
        s.settimeout(0.2)
        last = None
        buf = bytearray(data)
        asked = None  # when the keep-alive waiting for its answer was sent
        cseq = 3
        next_ask = time.monotonic() + (args.keepalive or 0)
        while time.monotonic() < end and not stop.is_set():
            if args.keepalive and asked is None and time.monotonic() >= next_ask:
                cseq += 1
                s.sendall(("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (url_of(args.ports[0]), cseq)).encode())
                asked = time.monotonic()
                next_ask = asked + args.keepalive
            if asked is not None and time.monotonic() - asked > 10:
                st["answer"] = -1.0  # never answered
                st["error"] = "a keep-alive was not answered"
                break
            pos = 0
            while len(buf) - pos >= 4:
                if buf[pos] != 0x24:  # an RTSP message between the packets
                    at = buf.find(b"\r\n\r\n", pos)
                    if at < 0:
                        break
                    if asked is not None:
                        st["answer"] = max(st["answer"], time.monotonic() - asked)
                        asked = None
                    pos = at + 4
                    continue
                length = (buf[pos + 2] << 8) | buf[pos + 3]
                if len(buf) - pos < 4 + length:
                    break
                if buf[pos + 1] == 0:
                    now = time.monotonic()
                    if last is None:
                        st["first"] = now - start
                    else:
                        st["gap"] = max(st["gap"], now - last)
                    last = now
                    st["bytes"] += length
                pos += 4 + length
            del buf[:pos]
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                st["closed"] = 1
                break
            buf += chunk
        # one cut off gets nothing more up to the end
        stopped = end if st["closed"] else time.monotonic()
        st["gap"] = max(st["gap"], stopped - (last if last is not None else start))
        if st["closed"] and last is not None:
            st["cut"] = time.monotonic() - start
        s.close()

    for n in range(args.count):
        t = threading.Thread(target=one, args=(n,))
        t.start()
        threads.append(t)
        time.sleep(0.05)
    playing.wait(max(0.0, end - time.monotonic()))
    write_ready(args.ready, "playing %d" % sum(1 for st in stats if not st["error"]))
    for t in threads:
        t.join()
    for n, st in enumerate(stats):
        print("viewer %d bytes %d gap %.2f first %.2f closed %d%s answer %.2f%s" %
              (n, st["bytes"], st["gap"], st["first"], st["closed"],
               " at %.2f" % st["cut"] if st["cut"] >= 0 else "", st["answer"],
               " error " + st["error"] if st["error"] else ""),
              flush=True)


def flood_headers(args, end, stop):
    """Header lines without end, as fast as the server reads them."""
    lock = threading.Lock()
    tally = {"sent": 0, "connections": 0, "400": 0, "closed": 0}
    line = b"X-Flood: " + b"h" * 89 + b"\r\n"
    chunk = line * 160  # 16 000 bytes

    def worker(i):
        port = args.ports[i % len(args.ports)]
        while time.monotonic() < end and not stop.is_set():
            try:
                s = connect(port)
            except OSError:
                stop.wait(0.1)
                continue
            with lock:
                tally["connections"] += 1
            s.settimeout(1)
            answer = b""
            try:
                s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n" % url_of(port)).encode())
                while time.monotonic() < end and not stop.is_set():
                    readable, _, _ = select.select([s], [], [], 0)
                    if readable:
                        break
                    try:
                        n = s.send(chunk)
                    except socket.timeout:
                        continue  # the server reads no faster
                    with lock:
                        tally["sent"] += n
            except OSError:
                pass
            try:
                s.settimeout(1)
                answer = s.recv(4096)
            except OSError:
                pass
            s.close()
            with lock:
                tally["400" if answer.startswith(b"RTSP/1.0 400") else "closed"] += 1
            stop.wait(0.01)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.count)]
    for t in threads:
        t.start()
    write_ready(args.ready, "flooding %d" % args.count)
    for t in threads:
        t.join()
    print("sent %d bytes on %d connections: %d answered 400, %d closed without an answer" %
          (tally["sent"], tally["connections"], tally["400"], tally["closed"]), flush=True)


class Interleaved:
    """What a server sends on an RTSP connection (or a tunnel's GET), taken
    apart: interleaved frames ("$", channel, length, payload) and RTSP
    messages with their bodies, in order. Anything else is a broken
    framing (ValueError)."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        items = []
        pos = 0
        buf = self.buf
        while len(buf) - pos >= 4:
            if buf[pos] == 0x24:
                length = (buf[pos + 2] << 8) | buf[pos + 3]
                if len(buf) - pos < 4 + length:
                    break
                items.append(("frame", buf[pos + 1], bytes(buf[pos + 4:pos + 4 + length])))
                pos += 4 + length
                continue
            if not buf.startswith(b"RTSP/", pos):
                if len(buf) - pos >= 5 or not b"RTSP/".startswith(bytes(buf[pos:])):
                    raise ValueError("neither a frame nor a message: %r" % bytes(buf[pos:pos + 16]))
                break
            at = buf.find(b"\r\n\r\n", pos)
            if at < 0:
                break
            head = bytes(buf[pos:at]).decode("latin-1")
            length = 0
            for line in head.split("\r\n"):
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(buf) - (at + 4) < length:
                break
            items.append(("message", head, bytes(buf[at + 4:at + 4 + length])))
            pos = at + 4 + length
        del buf[:pos]
        return items


def header_of(head, name):
    for line in head.split("\r\n")[1:]:
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return ""


class Tunnel:
    """An RTSP-over-HTTP tunnel as players open one: a GET on which the
    server answers, and a POST with the same cookie on which the requests
    go, each coded in base64 on its own."""

    def __init__(self, port, read_get=True):
        self.port = port
        self.cookie = "%032x" % random.getrandbits(128)
        path = "/live/channel-%d" % (port - 8553)
        self.get = connect(port, 0 if read_get else 4096)
        self.get.sendall(("GET %s HTTP/1.0\r\nx-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n"
                          "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n" % (path, self.cookie)).encode())
        self.rest = b""
        if read_get:
            head, self.rest = read_head(self.get, "GET")
        else:
            # its answer is looked at, never taken
            deadline = time.monotonic() + 10
            head = ""
            while time.monotonic() < deadline:
                peek = self.get.recv(4096, socket.MSG_PEEK)
                if not peek or b"\r\n\r\n" in peek:
                    head = peek.decode("latin-1")
                    break
                time.sleep(0.05)
        if status_of(head) != "200":
            raise Refused("GET", status_of(head))
        self.post = None
        self.open_post()

    def open_post(self, length=32767):
        path = "/live/channel-%d" % (self.port - 8553)
        self.post = connect(self.port)
        self.post.sendall(("POST %s HTTP/1.0\r\nx-sessioncookie: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                           "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: %d\r\n"
                           "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n" % (path, self.cookie, length)).encode())

    @staticmethod
    def coded(cseq, method, url, headers=""):
        return base64.b64encode(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, headers)).encode())

    def send(self, cseq, method, url, headers=""):
        self.post.sendall(self.coded(cseq, method, url, headers))

    def post_answer(self):
        """What the server sent on the POST (an HTTP refusal), b"" when it
        closed it, None when nothing came."""
        readable, _, _ = select.select([self.post], [], [], 0)
        if not readable:
            return None
        try:
            return self.post.recv(4096)
        except OSError:
            return b""

    def close(self):
        for s in (self.get, self.post):
            if s is not None:
                s.close()


def tunnel_flood(args, end, stop):
    """A stranger's tunnels: answers asked for on the POST, never read on the
    GET; a tunnel the server closed is opened again."""
    start = time.monotonic()
    sent, requests, cseq, tunnels, closed = 0, 0, 0, 0, 0
    while time.monotonic() < end and not stop.is_set():
        try:
            t = Tunnel(args.port, read_get=False)
        except OSError:
            stop.wait(0.1)
            continue
        tunnels += 1
        if tunnels == 1:
            write_ready(args.ready, "tunnel open")
        t.post.setblocking(False)
        pending = b""
        while time.monotonic() < end and not stop.is_set():
            if not pending:
                batch = []
                for _ in range(256):
                    cseq += 1
                    batch.append(Tunnel.coded(cseq, "OPTIONS", "*"))
                pending = b"".join(batch)
            # at most args.rate bytes a second
            ahead = sent - args.rate * (time.monotonic() - start)
            if ahead > 0:
                stop.wait(min(ahead / args.rate, max(0.0, end - time.monotonic())))
                continue
            _, writable, _ = select.select([], [t.post], [], 0.2)
            if t.post_answer() is not None:
                closed += 1
                break
            if not writable:
                continue  # the server takes no more for now
            try:
                n = t.post.send(pending[:16384])
            except BlockingIOError:
                continue
            except OSError:
                closed += 1
                break
            sent += n
            pending = pending[n:]
            if not pending:
                requests += 256
        t.close()
        stop.wait(0.01)
    if tunnels == 0:
        write_ready(args.ready, "no tunnel")
    print("sent %d bytes of base64 (%d requests) on %d tunnels in %.1f s; the server closed %d of them" %
          (sent, requests, tunnels, time.monotonic() - start, closed), flush=True)


def tunnel_view(args, end, stop):
    """One viewer through a tunnel, its keep-alives and TEARDOWN on the POST."""
    start = time.monotonic()
    st = {"bytes": 0, "gap": 0.0, "first": -1.0, "closed": 0, "error": "", "answer": -1.0}
    url = url_of(args.port)
    answers = {}  # CSeq: (status, head, body)
    last = [None]
    stream = Interleaved()

    def take(items):
        for kind, a, b in items:
            if kind == "frame":
                if a == 0:
                    now = time.monotonic()
                    if last[0] is None:
                        st["first"] = now - start
                    else:
                        st["gap"] = max(st["gap"], now - last[0])
                    last[0] = now
                    st["bytes"] += len(b)
            else:
                answers[header_of(a, "CSeq")] = (status_of(a), a, b)

    def pump(wait):
        readable, _, _ = select.select([t.get], [], [], wait)
        if not readable:
            return True
        try:
            chunk = t.get.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            st["closed"] = 1
            return False
        take(stream.feed(chunk))
        return True

    def ask(cseq, method, target, headers="", wait=10):
        t.send(cseq, method, target, headers)
        deadline = time.monotonic() + wait
        while str(cseq) not in answers:
            if time.monotonic() > deadline or not pump(0.2):
                raise OSError("%s was not answered" % method)
        status, head, body = answers[str(cseq)]
        if status != "200":
            raise Refused(method, status)
        return head, body.decode("latin-1")

    t = None
    teardown, stopped = "none", 0
    try:
        t = Tunnel(args.port)
        take(stream.feed(t.rest))
        _, sdp = ask(1, "DESCRIBE", url, "Accept: application/sdp\r\n")
        control = url + "/stream=0"
        at = sdp.find("a=control:", sdp.find("m=video"))
        if at >= 0:
            value = sdp[at + 10:sdp.find("\r", at)]
            control = value if value.startswith("rtsp://") else url + "/" + value
        head, _ = ask(2, "SETUP", control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = header_of(head, "Session").split(";")[0]
        ask(3, "PLAY", url, "Session: %s\r\nRange: npt=0-\r\n" % session)
        write_ready(args.ready, "playing 1")
        cseq = 3
        asked = None
        next_ask = time.monotonic() + (args.keepalive or 0)
        reopen = start + args.reopen if args.reopen else None
        while time.monotonic() < end and not stop.is_set():
            now = time.monotonic()
            if reopen is not None and now >= reopen:
                # as a player does once its POST's length is used up: the
                # old one closed, a new one opened once the server saw it go
                t.post.close()
                while time.monotonic() < now + 0.5 and pump(0.1):
                    pass
                t.open_post()
                reopen = None
            if args.keepalive and asked is None and now >= next_ask:
                cseq += 1
                t.send(cseq, "GET_PARAMETER", url, "Session: %s\r\n" % session)
                asked = (cseq, now)
                next_ask = now + args.keepalive
            refusal = t.post_answer()
            if refusal is not None:
                raise OSError("the POST was closed" + (": " + refusal.split(b"\r\n")[0].decode("latin-1")
                                                       if refusal else ""))
            if not pump(0.2):
                break
            if asked is not None and str(asked[0]) in answers:
                st["answer"] = max(st["answer"], time.monotonic() - asked[1])
                if answers[str(asked[0])][0] != "200":
                    raise Refused("GET_PARAMETER", answers[str(asked[0])][0])
                asked = None
            elif asked is not None and time.monotonic() - asked[1] > 10:
                raise OSError("a keep-alive was not answered")
        st["gap"] = max(st["gap"], (end if st["closed"] else time.monotonic()) - (last[0] or start))
        if not st["closed"]:
            # the server may close the GET once its session is gone
            cseq += 1
            t.send(cseq, "TEARDOWN", url, "Session: %s\r\n" % session)
            deadline = time.monotonic() + 10
            open_ = True
            while str(cseq) not in answers and time.monotonic() < deadline and open_:
                open_ = pump(0.2)
            if str(cseq) in answers:
                teardown = answers[str(cseq)][0]
                answered = time.monotonic()
                while time.monotonic() < answered + 2 and open_:
                    open_ = pump(0.2)
                frames = st["bytes"]
                while time.monotonic() < answered + 4 and open_:
                    open_ = pump(0.2)
                stopped = 1 if st["bytes"] == frames else 0
            st["closed"] = 0
    except (OSError, ValueError) as e:
        st["error"] = str(e)
        st["gap"] = max(st["gap"], end - (last[0] or start))
    if not os.path.exists(args.ready):
        write_ready(args.ready, "playing 0")
    if t is not None:
        t.close()
    print("viewer 0 bytes %d gap %.2f first %.2f closed %d answer %.2f%s" %
          (st["bytes"], st["gap"], st["first"], st["closed"], st["answer"],
           " error " + st["error"] if st["error"] else ""), flush=True)
    print("teardown %s stopped %d" % (teardown, stopped), flush=True)


def churn(args, end, stop):
    """Connections made one after the other, the newest COUNT held."""
    held, opened, failed = [], 0, 0
    closed = 0
    write_ready(args.ready, "churning")
    i = 0
    while time.monotonic() < end and not stop.is_set():
        try:
            held.append(connect(args.ports[i % len(args.ports)]))
            opened += 1
        except OSError:
            failed += 1
        i += 1
        kept = []
        for s in held:
            if closed_by_server(s):
                closed += 1
                s.close()
            else:
                kept.append(s)
        held = kept
        while len(held) > args.count:
            held.pop(0).close()
        stop.wait(args.every)
    for s in held:
        s.close()
    print("opened %d connections (%d failed), the server closed %d" % (opened, failed, closed), flush=True)


def describe(port, headers=""):
    """One DESCRIBE on a connection of its own: prints 200, the status it was
    refused with, or how the connection closed."""
    try:
        s = connect(port)
    except OSError as e:
        print("closed (%s)" % e)
        return
    try:
        request(s, 1, "DESCRIBE", url_of(port), "Accept: application/sdp\r\n" + headers)
        print("200")
    except Refused as e:
        print(e.status)
    except OSError:
        print("closed")
    s.close()


def long_describe(args):
    describe(args.port, "".join("X-Long-%03d: %s\r\n" % (i, "l" * (args.size - 14)) for i in range(args.count)))


def describe_once(args):
    describe(args.port)


def time_answers(args):
    start = time.monotonic()
    answered, waited = 0, 0
    for _ in range(args.count):
        began = time.monotonic()
        try:
            s = connect(args.port)
            request(s, 1, "OPTIONS", url_of(args.port))
            s.close()
            answered += 1
        except OSError:
            pass
        waited += 1 if time.monotonic() - began >= args.ms / 1000.0 else 0
    print("answered %d of %d in %.2f s, %d waited %d ms or more" %
          (answered, args.count, time.monotonic() - start, waited, args.ms))


def send_body(args):
    """A request with a body of args.size bytes, held open for a while
    before its last byte: a server that keeps what it reads holds it all
    meanwhile. An answer is read as soon as it comes, also while sending."""
    end = time.monotonic() + args.seconds
    s = connect(args.port)
    s.sendall(("SET_PARAMETER %s RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n"
               "Content-Length: %d\r\n\r\n" % (url_of(args.port), args.size)).encode())
    sent = 0
    chunk = b"x" * 65536
    answer = b""

    def read_answer(wait):
        nonlocal answer
        if b"\r\n" in answer:
            return
        readable, _, _ = select.select([s], [], [], wait)
        if readable:
            got = s.recv(4096)
            if not got:
                raise OSError("closed")
            answer += got

    try:
        while sent < args.size - 1:
            _, writable, _ = select.select([], [s], [], 2)
            if not writable:
                break  # the server reads no more
            sent += s.send(chunk[:min(len(chunk), args.size - 1 - sent)])
            read_answer(0)
    except OSError:
        pass  # closed by the server
    write_ready(args.ready, "sent %d" % sent)
    try:
        while time.monotonic() < end and b"\r\n" not in answer:
            read_answer(max(0.0, end - time.monotonic()))
        time.sleep(max(0.0, end - time.monotonic()))
        if sent == args.size - 1:
            s.sendall(b"x")
            sent += 1
        deadline = time.monotonic() + 10
        while b"\r\n" not in answer and time.monotonic() < deadline:
            read_answer(deadline - time.monotonic())
    except OSError:
        pass
    s.close()
    line = answer.split(b"\r\n")[0].decode("latin-1")
    code = line.split(" ")[1] if line.startswith("RTSP/") and " " in line else "closed"
    print("%s %d" % (code, sent))


def stall(args):
    """A viewer that stops reading for a while and then reads on: every
    frame after it resumed is whole."""
    s, data = play(args.port, 4096)
    stream = Interleaved()
    frames, rtp, error, closed = 0, 0, "", 0
    ssrc = [None]
    seq = [None]
    jump = [0]
    checking = [False]
    rate = [0, time.monotonic()]

    def check(items):
        nonlocal frames, rtp
        for kind, channel, payload in items:
            if kind != "frame":
                raise ValueError("a message among the media: %r" % channel[:40])
            if channel not in (0, 1):
                raise ValueError("a frame on channel %d" % channel)
            if channel == 0:
                if len(payload) < 12 or payload[0] >> 6 != 2:
                    raise ValueError("not an RTP packet: %r" % payload[:12])
                source = payload[8:12]
                if ssrc[0] is not None and source != ssrc[0]:
                    raise ValueError("a packet of another SSRC")
                ssrc[0] = source
                number = (payload[2] << 8) | payload[3]
                if checking[0] and seq[0] is not None:
                    jump[0] = max(jump[0], (number - seq[0]) & 0xffff)
                seq[0] = number
                rtp += 1 if checking[0] else 0
            elif len(payload) < 8 or payload[0] >> 6 != 2 or not 200 <= payload[1] <= 204:
                raise ValueError("not an RTCP packet: %r" % payload[:8])
            frames += 1 if checking[0] else 0

    def read_for(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            readable, _, _ = select.select([s], [], [], 0.2)
            if readable:
                chunk = s.recv(65536)
                if not chunk:
                    raise EOFError()
                rate[0] += len(chunk) if not checking[0] else 0
                check(stream.feed(chunk))

    try:
        check(stream.feed(data))
        read_for(args.read)
        rate[1] = time.monotonic() - rate[1]
        time.sleep(args.stall)
        checking[0] = True
        read_for(args.resume)
    except EOFError:
        closed = 1
    except (OSError, ValueError) as e:
        error = str(e)
    s.close()
    print("stalled: %d frames, %d RTP after resuming, largest sequence step %d, %d bytes a second "
          "before, closed %d, error %s" % (frames, rtp, jump[0], int(rate[0] / max(rate[1], 0.1)), closed,
                                           error or "none"), flush=True)


def closing(args):
    """Refusals and half-closed requests: the answers are read before the
    connection ends."""
    url = url_of(args.port)

    def answers_of(s, wait=5):
        # every status code read up to the end
        data, reset = b"", False
        s.settimeout(wait)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        except OSError:
            reset = True
        codes = [line.split(b" ")[1].decode() for line in data.split(b"\r\n") if line.startswith(b"RTSP/1.0 ")]
        refusals = [c for c in codes if c != "200"]
        status = refusals[0] if refusals else "200" if codes else "reset" if reset else "closed"
        return "%s %d" % (status, codes.count("200"))

    def trickle(s, seconds):
        # a little more, as a client still sending when it was refused
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                s.sendall(b"x" * 100)
                time.sleep(0.02)
        except OSError:
            pass

    def options(count):
        return b"".join(("OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (url, i + 2)).encode() for i in range(count))

    long_head = ("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n" % url + "X-Long: %s\r\n" % ("l" * 90) * 90).encode()
    # The refused requests come after 100 OPTIONS whose answers the client,
    # its receive buffer small, reads only later: the refusal waits in the
    # server's socket behind them while more arrives from the client.
    cases = [
        ("head", options(100) + long_head, lambda s: trickle(s, 1)),
        ("body", options(100) + ("SET_PARAMETER %s RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n"
                                 "Content-Length: 5000\r\n\r\n" % url).encode(), lambda s: trickle(s, 1)),
        ("options-shut", options(1), lambda s: s.shutdown(socket.SHUT_WR)),
        ("describe-shut", ("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url).encode(),
         lambda s: s.shutdown(socket.SHUT_WR)),
        ("pipelined-shut", options(250), lambda s: (s.shutdown(socket.SHUT_WR), time.sleep(1))),
    ]
    for name, text, then in cases:
        try:
            s = connect(args.port, 4096)
        except OSError as e:
            print("%s closed (%s)" % (name, e), flush=True)
            continue
        try:
            s.sendall(text)
            then(s)
        except OSError:
            pass
        print("%s %s" % (name, answers_of(s)), flush=True)
        s.close()
    # a refused peer that sends on and never reads
    s = connect(args.port)
    start = time.monotonic()
    took = -1.0
    try:
        s.sendall(long_head)
        s.settimeout(1)
        while time.monotonic() < start + 15:
            try:
                s.send(b"x" * 1024)
            except socket.timeout:
                continue
            time.sleep(0.01)
    except OSError:
        took = time.monotonic() - start
    s.close()
    print("refused-sender closed after %.1f s" % took, flush=True)


def resets(args):
    """A connection in each of its states, reset at once or after a half-close:
    what the server's thread spends, and whether it let the socket go."""

    def used():
        total = 0
        for tid in os.listdir("/proc/%d/task" % args.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (args.pid, tid)) as f:
                    if f.read().strip() != args.thread:
                        continue
                with open("/proc/%d/task/%s/stat" % (args.pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def server_inode(s):
        """The inode of the server's end of s, from this namespace's table."""
        port = s.getsockname()[1]
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if (int(fields[1].rsplit(":", 1)[1], 16) == args.port and
                            int(fields[2].rsplit(":", 1)[1], 16) == port):
                        return fields[9]
        return None

    def held(inode):
        for fd in os.listdir("/proc/%d/fd" % args.pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (args.pid, fd)) == "socket:[%s]" % inode:
                    return True
            except OSError:
                pass
        return False

    def flood(s, pending):
        """Sends without reading until the server has taken nothing for 1 s."""
        s.setblocking(False)
        at, moved = 0, time.monotonic()
        deadline = moved + 30
        while time.monotonic() - moved < 1 and time.monotonic() < deadline:
            _, writable, _ = select.select([], [s], [], 0.1)
            if writable:
                try:
                    at = (at + s.send(pending[at:at + 16384])) % len(pending)
                    moved = time.monotonic()
                except BlockingIOError:
                    pass

    options = b"".join(b"OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % cseq for cseq in range(1, 257))
    path = "/live/channel-%d" % (args.port - 8553)

    def held_back():
        s = connect(args.port, 4096)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        flood(s, options)
        return s, [s]

    def held_post():
        t = Tunnel(args.port, read_get=False)
        flood(t.post, b"".join(Tunnel.coded(cseq, "OPTIONS", "*") for cseq in range(1, 257)))
        return t.post, [t.get]

    def get_bytes():
        s = connect(args.port)
        s.sendall(("GET %s HTTP/1.0\r\nx-sessioncookie: %032x\r\nAccept: application/x-rtsp-tunnelled\r\n\r\nXYZ" %
                   (path, random.getrandbits(128))).encode())
        head, _ = read_head(s, "GET")
        if status_of(head) != "200":
            raise Refused("GET", status_of(head))
        return s, [s]

    def lingering():
        s = connect(args.port)
        s.sendall(b"DESCRIBE * RTSP/1.0\r\nX-Pad: " + b"p" * 9000 + b"\r\n")
        head, _ = read_head(s, "DESCRIBE")
        if status_of(head) != "400":
            raise Refused("DESCRIBE", status_of(head))
        return s, [s]

    def stalled():
        s, _ = play(args.port, 4096)
        time.sleep(4)  # it reads nothing: the stream waits in the server
        return s, [s]

    cases = [("held-back", held_back), ("held-post", held_post), ("get-bytes", get_bytes),
             ("lingering", lingering), ("stalled", stalled)]
    for name, into in cases:
        for half in (False, True):
            s, keep = into()
            inode = server_inode(s)
            before = used()
            if half:
                s.shutdown(socket.SHUT_WR)
                time.sleep(0.2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            time.sleep(2)
            print("%s%s %.2f %s" % (name, "-shut" if half else "", used() - before,
                                    "unknown" if inode is None else "held" if held(inode) else "released"), flush=True)
            for other in keep:
                if other is not s:
                    other.close()


def main():
    global SOURCE
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--from", dest="source", default=None)
    sub = parser.add_subparsers(dest="mode", required=True)
    for mode in ("connections", "sessions", "describers", "viewers", "headers"):
        p = sub.add_parser(mode)
        if mode == "viewers":
            p.add_argument("port", type=int)
        else:
            p.add_argument("ports")
        p.add_argument("count", type=int)
        p.add_argument("seconds", type=float)
        p.add_argument("ready")
        if mode == "sessions":
            p.add_argument("--keep", action="store_true")
        if mode == "describers":
            p.add_argument("--every", type=float, default=1e9)
        if mode == "viewers":
            p.add_argument("--keepalive", type=float, default=0)
    p = sub.add_parser("describe")
    p.add_argument("port", type=int)
    for mode in ("tunnelflood", "tunnel"):
        p = sub.add_parser(mode)
        p.add_argument("port", type=int)
        p.add_argument("seconds", type=float)
        p.add_argument("ready")
        if mode == "tunnelflood":
            p.add_argument("--rate", type=float, default=1e6)
        else:
            p.add_argument("--keepalive", type=float, default=0)
            p.add_argument("--reopen", type=float, default=0)
    p = sub.add_parser("churn")
    p.add_argument("ports")
    p.add_argument("count", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("ready")
    p.add_argument("--every", type=float, default=1.0)
    p = sub.add_parser("stall")
    p.add_argument("port", type=int)
    p.add_argument("read", type=float)
    p.add_argument("stall", type=float)
    p.add_argument("resume", type=float)
    p = sub.add_parser("closing")
    p.add_argument("port", type=int)
    p = sub.add_parser("resets")
    p.add_argument("port", type=int)
    p.add_argument("pid", type=int)
    p.add_argument("thread")
    p = sub.add_parser("answers")
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.add_argument("ms", type=int)
    p = sub.add_parser("longdescribe")
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.add_argument("size", type=int)
    p = sub.add_parser("body")
    p.add_argument("port", type=int)
    p.add_argument("size", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("ready")
    args = parser.parse_args()
    SOURCE = args.source
    if args.mode == "describe":
        return describe_once(args)
    if args.mode == "body":
        return send_body(args)
    if args.mode == "answers":
        return time_answers(args)
    if args.mode == "longdescribe":
        return long_describe(args)
    if args.mode == "stall":
        return stall(args)
    if args.mode == "closing":
        return closing(args)
    if args.mode == "resets":
        return resets(args)
    if hasattr(args, "ports"):
        args.ports = [int(p) for p in args.ports.split(",")]
    else:
        args.ports = [args.port]
    end = time.monotonic() + args.seconds
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    {"connections": flood_connections, "sessions": flood_sessions, "describers": flood_describers,
     "viewers": watch_viewers, "headers": flood_headers, "tunnelflood": tunnel_flood, "tunnel": tunnel_view,
     "churn": churn}[args.mode](args, end, stop)


if __name__ == "__main__":
    main()
