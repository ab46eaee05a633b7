#!/usr/bin/env python3
"""The two ends of the soak run's flows.

  soak_load.py serve ADDRESS TCP-PORT UDP-PORT
      A TCP server: each request on a connection is a line "SIZE SEED UPLOAD\\n" followed by
      UPLOAD bytes; the answer is the SHA-256 of the upload (64 hex characters) and then SIZE
      bytes of the pattern of SEED. The server closes when the client does. A UDP echo on UDP-PORT.

  soak_load.py run ADDRESS TCP-PORT UDP-PORT TCP-FLOWS UDP-FLOWS SECONDS CONCURRENCY REPORT [BASE]
      Opens TCP-FLOWS TCP and UDP-FLOWS UDP flows spread evenly over SECONDS, at most
      CONCURRENCY at once, and writes a JSON report to REPORT: how many flows of each kind
      succeeded, failed (and why), and the bytes each way. A TCP flow makes one to four requests
      with a pause of up to 3 s between them, each uploading a few KB and reading a few tens of
      KB, and checks every byte; a UDP flow is a fresh socket (a flow of its own through the
      tunnel) that sends a few datagrams, a moment apart, and checks each echo; with BASE, the
      UDP flows take the source ports BASE, BASE+1, ... so that no two share a port (else the
      kernel picks, and a port may come round again while the tunnel still holds its flow). Every wait is bounded:
      a flow that is not done in its time limit is a failure, never a hang.

The pattern of a seed is a SHA-256 counter stream, so both ends make it without sharing state.
"""

import hashlib
import json
import os
import random
import re
import socket
import socketserver
import sys
import threading
import time

TCP_FLOW_LIMIT = 45.0   # seconds one TCP flow may take, connect to close, pauses included
UDP_WAIT = 1.5          # seconds to wait for one echo before sending the datagram again
UDP_TRIES = 4           # sends of one datagram before the flow counts as failed
UDP_DATAGRAMS = 3       # datagrams per UDP flow


def pattern(seed, size):
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest()
        block += 1
    return bytes(out[:size])


# ---------------------------------------------------------------------------------------------
# The server side


class TcpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        s.settimeout(TCP_FLOW_LIMIT)
        buf = b""
        try:
            while True:
                while b"\n" not in buf:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    if b"\n" not in buf and len(buf) > 256:
                        return
                line, buf = buf.split(b"\n", 1)
                size, seed, upload = (int(x) for x in line.split())
                if not (0 <= size <= 1 << 20 and 0 <= upload <= 1 << 20):
                    return
                while len(buf) < upload:
                    chunk = s.recv(min(65536, upload - len(buf)))
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:upload], buf[upload:]
                s.sendall(hashlib.sha256(body).hexdigest().encode() + pattern(seed, size))
        except (OSError, ValueError):
            pass


class TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def serve(address, tcp_port, udp_port):
    tcp = TcpServer((address, tcp_port), TcpHandler)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, udp_port))
    print("serving", flush=True)
    while True:
        data, peer = udp.recvfrom(65535)
        udp.sendto(data, peer)


# ---------------------------------------------------------------------------------------------
# The client side


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = {"tcp": 0, "udp": 0}
        self.failed = {"tcp": 0, "udp": 0}
        self.reasons = {}
        self.sent = 0
        self.received = 0
        self.udp_resends = 0
        self.slowest = {"tcp": 0.0, "udp": 0.0}

    def done(self, kind, started, error=None, sent=0, received=0, resends=0):
        took = time.monotonic() - started
        with self.lock:
            self.sent += sent
            self.received += received
            self.udp_resends += resends
            self.slowest[kind] = max(self.slowest[kind], took)
            if error is None:
                self.ok[kind] += 1
            else:
                self.failed[kind] += 1
                key = "%s: %s" % (kind, re.sub(r"[0-9]+", "N", error))
                self.reasons[key] = self.reasons.get(key, 0) + 1


def recv_exact(s, n, deadline):
    out = bytearray()
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("time limit")
        s.settimeout(left)
        chunk = s.recv(min(65536, n - len(out)))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)


