#!/usr/bin/env python3
"""Floods the RTSP servers of the program, as an attacker would, from inside
its network namespace (127.0.0.1 only). Bounded in count and in time.

  rtspflood.py connections PORTS COUNT SECONDS READY
      opens COUNT plain TCP connections, spread over the ports (comma
      separated), 3 to 8 ms apart, and holds them, sending nothing
  rtspflood.py sessions PORTS COUNT SECONDS READY
      makes COUNT sessions that PLAY with RTP interleaved on their TCP
      connection (8 at a time) and never reads what comes

Once every connection or session is attempted it writes READY ("opened N" or
"played N"), then holds them until SECONDS have passed since its start or
until SIGTERM, and prints how many the server closed meanwhile.
"""
import os
import random
import signal
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect((HOST, port))
    return s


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


def request(s, cseq, method, url, headers=""):
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, headers)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed during " + method)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    if " 200 " not in text.split("\r\n")[0]:
        raise OSError("%s answered %s" % (method, text.split("\r\n")[0]))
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


def play(port):
    """One session playing over TCP that will never be read: its socket."""
    url = "rtsp://%s:%d/live/channel-%d" % (HOST, port, port - 8553)
    s = connect(port, 4096)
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
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1024)
        if not chunk:
            raise OSError("closed during PLAY")
        data += chunk
    if b" 200 " not in data.split(b"\r\n")[0]:
        raise OSError("PLAY answered %r" % data.split(b"\r\n")[0])
    return s


def main():
    mode, ports = sys.argv[1], [int(p) for p in sys.argv[2].split(",")]
    count, seconds, ready = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    end = time.monotonic() + seconds
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    held, failures = [], []
    lock = threading.Lock()

    if mode == "connections":
        for i in range(count):
            if time.monotonic() >= end or stop.is_set():
                break
            try:
                held.append(connect(ports[i % len(ports)]))
            except OSError as e:
                failures.append(str(e))
            time.sleep(random.uniform(0.003, 0.008))
        word = "opened"
    elif mode == "sessions":
        todo = list(range(count))

        def worker():
            while time.monotonic() < end and not stop.is_set():
                with lock:
                    if not todo:
                        return
                    i = todo.pop()
                try:
                    s = play(ports[i % len(ports)])
                    with lock:
                        held.append(s)
                except OSError as e:
                    with lock:
                        failures.append(str(e))

        workers = [threading.Thread(target=worker) for _ in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        word = "played"
    else:
        sys.exit("usage: rtspflood.py connections|sessions PORTS COUNT SECONDS READY")

    with open(ready + ".tmp", "w") as f:
        f.write("%s %d\n" % (word, len(held)))
    os.replace(ready + ".tmp", ready)
    print("%s %d of %d (%d failed%s)" % (word, len(held), count, len(failures),
                                        ": " + failures[0] if failures else ""), flush=True)
    while time.monotonic() < end and not stop.is_set():
        stop.wait(0.2)
    closed = sum(1 for s in held if closed_by_server(s))
    print("the server closed %d of the %d held" % (closed, len(held)), flush=True)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
