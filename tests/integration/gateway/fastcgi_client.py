# SPDX-License-Identifier: MIT
"""A FastCGI client for the tests, written from the FastCGI 1.0
protocol description: one request per connection, as lighttpd asks an
authorizer."""

import socket
import struct

VERSION = 1
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
RESPONDER, AUTHORIZER = 1, 2


def record(kind, content, request_id=1):
    return struct.pack(">BBHHBx", VERSION, kind, request_id, len(content), 0) + content


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def encode_params(params):
    out = b""
    for name, value in params:
        name, value = name.encode("latin-1"), value.encode("latin-1")
        out += length(len(name)) + length(len(value)) + name + value
    return out


def request_bytes(params, role=AUTHORIZER):
    body = encode_params(params)
    data = record(BEGIN_REQUEST, struct.pack(">HB5x", role, 0))
    for i in range(0, len(body), 65535):
        data += record(PARAMS, body[i:i + 65535])
    return data + record(PARAMS, b"") + record(STDIN, b"")


def connect(address, timeout):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(address)
    return s


def read_records(s):
    """The STDOUT content up to END_REQUEST (or the end of the stream)."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    out = b""
    ended = False
    while len(data) >= 8:
        _, kind, _, size, padding = struct.unpack(">BBHHB", data[:7])
        content = data[8:8 + size]
        data = data[8 + size + padding:]
        if kind == STDOUT:
            out += content
        elif kind == END_REQUEST:
            ended = True
    return out, ended


def ask(params, address, timeout=20, raw=None):
    """One request; returns (status, fields, body) with field names in
    lower case mapped to lists of values, or None when the connection
    closed without an answer."""
    with connect(address, timeout) as s:
        s.sendall(raw if raw is not None else request_bytes(params))
        out, ended = read_records(s)
    if not ended:
        return None
    head, _, body = out.partition(b"\r\n\r\n")
    fields = {}
    for line in head.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    status = int(fields.get("status", ["200"])[0].split()[0])
    return status, fields, body.decode("latin-1")
