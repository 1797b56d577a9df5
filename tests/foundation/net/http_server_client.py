#!/usr/bin/env python3
"""Raw-socket client of the HTTP server tests: python3 http_server_client.py SCENARIO PORT.

The server (started by http_server_test) serves:
  /text  fixed text "hello world" (text/plain)
  /api   answered by the application thread: "api:" + body (text/xml)
  /slow  the same after a pause of the application
  /big   a 20 MB file
Exits 0 when every check held; prints what failed otherwise.
"""
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def ok_reply(ctype, body):
    if isinstance(body, str):
        body = body.encode()
    return b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (ctype.encode(), len(body)) + body


def connect(port, source=None):
    s = socket.create_connection((HOST, port), timeout=10, source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_until_close(s, limit=64 * 1024 * 1024):
    """Everything until the peer closes (b'' when it closes without sending)."""
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        return data, True
    return data, False


def closed_by_peer(s, wait=3.0):
    s.settimeout(wait)
    data, closed = recv_until_close(s)
    return data, closed


def check_still_serving(port, when):
    s = connect(port)
    s.sendall(b"GET /text HTTP/1.0\r\n\r\n")
    got, _ = closed_by_peer(s)
    check(got == ok_reply("text/plain", "hello world"), "server answers " + when)
    s.close()


def scenario_keepalive(port):
    text = ok_reply("text/plain", "hello world")
    matrix = [
        ("HTTP/1.0", None, False),
        ("HTTP/1.0", "Keep-Alive", True),
        ("HTTP/1.0", "keep-alive, foo", False),
        ("HTTP/1.1", None, True),
        ("HTTP/1.1", "close", False),
        ("HTTP/1.1", "Close", False),
        ("HTTP/1.1", "keep-alive", True),
    ]
    for version, conn, kept in matrix:
        name = "%s Connection=%s" % (version, conn)
        s = connect(port)
        req = "GET /text %s\r\n" % version
        if conn:
            req += "Connection: %s\r\n" % conn
        s.sendall((req + "\r\n").encode())
        # An HTTP/1.0 client learns from the reply that the connection stays open.
        want = text.replace(b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n", 1) if kept and version == "HTTP/1.0" else text
        got = recv_exactly(s, len(want))
        check(got == want, name + ": reply " + repr(got[:80]))
        if kept:
            # The same connection answers a second request.
            s.sendall(b"GET /text HTTP/1.1\r\nConnection: close\r\n\r\n")
            got2, closed = closed_by_peer(s)
            check(got2 == text and closed, name + ": second request on the kept connection " + repr(got2[:80]))
        else:
            rest, closed = closed_by_peer(s)
            check(rest == b"" and closed, name + ": connection should close after the reply")
        s.close()


MALFORMED = [
    b"GET /a\r\n\r\n",
    b"GET\r\n\r\n",
    b"\r\nGET / HTTP/1.1\r\n\r\n",
    b"GET  /a HTTP/1.1\r\n\r\n",
    b"GET abc HTTP/1.1\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\n\r\n",
    b"GET http:// HTTP/1.1\r\n\r\n",
    b"GET http://host HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nNoColon\r\n\r\n",
    b"GET / HTTP/1.1\r\nA: 1\r\n continued\r\n\r\n",
    b"POST /api HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"POST /api HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
    b"POST /api HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    b"POST /api HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
    b"POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
    b"POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nbad trailer\r\n\r\n",
    b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(101)) + b"\r\n",
]

# Requests that the peer abandons half-way: closed without a reply as well.
TRUNCATED = [
    b"",
    b"GET /te",
    b"GET /text HTTP/1.1\r\nHost: x",
    b"POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
    b"POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
]


def scenario_malformed(port):
    for req in MALFORMED + TRUNCATED:
        s = connect(port)
        s.sendall(req)
        if req in TRUNCATED:
            s.shutdown(socket.SHUT_WR)
        got, closed = closed_by_peer(s, 5.0)
        check(got == b"" and closed, "malformed %r: got %r, closed %s" % (req[:60], got[:60], closed))
        s.close()
    check_still_serving(port, "after the malformed requests")


def scenario_pipelined(port):
    s = connect(port)
    s.sendall(b"POST /api HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /api HTTP/1.1\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\nGET /text HTTP/1.1\r\nConnection: close\r\n\r\n")
    got, closed = closed_by_peer(s)
    expected = ok_reply("text/xml", "api:one") + ok_reply("text/xml", "api:two") + ok_reply("text/plain", "hello world")
    check(got == expected and closed, "pipelined requests: " + repr(got[:200]))
    s.close()


def scenario_parallel(port):
    results = {}

    def one(i):
        try:
            # Spread over loopback addresses: one address may hold only 16 connections.
            s = connect(port, "127.0.0.%d" % (1 + i % 10))
            if i % 2:
                body = ("n=%d" % i).encode()
                s.sendall(b"POST /api HTTP/1.1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                want = ok_reply("text/xml", b"api:" + body)
            else:
                s.sendall(b"GET /text HTTP/1.0\r\n\r\n")
                want = ok_reply("text/plain", "hello world")
            s.settimeout(30)
            got, _ = recv_until_close(s)
            results[i] = got == want
            s.close()
        except Exception as e:  # noqa: BLE001 - every failure counts as a lost request
            results[i] = "error %s" % e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    bad = {i: r for i, r in results.items() if r is not True}
    check(len(results) == 100 and not bad, "parallel: %d answered, failures %r" % (len(results), bad))


def scenario_flood(port):
    """Declares a huge body and streams: the server must cut it off at once."""
    s = connect(port)
    s.sendall(b"POST /api HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\n")
    sent = 0
    block = b"x" * 65536
    s.settimeout(5)
    cut = False
    try:
        while sent < 400 * 1024 * 1024:
            s.sendall(block)
            sent += len(block)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        cut = True
    check(cut, "flood: the server kept taking bytes (%d sent)" % sent)
    check(sent < 64 * 1024 * 1024, "flood: %d bytes went in before the cut" % sent)
    s.close()
    # A chunked stream that goes past the body bound is cut as well.
    s = connect(port)
    s.sendall(b"POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
    sent = 0
    cut = False
    chunk = b"10000\r\n" + b"y" * 65536 + b"\r\n"
    try:
        while sent < 400 * 1024 * 1024:
            s.sendall(chunk)
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        cut = True
    check(cut and sent < 64 * 1024 * 1024, "chunked flood: cut %s after %d bytes" % (cut, sent))
    s.close()


def scenario_disconnect(port):
    # Gone before the application answers.
    s = connect(port)
    s.sendall(b"GET /slow HTTP/1.1\r\n\r\n")
    s.close()
    # Gone part-way through a large reply.
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(b"GET /big HTTP/1.1\r\n\r\n")
    got = recv_exactly(s, 100000)
    check(len(got) == 100000, "big reply started")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # reset
    s.close()
    time.sleep(1.0)  # the slow answer comes and goes to a closed peer
    check_still_serving(port, "after the disconnects")


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    globals()["scenario_" + scenario](port)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
