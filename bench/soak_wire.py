#!/usr/bin/env python3
"""One end of a lossy, slow link between two network namespaces, made of a TUN device each.

  soak_wire.py DEVICE OWN-SOCKET PEER-SOCKET DELAY-MS JITTER-MS LOSS-PERCENT

Run one in each namespace. Each makes the TUN device DEVICE (gone when the process ends) and a
Unix datagram socket at OWN-SOCKET (a file path, which both namespaces see). A packet the kernel
sends out of DEVICE is dropped with LOSS-PERCENT chance, else handed to the other end's socket
after DELAY-MS plus up to JITTER-MS; what arrives on OWN-SOCKET is written into DEVICE at once.
So each direction gets its own delay and loss. Packets leave in the order they came (jitter
delays a packet, never puts it before an earlier one). Prints "up" once the device exists, and
on SIGUSR1 a line "passed N dropped N" of the packets it sent on so far.
"""

import fcntl
import heapq
import os
import random
import select
import signal
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main(argv):
    if len(argv) != 7:
        sys.stderr.write(__doc__)
        return 2
    device, own, peer = argv[1], argv[2], argv[3]
    delay, jitter, loss = float(argv[4]) / 1000, float(argv[5]) / 1000, float(argv[6]) / 100

    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", device.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(tun, False)
    if os.path.exists(own):
        os.unlink(own)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(own)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.setblocking(False)
    print("up", flush=True)

    rng = random.Random()
    queue = []   # (departure, sequence, packet)
    sequence = 0
    last_departure = 0.0
    figures = {"passed": 0, "dropped": 0}
    signal.signal(signal.SIGUSR1, lambda *_: print(
        "passed %d dropped %d" % (figures["passed"], figures["dropped"]), flush=True))
    while True:
        timeout = max(0.0, queue[0][0] - time.monotonic()) if queue else None
        readable, _, _ = select.select([tun, sock], [], [], timeout)
        if tun in readable:
            for _ in range(256):
                try:
                    packet = os.read(tun, 65536)
                except BlockingIOError:
                    break
                if rng.random() < loss:
                    figures["dropped"] += 1
                    continue
                departure = max(time.monotonic() + delay + rng.uniform(0, jitter), last_departure)
                last_departure = departure
                heapq.heappush(queue, (departure, sequence, packet))
                sequence += 1
        if sock in readable:
            for _ in range(256):
                try:
                    packet = sock.recv(65536)
                except BlockingIOError:
                    break
                try:
                    os.write(tun, packet)
                except OSError:
                    pass  # the device is down or its queue is full: the packet is lost
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, packet = heapq.heappop(queue)
            try:
                sock.sendto(packet, peer)
                figures["passed"] += 1
            except OSError:
                pass  # the other end is not up yet, or its socket is full: the packet is lost


if __name__ == "__main__":
    sys.exit(main(sys.argv))
