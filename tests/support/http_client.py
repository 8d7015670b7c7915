"""HTTP/1.1 spoken on raw sockets, for tests of a server: requests written byte for byte (so
that a test can send what no client library would), responses read and checked against
their Content-Length, multipart/byteranges bodies split into their parts, gzip members
decoded, slow clients that keep a response in flight on the server's side."""

import email.utils
import re
import socket
import threading
import time
import zlib


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[-1] if values else None

    @classmethod
    def parse(cls, raw, method="GET", complete=True):
        head, separator, body = raw.partition(b"\r\n\r\n")
        if not separator:
            raise AssertionError(f"no complete response head in {raw[:300]!r}")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
            raise AssertionError(f"not a status line: {lines[0]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        response = cls(int(parts[1]), headers, body)
        length = response.header("Content-Length")
        if complete and method != "HEAD" and response.status not in (204, 304) and length:
            if len(body) != int(length):
                raise AssertionError(f"a body of {len(body)} bytes where Content-Length says "
                                     f"{length} (status {response.status})")
        return response

    def describe(self):
        if (self.header("Content-Type") or "").startswith("text/"):
            return f"status {self.status}, body {self.body[:200]!r}"
        return f"status {self.status}, a body of {len(self.body)} bytes"


def parse_responses(data):
    """The responses one after another in `data`, as a server sends them on one connection,
    each with a Content-Length (or none and no body)."""
    responses = []
    while data:
        length = int(Response.parse(data, complete=False).header("Content-Length") or 0)
        end = data.index(b"\r\n\r\n") + 4 + length
        responses.append(Response.parse(data[:end]))
        data = data[end:]
    return responses


def format_request(method, target, headers=(), host="127.0.0.1", close=True):
    if isinstance(target, str):
        target = target.encode("latin-1")
    lines = [method.encode() + b" " + target + b" HTTP/1.1", b"Host: " + host.encode()]
    lines += [f"{name}: {value}".encode("latin-1") for name, value in headers]
    if close:
        lines.append(b"Connection: close")
    return b"\r\n".join(lines) + b"\r\n\r\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(port, host="127.0.0.1", timeout=15, receive_buffer=None, source=None):
    """A connection to the server; from `source`, another loopback address (127.0.0.2, ...),
    for a client of its own."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    if source:
        sock.bind((source, 0))
    if receive_buffer:
        # Set before connecting, so that the window offered is small from the start.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    try:
        sock.connect((host, port))
    except OSError:
        sock.close()
        raise
    return sock


def read_response(sock, timeout=10):
    """One response from a connection kept alive: its head, then Content-Length bytes."""
    data = b""
    sock.settimeout(timeout)
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"the connection closed after {data!r}")
        data += chunk
    length = int(Response.parse(data, complete=False).header("Content-Length") or 0)
    while len(data.partition(b"\r\n\r\n")[2]) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("the connection closed in the body")
        data += chunk
    return Response.parse(data)


def read_to_end(sock, timeout):
    chunks = []
    deadline = time.monotonic() + timeout
    while True:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            data = sock.recv(1 << 20)
        except ConnectionResetError:
            break
        except socket.timeout:
            raise AssertionError(f"the response did not end within {timeout} s "
                                 f"({sum(map(len, chunks))} bytes read)") from None
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def closed_by_server(sock, timeout=10):
    """Whether the server closes the connection within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def exchange(port, raw, host="127.0.0.1", timeout=15):
    """Sends one request and reads until the server closes the connection."""
    with connect(port, host, timeout) as sock:
        # A request the server refuses halfway may be cut off by it: send from the side, so
        # that the answer is read meanwhile.
        def send():
            try:
                sock.sendall(raw)
            except OSError:
                pass
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        data = read_to_end(sock, timeout)
        sender.join(timeout)
        return data


def fetch(port, target, method="GET", headers=(), host="127.0.0.1", timeout=15):
    hostport = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    raw = format_request(method, target, headers, hostport)
    return Response.parse(exchange(port, raw, host, timeout), method)


def parse_byteranges(response):
    """The parts of a multipart/byteranges body: (headers, data) each."""
    match = re.fullmatch(r"multipart/byteranges;\s*boundary=(\S+)",
                         response.header("Content-Type") or "")
    if not match:
        raise AssertionError(f"not multipart/byteranges: {response.header('Content-Type')!r}")
    delimiter = b"--" + match.group(1).encode()
    body = response.body
    at = body.find(delimiter)
    if at < 0 or body[:at].strip(b"\r\n"):
        raise AssertionError("the body does not open with the boundary")
    parts = []
    while True:
        at += len(delimiter)
        if body[at:at + 2] == b"--":
            if body[at + 2:].strip(b"\r\n"):
                raise AssertionError("bytes after the closing boundary")
            return parts
        line_end = body.index(b"\r\n", at)
        head_end = body.index(b"\r\n\r\n", line_end)
        headers = {}
        for line in body[line_end + 2:head_end].decode("latin-1").split("\r\n"):
            if line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        data_start = head_end + 4
        next_at = body.find(b"\r\n" + delimiter, data_start)
        if next_at < 0:
            raise AssertionError("a part without a closing boundary")
        parts.append((headers, body[data_start:next_at]))
        at = next_at + 2


def gunzip(data):
    """zlib's reading of one whole gzip member (CRC-32 and length checked), nothing behind."""
    decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
    decoded = decoder.decompress(data) + decoder.flush()
    if not decoder.eof or decoder.unused_data:
        raise AssertionError("not one whole gzip member")
    return decoded


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


class SlowDownload:
    """A download whose client reads little, so that the server's socket fills and the
    response stays in flight on the server's side."""

    def __init__(self, port, target, receive_buffer=4096):
        self.sock = connect(port, receive_buffer=receive_buffer)
        self.sock.sendall(format_request("GET", target, host=f"127.0.0.1:{port}"))
        self.received = bytearray(self.sock.recv(4096))

    def read(self, size):
        data = self.sock.recv(size)
        self.received += data
        return data

    def drain(self, timeout=30):
        """Everything up to the server's close, read fast."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.received += read_to_end(self.sock, timeout)
        self.sock.close()
        return bytes(self.received)

    def close(self):
        self.sock.close()
