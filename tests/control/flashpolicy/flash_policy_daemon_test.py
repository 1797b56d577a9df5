"""Black-box table of the Flash policy listener against the wavehub binary: policy
requests by a loopback client, the bytes that come back compared with the file, the
error line of every refusal, and the listener's port and debug options changed at run
time through the admin API. Every wait is bounded."""

import base64
import functools
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
import ports  # noqa: E402
import blackbox  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
TIMEOUT = 15
USER, PASSWORD = "admin", "pw"
REQUEST = b"<policy-file-request/>\0"
TAG = "[FLASHPOLICYSERVER] "


free_port = ports.free_ports
wait_for = functools.partial(blackbox.wait_for, timeout=TIMEOUT)


def ask(port, data, rcvbuf=None, pause=0.0):
    """Sends data, then reads until the listener closes; (bytes received, closed)."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(TIMEOUT)
    got = b""
    try:
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(data)
        except OSError:
            pass  # closed by the listener before all was sent
        while True:
            piece = s.recv(4096)
            if not piece:
                return got, True
            got += piece
            if pause:
                time.sleep(pause)
    except (ConnectionResetError, BrokenPipeError):
        return got, True
    except socket.timeout:
        return got, False
    finally:
        s.close()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class FlashPolicyDaemon(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_flash_")
        self.dir = self.tmp.name
        self.conf = os.path.join(self.dir, "w.conf")
        self.log = os.path.join(self.dir, "w.log")
        self.policy = os.path.join(self.dir, "policy.xml")
        self.admin = free_port()
        with open(self.conf, "w") as f:
            f.write(f"adminport={self.admin}\nadminuser={USER}\nadminpassword={PASSWORD}\nlog=1\n"
                    f"logfile={self.log}\nscreenlog=0\nflashpolicyserverport=0\nflashpolicyfile={self.policy}\n"
                    f"calendarfile={self.dir}/calendar.xml\n")
        self.proc = blackbox.start(BIN, self.conf, self.dir)

    def tearDown(self):
        blackbox.stop(self.proc, TIMEOUT)
        self.tmp.cleanup()

    def api(self, body):
        auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        return blackbox.exchange(self.admin, f"POST /api HTTP/1.1\r\nHost: t\r\nAuthorization: Basic {auth}\r\n"
                                             f"Content-Type: application/x-www-form-urlencoded\r\n"
                                             f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}".encode())

    def set_option(self, name, value):
        reply = self.api(f"op=setoptions&seq=1&{name}={value}")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply)
        self.assertNotIn(b"<error>", reply)

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def expect_refused(self, port, data, error):
        before = self.log_text().count(TAG + error)
        got, closed = ask(port, data)
        self.assertEqual(got, b"")
        self.assertTrue(closed)
        self.assertTrue(wait_for(lambda: self.log_text().count(TAG + error) == before + 1), error)

    def expect_served(self, port, data, **kw):
        with open(self.policy, "rb") as f:
            want = f.read()
        got, closed = ask(port, data, **kw)
        self.assertTrue(closed, "the connection stayed open after the reply")
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want)

    def test_policy_listener(self):
        self.assertTrue(wait_for(lambda: self.api("op=test&seq=1").startswith(b"HTTP/1.1 200 OK")))
        # Port 0: no listener and no line about it.
        text = self.log_text()
        self.assertNotIn("Flash policy", text)
        self.assertNotIn("[MICROSERVER]", text)

        port = free_port()
        self.set_option("flashpolicyserverport", port)
        self.assertTrue(wait_for(lambda: "[MAIN] Flash policy server receiver thread starting" in self.log_text()))
        self.assertIn("[MAIN] Flash policy server restart", self.log_text())
        self.assertTrue(wait_for(lambda: listening(port)))

        # A missing or empty file fails each request; once written it is served.
        self.expect_refused(port, REQUEST, "Flash policy file is missing")
        open(self.policy, "wb").close()
        self.expect_refused(port, REQUEST, "Flash policy file is missing")
        with open(self.policy, "wb") as f:
            f.write(b'<?xml version="1.0"?>\n<cross-domain-policy>\n<allow-access-from domain="*" '
                    b'to-ports="*"/>\n</cross-domain-policy>\n\0')
        self.expect_served(port, REQUEST)

        rows = [
            # request bytes, error line ("" when served)
            (b"<policy-file-request/>\r\n\0", ""),
            (b" " + REQUEST, "Unknown request  <policy-file-request/>"),
            (b"a" * 1024 + b"\0", "Unknown request " + "a" * 512),
            (b"a" * 1025, "Request length has been exceeded"),
            (b"\x01" * 5000, "Request length has been exceeded"),
        ]
        for data, error in rows:
            with self.subTest(request=data[:40]):
                if error:
                    self.expect_refused(port, data, error)
                else:
                    self.expect_served(port, data)

        # A client with a small receive buffer that reads slowly gets a large policy whole.
        with open(self.policy, "wb") as f:
            f.write(b"<cross-domain-policy>\n" + b'<allow-access-from domain="*.example.org" to-ports="*"/>\n' * 1000 +
                    b"</cross-domain-policy>\n")
        self.expect_served(port, REQUEST, rcvbuf=4096, pause=0.002)

        # The option names only policy documents: the configuration file (or any other
        # file that is no policy) is refused, the old policy stays and is what both the
        # listener and the admin server serve.
        for other in (self.conf, os.path.join(self.dir, "absent.xml"), self.dir):
            with self.subTest(flashpolicyfile=other):
                reply = self.api(f"op=setoptions&seq=1&flashpolicyfile={other}")
                self.assertIn(b"<error>The option flashpolicyfile was refused: Flash policy file is ", reply)
                self.expect_served(port, REQUEST)
        with open(self.policy, "rb") as f:
            policy = f.read()
        served = blackbox.exchange(self.admin, b"GET /crossdomain.xml HTTP/1.0\r\n\r\n")
        self.assertTrue(served.endswith(b"\r\n\r\n" + policy), served[:200])
        # A policy file that is replaced by something else is no longer served anywhere.
        with open(self.policy, "wb") as f:
            f.write(open(self.conf, "rb").read())
        self.expect_refused(port, REQUEST, "Flash policy file is not a policy document (")
        served = blackbox.exchange(self.admin, b"GET /crossdomain.xml HTTP/1.0\r\n\r\n")
        self.assertTrue(served.startswith(b"HTTP/1.0 404 Resource Not Found\r\n"), served[:200])
        self.assertNotIn(b"adminpassword", served)
        with open(self.policy, "wb") as f:
            f.write(policy)

        # The debug option shows the states of one connection.
        self.set_option("flashpolicyserverdebug", 1)
        self.expect_served(port, REQUEST)
        for state in ("EMPTY", "NEEDREQ", "CHECKREQ", "SENDREPLY", "KILL"):
            self.assertTrue(wait_for(lambda: TAG + "State " + state in self.log_text()), state)

        # Another port: the listener moves.
        second = free_port()
        self.set_option("flashpolicyserverport", second)
        self.assertTrue(wait_for(lambda: self.log_text().count("[MAIN] Flash policy server restart") == 2))
        self.assertTrue(wait_for(lambda: listening(second)))
        self.assertFalse(listening(port))
        self.expect_served(second, REQUEST)

        self.assertTrue(self.api("op=quit&seq=2").startswith(b"HTTP/1.1 200 OK"))
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