def tcp_flow(address, port, rng, tally):
    started = time.monotonic()
    deadline = started + TCP_FLOW_LIMIT
    sent = received = 0
    try:
        with socket.create_connection((address, port), timeout=TCP_FLOW_LIMIT) as s:
            for round in range(rng.randint(1, 4)):
                if round:
                    time.sleep(rng.uniform(0.2, 3.0))
                size = rng.randint(4, 32) * 1024
                upload = rng.randint(1, 8) * 1024
                seed = rng.getrandbits(48)
                body = os.urandom(upload)
                s.settimeout(max(0.1, deadline - time.monotonic()))
                s.sendall(b"%d %d %d\n" % (size, seed, upload) + body)
                answer = recv_exact(s, 64 + size, deadline)
                if answer[:64] != hashlib.sha256(body).hexdigest().encode():
                    raise ValueError("upload digest differs")
                if answer[64:] != pattern(seed, size):
                    raise ValueError("download bytes differ")
                sent += upload
                received += size
            s.shutdown(socket.SHUT_WR)
            s.settimeout(max(0.1, deadline - time.monotonic()))
            if s.recv(1) != b"":
                raise ValueError("more bytes than asked for")
        tally.done("tcp", started, sent=sent, received=received)
    except (TimeoutError, socket.timeout):
        tally.done("tcp", started, "timed out")
    except (OSError, ValueError) as e:
        tally.done("tcp", started, type(e).__name__ + " " + str(e).split(":")[0])


def udp_flow(address, port, rng, tally, source_port=0):
    started = time.monotonic()
    resends = 0
    sent = received = 0
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("", source_port))
            s.settimeout(UDP_WAIT)
            earlier = set()
            for i in range(UDP_DATAGRAMS):
                if i:
                    time.sleep(rng.uniform(0.1, 1.0))
                payload = os.urandom(rng.randint(64, 1200))
                echoed = False
                for attempt in range(UDP_TRIES):
                    if attempt:
                        resends += 1
                    s.sendto(payload, (address, port))
                    wait_end = time.monotonic() + UDP_WAIT
                    while not echoed and time.monotonic() < wait_end:
                        s.settimeout(max(0.01, wait_end - time.monotonic()))
                        try:
                            data, _ = s.recvfrom(65535)
                        except socket.timeout:
                            break
                        if data == payload:
                            echoed = True
                        elif data not in earlier:
                            # Not a late echo of an earlier datagram sent again: a fault.
                            raise ValueError("echo differs")
                    if echoed:
                        break
                if not echoed:
                    raise TimeoutError("no echo after %d sends" % UDP_TRIES)
                earlier.add(payload)
                sent += len(payload)
                received += len(payload)
        tally.done("udp", started, sent=sent, received=received, resends=resends)
    except (OSError, ValueError) as e:
        tally.done("udp", started, str(e), resends=resends)


def run(address, tcp_port, udp_port, tcp_flows, udp_flows, seconds, concurrency, report,
        udp_source_base):
    rng = random.Random(os.urandom(8))
    kinds = ["tcp"] * tcp_flows + ["udp"] * udp_flows
    rng.shuffle(kinds)
    tally = Tally()
    gate = threading.BoundedSemaphore(concurrency)
    threads = []
    waited_for_room = 0
    udp_started = 0
    begun = time.monotonic()
    for i, kind in enumerate(kinds):
        at = begun + seconds * i / max(1, len(kinds))
        pause = at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        if not gate.acquire(blocking=False):
            waited_for_room += 1
            gate.acquire()
        flow_rng = random.Random(rng.getrandbits(64))
        if kind == "tcp":
            def go(flow_rng=flow_rng):
                tcp_flow(address, tcp_port, flow_rng, tally)
        else:
            source = udp_source_base + udp_started if udp_source_base else 0
            udp_started += 1

            def go(flow_rng=flow_rng, source=source):
                udp_flow(address, udp_port, flow_rng, tally, source)

        def one(go=go):
            try:
                go()
            finally:
                gate.release()

        t = threading.Thread(target=one, daemon=True)
        t.start()
        threads.append(t)
        threads = [t for t in threads if t.is_alive()]
    # Every flow has a time limit of its own: this wait ends well within the longest of them.
    end = time.monotonic() + TCP_FLOW_LIMIT + UDP_WAIT * UDP_TRIES * UDP_DATAGRAMS + 5
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    hung = sum(1 for t in threads if t.is_alive())
    with tally.lock:
        result = {
            "seconds": round(time.monotonic() - begun, 1),
            "tcp_ok": tally.ok["tcp"],
            "tcp_failed": tally.failed["tcp"],
            "udp_ok": tally.ok["udp"],
            "udp_failed": tally.failed["udp"],
            "hung": hung,
            "bytes_sent": tally.sent,
            "bytes_received": tally.received,
            "udp_resends": tally.udp_resends,
            "slowest_tcp_sec": round(tally.slowest["tcp"], 2),
            "slowest_udp_sec": round(tally.slowest["udp"], 2),
            "waited_for_room": waited_for_room,
            "reasons": tally.reasons,
        }
    with open(report, "w") as f:
        json.dump(result, f)
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "serve":
        serve(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if len(argv) in (10, 11) and argv[1] == "run":
        a = argv[2:]
        base = int(a[8]) if len(a) > 8 else 0
        return run(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]), float(a[5]), int(a[6]), a[7],
                   base)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
