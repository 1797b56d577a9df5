"""Black-box test of the admin commands against the wavehub binary: a restart that
reads an edited configuration, a configuration write-back that fails under a file-size
limit, a refused DJ port, /quit, bodies beyond the limit and the memory that large
bodies take, and slow peers of many addresses beside an operator. Every wait is
bounded."""

import base64
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
TIMEOUT = 30
OK = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 28\r\n\r\n"
      b"<html><body>OK</body></html>")
UNAUTHORIZED = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"wavehub\"\r\n"
                b"Content-Type: text/html\r\nContent-Length: 78\r\n\r\n"
                b"<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>")


def free_port():
    return ports.free_ports()


def wait_for(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def request(port, path, user, password):
    """The whole reply to GET path, or b"" when nothing listens yet."""
    auth = base64.b64encode(f"{user}:{password}".encode()).decode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nAuthorization: Basic {auth}\r\n"
                      "Connection: close\r\n\r\n".encode())
            got = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    return got
                got += piece
    except OSError:
        return b""


def api_post(port, body, user, password, source=None, timeout=10):
    auth = base64.b64encode(f"{user}:{password}".encode()).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(f"POST /api HTTP/1.1\r\nHost: t\r\nAuthorization: Basic {auth}\r\nConnection: close\r\n"
                  f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n"
                  f"{body}".encode())
        got = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return got
            got += piece


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(path):
    """Whether the binary is built with AddressSanitizer (its resident memory says
    nothing about what the program keeps)."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class AdminDaemon(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_admin_")
        self.dir = self.tmp.name
        self.conf = os.path.join(self.dir, "w.conf")
        self.log = os.path.join(self.dir, "w.log")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
        self.tmp.cleanup()

    def write_conf(self, port, password, extra=""):
        with open(self.conf, "w") as f:
            f.write(f"adminport={port}\nadminuser=admin\nadminpassword={password}\n"
                    f"log=1\nlogfile={self.log}\nscreenlog=0\ndjport=65535\n{extra}")

    def start(self, preexec=None):
        self.proc = subprocess.Popen([BIN, self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     cwd=self.dir, preexec_fn=preexec)

    def test_restart_writeconfig_failure_and_quit(self):
        port = free_port()
        self.write_conf(port, "first", "djfilepattern=" + "x" * 100000 + "\n")
        with open(self.conf, "rb") as f:
            original = f.read()
        self.start(preexec=limit_file_size)
        self.assertTrue(wait_for(lambda: request(port, "/nextsong", "admin", "first") == OK))
        # The run's log reaches the API's logdata.
        self.assertIn(b"[MAIN] Loaded config from", api_post(port, "op=logdata&seq=1", "admin", "first"))

        # The write-back stops at the file-size limit: 500, the file as it was.
        reply = request(port, "/writeconfig", "admin", "first")
        self.assertTrue(reply.startswith(b"HTTP/1.1 500 Internal Server Error\r\n"), reply[:200])
        self.assertIn(b"I/O error writing to file", reply)
        with open(self.conf, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.endswith(".log")), ["w.conf"])

        # An edit of the file is in force after "/restart".
        self.write_conf(port, "second")
        self.assertEqual(request(port, "/restart", "admin", "first"), OK)
        self.assertTrue(wait_for(lambda: request(port, "/nextsong", "admin", "second") == OK))
        self.assertEqual(request(port, "/nextsong", "admin", "first"), UNAUTHORIZED)

        self.assertEqual(request(port, "/quit", "admin", "second"), OK)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
        # The restart began a fresh file; the first run's lines are in w_1.log.
        text = ""
        for name in ("w_1.log", "w.log"):
            with open(os.path.join(self.dir, name), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        self.assertEqual(text.count("[MAIN] Loaded config from " + self.conf), 2)
        # The restart is a whole second start-up: banner, PID line, a fresh logger.
        self.assertEqual(text.count("(Dec 12 2010) starting up..."), 2)
        self.assertEqual(text.count("[MAIN] PID: %d\n" % self.proc.pid), 2)
        self.assertEqual(text.count("<***>\tLogger startup"), 2)
        self.assertEqual(text.count("[MAIN] Exiting loop"), 2)
        self.assertIn("handleWebEventI/O error writing to file", text)
        self.assertIn("[MAIN] Error opening port 65536 because the port is out of range", text)
        self.assertIn("[MAIN] /nextsong; Next Song", text)
        self.assertNotIn("SIGWINCH", text)
        self.assertTrue(text.rstrip().endswith("<***>\tLogger shutdown"), text[-300:])

    def test_large_bodies(self):
        port = free_port()
        self.write_conf(port, "pw")
        self.start()
        self.assertTrue(wait_for(lambda: request(port, "/nextsong", "admin", "pw") == OK))

        # A body beyond 4 MiB is answered 413 before the connection closes; curl sees
        # the reply whether it waits for "100 Continue" or sends the body at once.
        big = os.path.join(self.dir, "big")
        with open(big, "wb") as f:
            f.write(b"op=test&seq=1&x=" + b"a" * 4300000)
        for expect in ([], ["-H", "Expect:"]):
            with self.subTest(expect=expect):
                out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw", "-o", "-",
                                      "-w", "%{http_code}", *expect, "--data-binary", "@" + big,
                                      f"http://127.0.0.1:{port}/api"], capture_output=True, timeout=TIMEOUT)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(out.stdout.endswith(b"Payload Too Large</body></html>413"), out.stdout[-200:])

        # The memory that large bodies took goes back once they are answered.
        if sanitized(BIN):
            return
        body = "op=test&seq=1&x=" + "a" * 4000000

        def post(i, failures):
            try:
                got = api_post(port, body, "admin", "pw", source=f"127.0.7.{i % 8 + 1}", timeout=TIMEOUT)
                if not got.startswith(b"HTTP/1.1 200 OK"):
                    failures.append(got[:100])
            except OSError as e:
                failures.append(str(e))

        before = resident_kib(self.proc.pid)
        for _ in range(3):
            failures = []
            clients = [threading.Thread(target=post, args=(i, failures)) for i in range(32)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(TIMEOUT)
            self.assertEqual(failures, [])
        time.sleep(0.5)
        self.assertLess(resident_kib(self.proc.pid) - before, 32 * 1024)
        self.assertEqual(request(port, "/quit", "admin", "pw"), OK)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)

    def test_slow_peers_of_many_addresses_leave_room_for_the_operator(self):
        port = free_port()
        self.write_conf(port, "pw")
        self.start()
        self.assertTrue(wait_for(lambda: request(port, "/nextsong", "admin", "pw") == OK))
        stop = threading.Event()

        def slow(source):
            # A request head a byte at a time; a new connection whenever one is closed.
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
                        for b in b"POST /api HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"s" * 100:
                            if stop.wait(0.3):
                                break
                            s.sendall(bytes([b]))
                except OSError:
                    pass

        # Sixteen from each of eight addresses: twice the admin server's slots.
        peers = [threading.Thread(target=slow, args=(f"127.0.0.{a}",)) for a in range(2, 10) for _ in range(16)]
        for p in peers:
            p.start()
        try:
            time.sleep(1)
            for i in range(5):
                start = time.monotonic()
                reply = api_post(port, "op=getstatus&seq=1", "admin", "pw")
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:200])
                self.assertIn(b"<status>", reply)
                self.assertLess(time.monotonic() - start, 2.0, i)
        finally:
            stop.set()
            for p in peers:
                p.join(TIMEOUT)
        self.assertEqual(request(port, "/quit", "admin", "pw"), OK)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
