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

For the floods, once every connection or session is attempted it writes
READY ("opened N", "played N" or "described N"), then holds them until
SECONDS have passed since its start or until SIGTERM, and prints how many the
server closed and refused meanwhile.
"""
import argparse
import os
import random
import select
import signal
import socket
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
                    try:
                        n = s.send(chunk)
                    except socket.timeout:
                        continue  # the server reads no faster
                    with lock:
                        tally["sent"] += n
                    readable, _, _ = select.select([s], [], [], 0)
                    if readable:
                        break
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
    args.ports = [args.port] if args.mode == "viewers" else [int(p) for p in args.ports.split(",")]
    end = time.monotonic() + args.seconds
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    {"connections": flood_connections, "sessions": flood_sessions, "describers": flood_describers,
     "viewers": watch_viewers, "headers": flood_headers}[args.mode](args, end, stop)


if __name__ == "__main__":
    main()
