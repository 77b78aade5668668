"""Tests of the local control server, run as a real child process on 127.0.0.1.

QM_CONTROL_SERVER names the program to test (the build copies it there); without it the
source beside this file is run.
"""

import base64
import http.client
import ipaddress
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.environ.get("QM_CONTROL_SERVER") or os.path.join(HERE, "quenmarrow_control_server.py")
DEMO_TOKEN = "demo-token-0d5c1f7a9e3b4d61"
IO_LIMIT = 10  # seconds; only a bound against hanging, never a measured time


class Reply:
    def __init__(self, status, headers, raw):
        self.status = status
        self.headers = headers
        self.raw = raw

    @property
    def json(self):
        return json.loads(self.raw.decode("utf-8"))


class RunningServer:
    """The server as a child process; ends with the test even if the test fails."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [SERVER, "--port", "0", "--exit-on-stdin-eof", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], IO_LIMIT)
        if not ready:
            self.stop()
            raise AssertionError("the server printed nothing")
        self.first_line = self.proc.stdout.readline().decode().rstrip("\n")
        url = urllib.parse.urlsplit(self.first_line.removeprefix("listening on "))
        self.scheme, self.port = url.scheme, url.port
        self.tls_context = None

    def connection(self):
        if self.scheme == "https":
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=IO_LIMIT,
                                               context=self.tls_context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=IO_LIMIT)

    def request(self, method, path, body=None, token=None, headers=None, raw=None):
        hdrs = {"Accept": "application/json"}
        if token is not None:
            hdrs["Authorization"] = "Bearer " + token
        if body is not None:
            raw = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        hdrs.update(headers or {})
        conn = self.connection()
        try:
            full = path if path.startswith(("/__control/", "/files/")) else "/api/v1" + path
            conn.request(method, full, body=raw, headers=hdrs)
            resp = conn.getresponse()
            return Reply(resp.status, resp.headers, resp.read())
        finally:
            conn.close()

    def control(self, what, body=None):
        reply = self.request("GET" if what == "requests" else "POST", "/__control/" + what,
                             body=body)
        return reply

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(IO_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()


class ServerTestCase(unittest.TestCase):
    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = RunningServer(*cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.assertEqual(self.server.control("reset").status, 200)

    def wait_for_logged(self, method, path):
        deadline = time.monotonic() + IO_LIMIT
        while time.monotonic() < deadline:
            if any(e["method"] == method and e["path"] == path
                   for e in self.server.control("requests").json):
                return
            time.sleep(0.05)
        self.fail(f"{method} {path} never reached the server")


class ApiTest(ServerTestCase):
    def test_first_line_names_the_loopback_api_address(self):
        self.assertEqual(self.server.first_line,
                         f"listening on http://127.0.0.1:{self.server.port}/api/v1")

    def test_login(self):
        cases = [
            ({"login": "demo", "password": "demo"}, 200, {"token": DEMO_TOKEN}),
            ({"login": "demo", "password": "wrong"}, 401, {"error": "Неверный логин или пароль"}),
            ({"login": "Demo", "password": "demo"}, 401, {"error": "Неверный логин или пароль"}),
            ({"login": "demo"}, 422, None),
            ({"login": "demo", "password": 1}, 422, None),
        ]
        for body, status, expected in cases:
            with self.subTest(body=body):
                reply = self.server.request("POST", "/auth/login", body)
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.headers["Content-Type"], "application/json")
                if expected is not None:
                    self.assertEqual(reply.json, expected)
                else:
                    self.assertIsInstance(reply.json["error"], str)
        reply = self.server.request("POST", "/auth/login", raw=b"{not json",
                                    headers={"Content-Type": "application/json"})
        self.assertEqual(reply.status, 400)

    def test_token_required_except_for_login_and_version(self):
        guarded = [("GET", "/servers", None), ("POST", "/connect", {"server_id": 1,
                                                                    "platform": "linux"}),
                   ("DELETE", "/connect", None),
                   ("PATCH", "/me/password", {"current_password": "demo", "password": "x",
                                              "password_confirmation": "x"})]
        credentials = [{}, {"Authorization": "Bearer nope"},
                       {"Authorization": "Basic ZGVtbzpkZW1v"},
                       {"Authorization": DEMO_TOKEN}, {"Authorization": "Bearer "}]
        for method, path, body in guarded:
            for headers in credentials:
                with self.subTest(method=method, path=path, headers=headers):
                    reply = self.server.request(method, path, body, headers=headers)
                    self.assertEqual((reply.status, reply.json),
                                     (401, {"error": "Unauthorized"}))
            with self.subTest(method=method, path=path, token="demo"):
                self.assertEqual(self.server.request(method, path, body, DEMO_TOKEN).status,
                                 200)
        # Only the authorised change (to "x") took effect.
        self.assertEqual(self.server.request("POST", "/auth/login",
                                             {"login": "demo", "password": "x"}).status, 200)
        reply = self.server.request("GET", "/app-version")
        self.assertEqual((reply.status, reply.json),
                         (200, {"linux": {"version": "0.0.0", "url": ""}}))

    def test_server_list_varies_optional_keys(self):
        reply = self.server.request("GET", "/servers", token=DEMO_TOKEN)
        self.assertEqual(reply.status, 200)
        servers = reply.json
        self.assertGreaterEqual(len(servers), 3)
        self.assertTrue(all(type(s["id"]) is int and isinstance(s["name"], str)
                            for s in servers))
        self.assertEqual(len({s["id"] for s in servers}), len(servers))
        key_sets = [set(s) for s in servers]
        self.assertIn({"id", "name"}, key_sets)
        self.assertGreater(len({frozenset(k) for k in key_sets}), 2)

    def test_connect_issues_a_tunnel_configuration_for_every_listed_server(self):
        interface_keys = {"PrivateKey", "Address", "DNS", "Jc", "Jmin", "Jmax", "S1", "S2",
                          "H1", "H2", "H3", "H4"}
        peer_keys = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint",
                     "PersistentKeepalive"}
        servers = self.server.request("GET", "/servers", token=DEMO_TOKEN).json
        for server in servers:
            with self.subTest(server=server["id"]):
                reply = self.server.request("POST", "/connect",
                                            {"server_id": server["id"], "platform": "linux"},
                                            DEMO_TOKEN)
                self.assertEqual(reply.status, 200)
                sections = {}
                current = None
                for line in reply.json["config"].splitlines():
                    if line.startswith("["):
                        current = sections.setdefault(line, {})
                    elif line.strip():
                        key, _, value = line.partition(" = ")
                        current[key] = value
                self.assertEqual(set(sections), {"[Interface]", "[Peer]"})
                self.assertEqual(set(sections["[Interface]"]), interface_keys)
                self.assertEqual(set(sections["[Peer]"]), peer_keys)
                for section, key in (("[Interface]", "PrivateKey"), ("[Peer]", "PublicKey"),
                                     ("[Peer]", "PresharedKey")):
                    key_bytes = base64.b64decode(sections[section][key], validate=True)
                    self.assertEqual(len(key_bytes), 32)
                bypass = reply.json["bypass_cidrs"]
                self.assertTrue(bypass)
                for cidr in bypass:
                    ipaddress.IPv4Network(cidr)

    def test_connect_refusals(self):
        cases = [
            ({"server_id": 999, "platform": "linux"}, 404),
            ({"server_id": "1", "platform": "linux"}, 422),
            ({"server_id": 1.5, "platform": "linux"}, 422),
            ({"server_id": True, "platform": "linux"}, 422),
            ({"server_id": None, "platform": "linux"}, 422),
            ({"platform": "linux"}, 422),
            ({"server_id": 1, "platform": "windows"}, 422),
            ({"server_id": 1}, 422),
        ]
        for body, status in cases:
            with self.subTest(body=body):
                reply = self.server.request("POST", "/connect", body, DEMO_TOKEN)
                self.assertEqual(reply.status, status)
                self.assertIsInstance(reply.json["error"], str)
                self.assertTrue(reply.json["error"])

    def test_password_change(self):
        def change(current, new, repeat):
            return self.server.request("PATCH", "/me/password",
                                       {"current_password": current, "password": new,
                                        "password_confirmation": repeat}, DEMO_TOKEN)

        def login(password):
            return self.server.request("POST", "/auth/login",
                                       {"login": "demo", "password": password}).status

        for current, new, repeat in [("wrong", "n1", "n1"), ("demo", "n1", "n2"),
                                     ("demo", "", "")]:
            with self.subTest(current=current, new=new, repeat=repeat):
                reply = change(current, new, repeat)
                self.assertEqual(reply.status, 422)
                self.assertIsInstance(reply.json["error"], str)
                self.assertEqual(login("demo"), 200)
        self.assertEqual(change("demo", "n1", "n1").status, 200)
        self.assertEqual((login("n1"), login("demo")), (200, 401))
        # The token stays valid across the change; a reset brings the old password back.
        self.assertEqual(self.server.request("GET", "/servers", token=DEMO_TOKEN).status, 200)
        self.server.control("reset")
        self.assertEqual((login("n1"), login("demo")), (401, 200))

    def test_request_log_keeps_headers_and_bodies_but_not_control_requests(self):
        self.server.request("POST", "/connect", {"server_id": 2, "platform": "linux"},
                            DEMO_TOKEN)
        self.server.request("DELETE", "/connect", token=DEMO_TOKEN)
        log = self.server.control("requests").json
        self.assertEqual([(e["method"], e["path"]) for e in log],
                         [("POST", "/api/v1/connect"), ("DELETE", "/api/v1/connect")])
        self.assertEqual(log[0]["headers"]["authorization"], "Bearer " + DEMO_TOKEN)
        self.assertEqual(log[0]["headers"]["content-type"], "application/json")
        self.assertEqual(log[0]["body"], {"server_id": 2, "platform": "linux"})
        self.assertEqual(log[0]["raw_body"], '{"server_id": 2, "platform": "linux"}')
        self.assertIsNone(log[1]["body"])

    def test_scenario_answers_the_next_matching_requests_only(self):
        refusal = {"error": "Подписка истекла"}
        self.assertEqual(self.server.control("scenario", {
            "method": "POST", "path": "/connect", "status": 403, "body": refusal,
            "times": 2}).status, 200)
        # Neither another method on the path nor another path uses the scenario up.
        self.assertEqual(self.server.request("DELETE", "/connect", token=DEMO_TOKEN).status,
                         200)
        self.assertEqual(self.server.request("GET", "/servers", token=DEMO_TOKEN).status, 200)
        body = {"server_id": 1, "platform": "linux"}
        for _ in range(2):
            reply = self.server.request("POST", "/connect", body, DEMO_TOKEN)
            self.assertEqual((reply.status, reply.json), (403, refusal))
        self.assertEqual(self.server.request("POST", "/connect", body, DEMO_TOKEN).status, 200)

    def test_scenarios_apply_in_the_order_given_and_reset_clears_them(self):
        self.server.control("scenario", {"path": "/servers", "status": 500, "times": 1})
        self.server.control("scenario", {"path": "/servers", "status": 502,
                                         "raw": "<html>Bad Gateway</html>",
                                         "headers": {"X-Test": "1"}})
        reply = self.server.request("GET", "/servers", token=DEMO_TOKEN)
        self.assertEqual((reply.status, reply.json), (500, {}))
        for _ in range(2):
            reply = self.server.request("GET", "/servers", token=DEMO_TOKEN)
            self.assertEqual((reply.status, reply.raw), (502, b"<html>Bad Gateway</html>"))
            self.assertTrue(reply.headers["Content-Type"].startswith("text/plain"))
            self.assertEqual(reply.headers["X-Test"], "1")
        self.server.control("reset")
        self.assertEqual(self.server.request("GET", "/servers", token=DEMO_TOKEN).status, 200)

    def test_a_bodiless_status_keeps_the_connection_usable(self):
        self.server.control("scenario", {"method": "DELETE", "path": "/connect",
                                         "status": 204, "body": {"ignored": True}})
        # Two requests in one go on a raw socket: a body after the 204 would show up between
        # the two replies (http.client's buffering can hide it).
        with socket.create_connection(("127.0.0.1", self.server.port), IO_LIMIT) as conn:
            conn.sendall(b"DELETE /api/v1/connect HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /api/v1/app-version HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            while b'"0.0.0"' not in received:
                chunk = conn.recv(65536)
                self.assertTrue(chunk, received)
                received += chunk
        first, rest = received.split(b"\r\n\r\n", 1)
        self.assertTrue(first.startswith(b"HTTP/1.1 204 "), received)
        self.assertNotIn(b"content-length", first.lower())
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), received)

    def test_malformed_scenarios_are_refused(self):
        for scenario in [{"path": "/connect"}, {"status": "403"}, {"status": 403, "times": 0},
                         {"status": 101},
                         {"status": 403, "body": {}, "raw": "x"}, {"status": 403, "colour": 1},
                         {"stall_seconds": -1}, {"stall_seconds": 1, "then": "later"}, []]:
            with self.subTest(scenario=scenario):
                self.assertEqual(self.server.control("scenario", scenario).status, 400)
        self.assertEqual(self.server.request("GET", "/servers", token=DEMO_TOKEN).status, 200)

    def test_a_stalled_request_does_not_hold_up_others(self):
        self.server.control("scenario", {"path": "/servers", "stall_seconds": 60})
        stalled = socket.create_connection(("127.0.0.1", self.server.port), IO_LIMIT)
        try:
            stalled.sendall(b"GET /api/v1/servers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.wait_for_logged("GET", "/api/v1/servers")
            reply = self.server.request("GET", "/app-version")
            self.assertEqual(reply.status, 200)
            stalled.settimeout(0.2)
            with self.assertRaises(socket.timeout):
                stalled.recv(1)
        finally:
            stalled.close()

    def test_what_follows_a_stall(self):
        self.server.control("scenario", {"path": "/servers", "stall_seconds": 0.1, "times": 1})
        with self.assertRaises(http.client.RemoteDisconnected):
            self.server.request("GET", "/servers", token=DEMO_TOKEN)
        self.server.control("scenario", {"path": "/servers", "stall_seconds": 0.1,
                                         "status": 504, "body": {"error": "late"},
                                         "times": 1})
        reply = self.server.request("GET", "/servers", token=DEMO_TOKEN)
        self.assertEqual((reply.status, reply.json), (504, {"error": "late"}))
        self.server.control("scenario", {"path": "/servers", "stall_seconds": 0.1,
                                         "then": "answer", "times": 1})
        reply = self.server.request("GET", "/servers", token=DEMO_TOKEN)
        self.assertEqual(reply.status, 200)
        self.assertIsInstance(reply.json, list)

    def test_unknown_paths_and_methods(self):
        self.assertEqual(self.server.request("GET", "/nothing", token=DEMO_TOKEN).status, 404)
        reply = self.server.request("GET", "/connect", token=DEMO_TOKEN)
        self.assertEqual(reply.status, 405)
        self.assertEqual(reply.headers["Allow"], "DELETE, POST")
        self.assertEqual(self.server.request("GET", "/files/x").status, 404)


class FilesTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.files = os.path.join(cls.root, "files")
        os.mkdir(cls.files)
        os.mkdir(os.path.join(cls.files, "sub"))
        cls.content = os.urandom(200 * 1024 + 17)  # several chunks and a short last one
        with open(os.path.join(cls.files, "app.deb"), "wb") as f:
            f.write(cls.content)
        with open(os.path.join(cls.files, "sub", "inner.deb"), "wb") as f:
            f.write(b"inner")
        with open(os.path.join(cls.root, "secret"), "wb") as f:
            f.write(b"secret")
        os.symlink(os.path.join(cls.root, "secret"), os.path.join(cls.files, "link.deb"))
        cls.server_args = ("--files", cls.files)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.root)

    def test_ways_of_sending_a_file(self):
        cases = [("", str(len(self.content)), None),
                 ("?nolength=1", None, None),
                 ("?chunked=1", None, "chunked"),
                 ("?slow=5", str(len(self.content)), None),
                 ("?nolength=1&slow=5", None, None)]
        for query, length, encoding in cases:
            with self.subTest(query=query):
                reply = self.server.request("GET", "/files/app.deb" + query)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers["Content-Length"], length)
                self.assertEqual(reply.headers["Transfer-Encoding"], encoding)
                self.assertEqual(reply.raw, self.content)
        self.assertEqual(self.server.control("requests").json[0]["query"], "")

    def test_only_plain_names_of_regular_files_inside_the_directory(self):
        for name in ["../secret", "..%2Fsecret", "%2E%2E%2Fsecret", "sub/inner.deb",
                     "sub%2Finner.deb", "sub", "link.deb", "missing.deb", "", "."]:
            with self.subTest(name=name):
                reply = self.server.request("GET", "/files/" + name)
                self.assertEqual(reply.status, 404)
                self.assertNotIn(b"secret", reply.raw)

    def test_a_scenario_can_fail_a_download(self):
        self.server.control("scenario", {"path": "/files/app.deb", "status": 404, "times": 1})
        self.assertEqual(self.server.request("GET", "/files/app.deb").status, 404)
        self.assertEqual(self.server.request("GET", "/files/app.deb").status, 200)


class DataFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def start(self, data, *extra):
        path = os.path.join(self.dir, "data.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(data if isinstance(data, str) else json.dumps(data))
        server = RunningServer("--data", path, *extra)
        self.addCleanup(server.stop)
        return server

    def test_given_members_replace_the_built_in_ones(self):
        servers = [{"id": 7, "name": "Свой"}, {"id": "8", "name": "malformed on purpose"}]
        entry = {"config": "[Interface]\n", "bypass_cidrs": {"not": "a list"}}
        server = self.start({
            "users": [{"login": "alice", "password": "pw1", "token": "tok-a"},
                      {"login": "bob", "password": "pw2"}],
            "servers": servers,
            "connect": {"7": entry},
        })
        login = lambda name, pw: server.request("POST", "/auth/login",
                                                {"login": name, "password": pw})
        self.assertEqual(login("demo", "demo").status, 401)
        self.assertEqual(login("alice", "pw1").json, {"token": "tok-a"})
        bob_token = login("bob", "pw2").json["token"]
        self.assertTrue(bob_token)
        self.assertNotEqual(bob_token, "tok-a")
        for token in ("tok-a", bob_token):
            self.assertEqual(server.request("GET", "/servers", token=token).json, servers)
        self.assertEqual(server.request("GET", "/servers", token=DEMO_TOKEN).status, 401)
        reply = server.request("POST", "/connect", {"server_id": 7, "platform": "linux"},
                               "tok-a")
        self.assertEqual((reply.status, reply.json), (200, entry))
        reply = server.request("POST", "/connect", {"server_id": 1, "platform": "linux"},
                               "tok-a")
        self.assertEqual(reply.status, 404)
        self.assertEqual(server.request("GET", "/app-version").json,
                         {"linux": {"version": "0.0.0", "url": ""}})

    def test_left_out_members_keep_the_built_in_ones(self):
        version = {"linux": {"version": "9.9.9", "deb": "https://127.0.0.1/files/app.deb"}}
        server = self.start({"app_version": version, "servers": [{"id": 2, "name": "only"}]})
        self.assertEqual(server.request("GET", "/app-version").json, version)
        # The built-in configuration of server 2 is still issued; server 1 is no longer listed.
        reply = server.request("POST", "/connect", {"server_id": 2, "platform": "linux"},
                               DEMO_TOKEN)
        self.assertEqual(reply.status, 200)
        self.assertIn("[Peer]", reply.json["config"])
        self.assertEqual(server.request("POST", "/connect", {"server_id": 1,
                                                             "platform": "linux"},
                                        DEMO_TOKEN).status, 404)

    def test_a_listed_server_without_a_configuration_is_unavailable(self):
        server = self.start({"servers": [{"id": 5, "name": "new"}]})
        reply = server.request("POST", "/connect", {"server_id": 5, "platform": "linux"},
                               DEMO_TOKEN)
        self.assertEqual(reply.status, 503)
        self.assertIsInstance(reply.json["error"], str)

    def test_unusable_data_files_stop_the_start(self):
        for data in ["{not json", "[]", {"users": {}}, {"users": [{"login": "x"}]},
                     {"servers": {}}, {"unknown": 1}]:
            with self.subTest(data=data):
                path = os.path.join(self.dir, "bad.json")
                with open(path, "w") as f:
                    f.write(data if isinstance(data, str) else json.dumps(data))
                result = subprocess.run([SERVER, "--port", "0", "--data", path],
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=IO_LIMIT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"data file", result.stderr)


class ProcessTest(unittest.TestCase):
    def start(self, *args):
        server = RunningServer(*args)
        self.addCleanup(server.stop)
        return server

    def test_ends_on_signals_and_on_stdin_eof_even_with_a_stalled_request(self):
        for how in ("SIGTERM", "SIGINT", "stdin"):
            with self.subTest(how=how):
                server = self.start("--scenario", '{"path": "/servers", "stall_seconds": 600}')
                stalled = socket.create_connection(("127.0.0.1", server.port), IO_LIMIT)
                self.addCleanup(stalled.close)
                stalled.sendall(b"GET /api/v1/servers HTTP/1.1\r\nHost: x\r\n\r\n")
                deadline = time.monotonic() + IO_LIMIT
                while not server.control("requests").json:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                if how == "stdin":
                    server.proc.stdin.close()
                else:
                    server.proc.send_signal(getattr(signal, how))
                self.assertEqual(server.proc.wait(IO_LIMIT), 0)
                self.assertEqual(stalled.recv(1), b"")

    def test_listens_on_127_0_0_1_only(self):
        server = self.start()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", server.port), IO_LIMIT).close()
        socket.create_connection(("127.0.0.1", server.port), IO_LIMIT).close()

    def test_fixed_port(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        proc = subprocess.Popen([SERVER, "--port", str(port), "--exit-on-stdin-eof"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline().decode(),
                             f"listening on http://127.0.0.1:{port}/api/v1\n")
        finally:
            proc.stdin.close()
            proc.wait(IO_LIMIT)
            proc.stdout.close()

    def test_scenarios_from_the_command_line(self):
        server = self.start("--scenario",
                            '{"method": "GET", "path": "/app-version", "status": 500, '
                            '"times": 1}')
        self.assertEqual(server.request("GET", "/app-version").status, 500)
        self.assertEqual(server.request("GET", "/app-version").status, 200)


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cls.key,
                        "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_https_with_a_client_that_never_handshakes_connected(self):
        server = RunningServer("--tls-cert", self.cert, "--tls-key", self.key)
        self.addCleanup(server.stop)
        self.assertEqual(server.first_line,
                         f"listening on https://127.0.0.1:{server.port}/api/v1")
        server.tls_context = ssl.create_default_context(cafile=self.cert)
        silent = socket.create_connection(("127.0.0.1", server.port), IO_LIMIT)
        self.addCleanup(silent.close)
        reply = server.request("POST", "/auth/login", {"login": "demo", "password": "demo"})
        self.assertEqual((reply.status, reply.json), (200, {"token": DEMO_TOKEN}))
        with self.assertRaises(ssl.SSLError):
            plain = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=IO_LIMIT,
                                                context=ssl.create_default_context())
            plain.request("GET", "/api/v1/app-version")


if __name__ == "__main__":
    unittest.main()
