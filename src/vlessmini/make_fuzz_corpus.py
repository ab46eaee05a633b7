#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets in the folders below this one (relay/sni_fuzz,
dns/dns_query_fuzz, proxy/vless_response_fuzz, dns/dns_tcp_answer_fuzz, proxy/server_params_fuzz)
into FOLDER/NAME_corpus/. Run it again after changing a seed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack(">H", v)


def client_hello(name):
    sni = u16(len(name) + 3) + b"\x00" + u16(len(name)) + name
    exts = [(0x0A0A, b""), (0, sni), (16, b"\x00\x03\x02h2"), (43, b"\x02\x03\x04")]
    ext_bytes = b"".join(u16(t) + u16(len(b)) + b for t, b in exts)
    body = (b"\x03\x03" + bytes(32) + b"\x20" + bytes(32) + u16(4) + b"\x13\x01\x13\x02"
            + b"\x01\x00" + u16(len(ext_bytes)) + ext_bytes)
    hs = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + u16(len(hs)) + hs


def query(qid, name, qtype, extra=b""):
    labels = b"".join(bytes([len(p)]) + p for p in name.split(b".") if p)
    return (u16(qid) + b"\x01\x00" + u16(1) + u16(0) + u16(0) + u16(1 if extra else 0)
            + labels + b"\x00" + u16(qtype) + u16(1) + extra)


def write(target, seeds):
    folder = os.path.join(HERE, target + "_corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


hello = client_hello(b"Stats.Example.COM")
write("relay/sni_fuzz", {
    "hello": hello,
    "hello_cut": hello[: len(hello) - 10],
    "not_handshake": b"\x17\x03\x03\x00\x05hello",
})

edns = b"\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00"
write("dns/dns_query_fuzz", {
    "a_blocked": query(0x1234, b"ad.doubleclick.net", 1),
    "aaaa": query(0x2345, b"example.com", 28),
    "txt_edns": query(0x3456, b"Example.ORG", 16, edns),
    "pointer": u16(7) + b"\x01\x00" + u16(1) + bytes(6) + b"\xc0\x0c" + u16(1) + u16(1),
})

# First byte: piece size for the split comparison; then server bytes.
write("proxy/vless_response_fuzz", {
    "header_payload": b"\x00" + b"\x00\x00" + b"HTTP/1.1 200 OK\r\n",
    "addons": b"\x02" + b"\x07\x03\xaa\xbb\xcc" + b"xyz",
    "udp_frames": b"\x03" + u16(3) + b"abc" + u16(1) + b"z" + u16(8193),
    "ipv6_text": b"\x05" + b"2001:db8::ffff:1.2.3.4",
})


def answer(q, records, rcode=0):
    """The response to query `q` with the given answer records (name as a pointer to the
    question)."""
    flags = bytes([0x81, 0x80 | rcode])
    rr = b"".join(b"\xc0\x0c" + u16(t) + u16(1) + struct.pack(">I", 300) + u16(len(d)) + d
                  for t, d in records)
    return q[:2] + flags + q[4:6] + u16(len(records)) + u16(0) + u16(0) + q[12:] + rr


# First byte: read size; then the query with its 2-byte length, then the server's stream.
def tcp_case(step, q, stream):
    return bytes([step]) + u16(len(q)) + q + stream


qa = query(0x4d2e, b"example.com", 1)
a = answer(qa, [(1, bytes([93, 184, 216, 34]))])
qt = query(0x0815, b"Example.ORG", 16, edns)
t = answer(qt, [(16, b"\x0bv=spf1 -all")])
write("dns/dns_tcp_answer_fuzz", {
    "a_whole": tcp_case(0, qa, u16(len(a)) + a),
    "a_split": tcp_case(5, qa, u16(len(a)) + a),
    "txt_edns_bytewise": tcp_case(1, qt, u16(len(t)) + t + b"trailing"),
    "servfail": tcp_case(0, qa, u16(12) + answer(qa, [], rcode=2)[:12]),
    "empty_answer": tcp_case(2, qa, u16(0)),
    "cut": tcp_case(7, qa, u16(len(a) + 10) + a),
})

# server_params_fuzz: the host, uuid, public key and short id of a connect record, NUL between
# them.
write("proxy/server_params_fuzz", {
    "record": b"203.0.113.7\x00"
              b"0f4a6c1e-3b2d-4e8f-9a1b-2c3d4e5f6a7b\x00hv6bX3iYt3LcT1PqLh0yJ8VdQk2nSx7OeZ4mWcAu9Ro\x00"
              b"6ba85179e30d4fc2",
    "upper_spaced": b"2001:DB8::7\x000F4A6C1E3B2D4E8F9A1B2C3D4E5F6A7B\x00"
                    b"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x00  ab \n",
    "padded_key": b"::ffff:198.51.100.4\x0000000000-0000-0000-0000-000000000000\x00"
                  b"hv6bX3iYt3LcT1PqLh0yJ8VdQk2nSx7OeZ4mWcAu9Ro=\x000",
    "wrapped_key": b"vpn.example.net\x000f4a6c1e-3b2d-4e8f-9a1b-2c3d4e5f6a7\x00"
                   b"hv6bX3iYt3LcT1Pq\r\nLh0yJ8VdQk2nSx7OeZ4mWcAu9Ro\x000123456789abcdef01",
    "leading_zero_host": b"1:2:3:4:5:6:010.0.0.1\x00\x00\x00",
})
