#!/usr/bin/env python3
"""The two ends of the first-byte latency bench.

  latency_load.py serve ADDR PORT ANSWER-IP   a first-byte server on ADDR:PORT (TCP) and a DNS
                                              server on ADDR:53 (UDP and TCP) that answers every
                                              A query with ANSWER-IP
  latency_load.py probe REPORT.json SPEC...   runs the measurements of SPEC in order, each
                                              "LABEL:MODE:HOW:COUNT:ADDR:PORT:DNS" with MODE
                                              burst|serial, HOW addr|name|connect (the TCP
                                              connect alone), DNS the DNS server asked for
                                              names; or "pause:SECONDS". Writes every time in
                                              seconds

The first-byte server reads the request (one line) and answers at once with a few bytes, so a
connection's time to first byte is its connect, its request and the answer. A name is a new one
each time (nothing cached anywhere): its lookup is a UDP query of our own to DNS, then the
connection goes to the address in the answer. In serial mode the next connection starts
SERIAL_GAP seconds after the previous one has its first byte.
"""

import json
import os
import random
import socket
import struct
import sys
import threading
import time

SERIAL_GAP = 0.3
LIMIT = 15.0  # every wait is bounded


def serve(addr, port, answer_ip):
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((addr, port))
    tcp.listen(512)
    udp53 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp53.bind((addr, 53))
    tcp53 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp53.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp53.bind((addr, 53))
    tcp53.listen(512)
    answer = socket.inet_aton(answer_ip)

    def first_byte(conn):
        with conn:
            conn.settimeout(LIMIT)
            try:
                conn.recv(4096)
                conn.sendall(b"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok")
            except OSError:
                pass

    def dns_tcp(conn):
        with conn:
            conn.settimeout(LIMIT)
            try:
                while True:
                    head = recv_exact(conn, 2)
                    if head is None:
                        return
                    query = recv_exact(conn, struct.unpack(">H", head)[0])
                    if query is None:
                        return
                    reply = dns_answer(query, answer)
                    conn.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                pass

    def accept_loop(listener, handler):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    def udp_loop():
        while True:
            query, peer = udp53.recvfrom(4096)
            if len(query) >= 12:
                udp53.sendto(dns_answer(query, answer), peer)

    threading.Thread(target=accept_loop, args=(tcp, first_byte), daemon=True).start()
    threading.Thread(target=accept_loop, args=(tcp53, dns_tcp), daemon=True).start()
    threading.Thread(target=udp_loop, daemon=True).start()
    print("serving", flush=True)
    threading.Event().wait()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def question_end(query):
    pos = 12
    while pos < len(query) and query[pos] != 0:
        pos += query[pos] + 1
    return pos + 5  # the 0, the type and the class


def dns_answer(query, address):
    end = question_end(query)
    header = query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
    record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + address
    return header + query[12:end] + record


def dns_query(name):
    qid = random.randrange(65536)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\x00\x00\x01\x00\x01", qid


def resolve(name, dns):
    query, qid = dns_query(name)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(LIMIT)
    try:
        s.sendto(query, (dns, 53))
        while True:
            reply, _ = s.recvfrom(4096)
            if len(reply) >= 12 and struct.unpack(">H", reply[:2])[0] == qid:
                break
    finally:
        s.close()
    if struct.unpack(">H", reply[6:8])[0] < 1:
        raise OSError("no answer for " + name)
    return socket.inet_ntoa(reply[-4:])


def one(how, addr, port, dns, run):
    """The time from the start (the lookup, or the connect) to the first byte of the answer."""
    start = time.monotonic()
    if how == "connect":
        socket.create_connection((addr, port), timeout=LIMIT).close()
        return time.monotonic() - start
    if how == "name":
        name = "n%d-%d-%x.bench.test" % (run, os.getpid(), random.getrandbits(48))
        addr = resolve(name, dns)
    s = socket.create_connection((addr, port), timeout=LIMIT)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        if not s.recv(1):
            raise OSError("closed before the first byte")
        return time.monotonic() - start
    finally:
        s.close()


def measure(mode, how, count, addr, port, dns):
    times, errors = [None] * count, []

    def run(i):
        try:
            times[i] = one(how, addr, port, dns, i)
        except OSError as e:
            errors.append(str(e))

    if mode == "burst":
        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(LIMIT * 2)
    else:
        for i in range(count):
            run(i)
            time.sleep(SERIAL_GAP)
    return [t for t in times if t is not None], errors


def probe(report, specs):
    out = {}
    for spec in specs:
        if spec.startswith("pause:"):
            time.sleep(float(spec[6:]))
            continue
        label, mode, how, count, addr, port, dns = spec.split(":")
        times, errors = measure(mode, how, int(count), addr, int(port), dns)
        out[label] = {"times": times, "errors": errors}
    with open(report, "w") as f:
        json.dump(out, f)


def main(argv):
    if len(argv) == 5 and argv[1] == "serve":
        serve(argv[2], int(argv[3]), argv[4])
    elif len(argv) >= 4 and argv[1] == "probe":
        probe(argv[2], argv[3:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
