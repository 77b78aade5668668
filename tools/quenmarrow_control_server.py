#!/usr/bin/python3
"""Local stand-in for the Quenmarrow control server, for demos and tests.

It speaks the JSON API under /api/v1 (sign-in, server list, tunnel configuration, password
change, client version), serves package files for the update download, and lets a test
override answers, stall requests and read back what the client sent. It listens on
127.0.0.1 only and never on any other address.

Standard library only; see docs/control-server.md for the options and the control requests.
"""

import argparse
import copy
import http.server
import json
import os
import secrets
import signal
import socketserver
import ssl
import stat
import sys
import threading
import time
import urllib.parse

API_PREFIX = "/api/v1"
CONTROL_PREFIX = "/__control/"
FILES_PREFIX = "/files/"
FILE_CHUNK = 64 * 1024
MAX_BODY = 16 * 1024 * 1024
LISTEN_HOST = "127.0.0.1"

DEMO_TOKEN = "demo-token-0d5c1f7a9e3b4d61"

# Demo key material: random values generated once for this data set, never used by a real
# tunnel. They only have to look like what a real control server issues.
_DEMO_SERVERS = [
    # id, server entry, address in the tunnel, private key, peer public key, preshared key,
    # endpoint, (Jc, Jmin, Jmax, S1, S2), (H1, H2, H3, H4), bypass list
    (1,
     {"id": 1, "name": "NL-1", "city": "Амстердам", "country_code": "NL",
      "location": "Нидерланды, Амстердам", "ip": "203.0.113.10", "is_online": True},
     "10.66.0.2/32",
     "A+g0CsJHTfBGrU+sdtoXgzJt8HpDeWPQMw7iivSral8=",
     "1sNe2pbprZVgBkZvne7VxARdm0zWfn/C/F+1ABL7Ecc=",
     "RweuJwhJgUgTygW+gYJD6ZiCdepzi0GugXzjGEi4mTw=",
     "203.0.113.10:51820",
     (4, 40, 70, 126, 28),
     (1626191091, 1170258045, 1900703799, 1459201720),
     ["192.0.2.0/24", "198.51.100.0/24", "100.64.0.0/10"]),
    (2,
     {"id": 2, "name": "DE-1", "city": "Франкфурт", "country_code": "DE",
      "ip": "203.0.113.20", "is_online": True},
     "10.66.1.2/32",
     "pw8BWNobmdbUSG1gxsB8/n3y6g+7/4X98Yw8gb3IOiU=",
     "0OttBwvj194a36Sr45v0xw5Z7XIlP3V9b5j/FXeYF7Y=",
     "Eia9sqx4rLb3c2gil0q2Ed+xtJzE3yzrI/ueg53zKnE=",
     "203.0.113.20:51820",
     (5, 50, 1000, 86, 20),
     (414152069, 1289738777, 292729039, 923242017),
     ["192.0.2.0/24", "198.18.0.0/15"]),
    (3,
     {"id": 3, "name": "FI-1", "country_code": "FI", "location": "Финляндия, Хельсинки",
      "is_online": False},
     "10.66.2.2/32",
     "mo4z2soPp8eNIQAgKMrfHyVc+Y8UQ114d4QkZLNvW9U=",
     "2cuS3p7DhSWGX0zMTsQpMqcp8T3FFltVA/H2Wu5Tilw=",
     "wkKR3c2XIvaZI6zrw1lZAiFNDzxVqK0sR4qAJfRFLek=",
     "203.0.113.30:51820",
     (3, 20, 60, 112, 45),
     (158161030, 1491098599, 1928146496, 611789341),
     ["198.51.100.0/24"]),
    (4,
     {"id": 4, "name": "Резервный"},
     "10.66.3.2/32",
     "194r5LCYg/9z8Yd7p1cXQzdAztoJSKIJ6Jxb/9wmOTg=",
     "J0OkPHe5N3VI4H5+GPtBupBBrjm0bioOnYZxYpaFHbk=",
     "xtoec42xV4JCSyPX5k899FJk01TXRF3HYwF40SU8ESc=",
     "203.0.113.40:51820",
     (4, 30, 90, 20, 122),
     (1779946434, 88869882, 1118689420, 1981834081),
     ["192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "100.64.0.0/10"]),
]


def _tunnel_config(address, private_key, peer_key, preshared_key, endpoint, junk, headers):
    jc, jmin, jmax, s1, s2 = junk
    h1, h2, h3, h4 = headers
    return (
        "[Interface]\n"
        f"PrivateKey = {private_key}\n"
        f"Address = {address}\n"
        "DNS = 1.1.1.1, 1.0.0.1\n"
        f"Jc = {jc}\n"
        f"Jmin = {jmin}\n"
        f"Jmax = {jmax}\n"
        f"S1 = {s1}\n"
        f"S2 = {s2}\n"
        f"H1 = {h1}\n"
        f"H2 = {h2}\n"
        f"H3 = {h3}\n"
        f"H4 = {h4}\n"
        "\n"
        "[Peer]\n"
        f"PublicKey = {peer_key}\n"
        f"PresharedKey = {preshared_key}\n"
        "AllowedIPs = 0.0.0.0/0, ::/0\n"
        f"Endpoint = {endpoint}\n"
        "PersistentKeepalive = 25\n"
    )


def builtin_data():
    servers = []
    connect = {}
    for (sid, server, address, private_key, peer_key, psk, endpoint, junk, headers,
         bypass) in _DEMO_SERVERS:
        servers.append(dict(server))
        connect[str(sid)] = {
            "config": _tunnel_config(address, private_key, peer_key, psk, endpoint, junk,
                                     headers),
            "bypass_cidrs": list(bypass),
        }
    return {
        "users": [{"login": "demo", "password": "demo", "token": DEMO_TOKEN}],
        "servers": servers,
        "connect": connect,
        # Version 0.0.0 is never newer than a real build, so a normal client sees no update.
        "app_version": {"linux": {"version": "0.0.0", "url": ""}},
    }


class UsageError(Exception):
    pass


def load_data(path):
    data = builtin_data()
    if path is None:
        return data
    try:
        with open(path, encoding="utf-8") as f:
            given = json.load(f)
    except (OSError, ValueError) as e:
        raise UsageError(f"cannot read data file {path}: {e}")
    if not isinstance(given, dict):
        raise UsageError("data file: the top level must be a JSON object")
    unknown = set(given) - {"users", "servers", "connect", "app_version"}
    if unknown:
        raise UsageError(f"data file: unknown members {sorted(unknown)}")
    if "users" in given:
        users = given["users"]
        if not isinstance(users, list):
            raise UsageError("data file: users must be an array")
        data["users"] = []
        for u in users:
            if not (isinstance(u, dict) and isinstance(u.get("login"), str)
                    and isinstance(u.get("password"), str)):
                raise UsageError("data file: every user needs a login and a password (texts)")
            token = u.get("token")
            if token is None:
                token = secrets.token_hex(16)
            elif not isinstance(token, str) or not token:
                raise UsageError("data file: a user's token must be a non-empty text")
            data["users"].append({"login": u["login"], "password": u["password"],
                                  "token": token})
    # Servers, connect entries and the version answer are served as given, malformed ones
    # included: tests of the client's reply checks need exactly that.
    if "servers" in given:
        if not isinstance(given["servers"], list):
            raise UsageError("data file: servers must be an array")
        data["servers"] = given["servers"]
    if "connect" in given:
        if not isinstance(given["connect"], dict):
            raise UsageError("data file: connect must be an object keyed by server id")
        data["connect"] = given["connect"]
    if "app_version" in given:
        data["app_version"] = given["app_version"]
    return data


def parse_scenario(obj):
    """Checks a scenario object and returns it in normal form, or raises ValueError."""
    if not isinstance(obj, dict):
        raise ValueError("a scenario must be a JSON object")
    known = {"method", "path", "status", "body", "raw", "content_type", "headers",
             "stall_seconds", "then", "times"}
    unknown = set(obj) - known
    if unknown:
        raise ValueError(f"unknown scenario keys {sorted(unknown)}")
    sc = {}
    method = obj.get("method")
    if method is not None and not isinstance(method, str):
        raise ValueError("method must be a text")
    sc["method"] = method.upper() if method else None
    path = obj.get("path")
    if path is not None and (not isinstance(path, str) or not path.startswith("/")):
        raise ValueError("path must be a text starting with /")
    sc["path"] = path
    status = obj.get("status")
    if status is not None and not (type(status) is int and 200 <= status <= 599):
        raise ValueError("status must be an integer from 200 to 599")
    sc["status"] = status
    if "body" in obj and "raw" in obj:
        raise ValueError("give either body or raw, not both")
    if "raw" in obj and not isinstance(obj["raw"], str):
        raise ValueError("raw must be a text")
    for key in ("body", "raw"):
        if key in obj:
            sc[key] = obj[key]
    ctype = obj.get("content_type")
    if ctype is not None and not isinstance(ctype, str):
        raise ValueError("content_type must be a text")
    sc["content_type"] = ctype
    headers = obj.get("headers", {})
    if not (isinstance(headers, dict) and all(isinstance(v, str) for v in headers.values())):
        raise ValueError("headers must be an object of texts")
    sc["headers"] = headers
    stall = obj.get("stall_seconds")
    if stall is not None and not (type(stall) in (int, float) and stall >= 0):
        raise ValueError("stall_seconds must be a number >= 0")
    sc["stall_seconds"] = stall
    then = obj.get("then", "close")
    if then not in ("close", "answer"):
        raise ValueError('then must be "close" or "answer"')
    sc["then"] = then
    times = obj.get("times")
    if times is not None and not (type(times) is int and times >= 1):
        raise ValueError("times must be an integer >= 1")
    sc["times"] = times
    if status is None and stall is None:
        raise ValueError("a scenario needs a status, a stall_seconds or both")
    if status is None and ("body" in obj or "raw" in obj or ctype or headers):
        raise ValueError("body, raw, content_type and headers need a status")
    return sc


class State:
    """Everything the handlers share; one lock guards it all."""

    def __init__(self, data, scenarios):
        self.lock = threading.Lock()
        self._initial = copy.deepcopy(data)
        self.data = copy.deepcopy(data)
        self.scenarios = list(scenarios)
        self.requests = []

    def reset(self):
        with self.lock:
            self.data = copy.deepcopy(self._initial)
            self.scenarios = []
            self.requests = []

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def take_scenario(self, method, path, api_path):
        """The first scenario still in force that matches; a limited one is used up here."""
        with self.lock:
            for sc in self.scenarios:
                if sc["method"] is not None and sc["method"] != method:
                    continue
                if sc["path"] is not None and sc["path"] not in (path, api_path):
                    continue
                if sc["times"] is not None:
                    sc["times"] -= 1
                    if sc["times"] == 0:
                        self.scenarios.remove(sc)
                return dict(sc)
        return None

    def user_by_token(self, token):
        with self.lock:
            for user in self.data["users"]:
                if token and secrets.compare_digest(user["token"].encode(), token.encode()):
                    return user
        return None


class BadRequest(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quenmarrow-control-server/1"
    # An idle keep-alive connection is dropped after this long, so idle clients do not pin
    # threads for ever. It is also the limit for reading a request.
    timeout = 120

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so that a client that
        # connects and never speaks cannot hold up the accept loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(self.timeout)
            self.request.do_handshake()
        super().setup()

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.log_date_time_string(), format % args))

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # ---- plumbing ----

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            total = 0
            while True:
                line = self.rfile.readline(1024)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size")
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise BadRequest("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
            return b"".join(chunks)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            raise BadRequest("bad Content-Length")
        if n < 0 or n > MAX_BODY:
            raise BadRequest("bad Content-Length")
        body = self.rfile.read(n)
        if len(body) != n:
            raise BadRequest("body ends short of Content-Length")
        return body

    def send_bytes(self, status, data, content_type, extra_headers=None):
        # 204 and 304 replies carry no body by definition, whatever a scenario gives.
        bodiless = status in (204, 304)
        self.send_response(status)
        if content_type and not bodiless:
            self.send_header("Content-Type", content_type)
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        if not bodiless:
            self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and not bodiless:
            self.wfile.write(data)
        self.wfile.flush()

    def send_json(self, status, obj, extra_headers=None):
        data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self.send_bytes(status, data, "application/json", extra_headers)

    def headers_dict(self):
        # Names in lower case (HTTP names are case-insensitive); repeated headers are joined.
        result = {}
        for name, value in self.headers.items():
            key = name.lower()
            result[key] = f"{result[key]}, {value}" if key in result else value
        return result

    # ---- request routing ----

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        try:
            raw = self.read_body()
        except BadRequest as e:
            self.close_connection = True
            self.send_json(400, {"error": str(e)})
            return

        body = None
        json_ok = True
        if raw:
            try:
                body = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                json_ok = False

        if path.startswith(CONTROL_PREFIX):
            self.control(path, body, json_ok)
            return

        self.state.record({
            "method": self.command,
            "path": path,
            "query": split.query,
            "headers": self.headers_dict(),
            "body": body,
            "raw_body": raw.decode("utf-8", "replace"),
        })

        api_path = None
        if path == API_PREFIX or path.startswith(API_PREFIX + "/"):
            api_path = path[len(API_PREFIX):]

        sc = self.state.take_scenario(self.command, path, api_path)
        if sc is not None and self.play(sc):
            return

        if api_path is not None:
            self.api(api_path, body, json_ok)
        elif path.startswith(FILES_PREFIX) and self.server.files_dir is not None:
            self.serve_file(path[len(FILES_PREFIX):], urllib.parse.parse_qs(split.query))
        else:
            self.send_json(404, {"error": "Не найдено"})

    def play(self, sc):
        """Answers as the scenario says; False when the normal handler should answer."""
        if sc["stall_seconds"] is not None:
            # Only this connection's thread sleeps; the process never waits for it to end.
            time.sleep(sc["stall_seconds"])
            if sc["status"] is None and sc["then"] == "close":
                self.close_connection = True
                return True
            if sc["status"] is None:
                return False
        if "raw" in sc:
            data = sc["raw"].encode("utf-8")
            ctype = sc["content_type"] or "text/plain; charset=utf-8"
            self.send_bytes(sc["status"], data, ctype, sc["headers"])
        else:
            data = json.dumps(sc.get("body", {}), ensure_ascii=False).encode("utf-8")
            ctype = sc["content_type"] or "application/json"
            self.send_bytes(sc["status"], data, ctype, sc["headers"])
        return True

    # ---- the control-server API ----

    ROUTES = {
        "/auth/login": {"POST": ("login", False)},
        "/servers": {"GET": ("servers", True)},
        "/connect": {"POST": ("connect", True), "DELETE": ("disconnect", True)},
        "/me/password": {"PATCH": ("change_password", True)},
        "/app-version": {"GET": ("app_version", False)},
    }

    def api(self, api_path, body, json_ok):
        methods = self.ROUTES.get(api_path)
        if methods is None:
            self.send_json(404, {"error": "Не найдено"})
            return
        if self.command not in methods:
            self.send_json(405, {"error": "Метод не поддерживается"},
                           {"Allow": ", ".join(sorted(methods))})
            return
        name, needs_auth = methods[self.command]
        user = None
        if needs_auth:
            user = self.authorised_user()
            if user is None:
                self.send_json(401, {"error": "Unauthorized"})
                return
        if not json_ok:
            self.send_json(400, {"error": "Некорректный JSON в запросе"})
            return
        getattr(self, "api_" + name)(user, body)

    def authorised_user(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer":
            return None
        return self.state.user_by_token(token.strip())

    def api_login(self, _user, body):
        if not (isinstance(body, dict) and isinstance(body.get("login"), str)
                and isinstance(body.get("password"), str)):
            self.send_json(422, {"error": "Укажите логин и пароль"})
            return
        with self.state.lock:
            for user in self.state.data["users"]:
                if user["login"] == body["login"] and secrets.compare_digest(
                        user["password"].encode(), body["password"].encode()):
                    token = user["token"]
                    break
            else:
                token = None
        if token is None:
            self.send_json(401, {"error": "Неверный логин или пароль"})
        else:
            self.send_json(200, {"token": token})

    def api_servers(self, _user, _body):
        with self.state.lock:
            servers = copy.deepcopy(self.state.data["servers"])
        self.send_json(200, servers)

    def api_connect(self, _user, body):
        if not isinstance(body, dict):
            self.send_json(422, {"error": "Некорректный запрос"})
            return
        server_id = body.get("server_id")
        if type(server_id) is not int:
            self.send_json(422, {"error": "Некорректный идентификатор сервера"})
            return
        if body.get("platform") != "linux":
            self.send_json(422, {"error": "Неподдерживаемая платформа"})
            return
        with self.state.lock:
            known = any(isinstance(s, dict) and type(s.get("id")) is int
                        and s["id"] == server_id for s in self.state.data["servers"])
            entry = copy.deepcopy(self.state.data["connect"].get(str(server_id)))
        if not known:
            self.send_json(404, {"error": "Сервер не найден"})
        elif entry is None:
            self.send_json(503, {"error": "Сервер временно недоступен"})
        else:
            self.send_json(200, entry)

    def api_disconnect(self, _user, _body):
        self.send_json(200, {})

    def api_change_password(self, user, body):
        fields = ("current_password", "password", "password_confirmation")
        if not (isinstance(body, dict) and all(isinstance(body.get(f), str) for f in fields)):
            self.send_json(422, {"error": "Заполните все поля"})
            return
        with self.state.lock:
            if not secrets.compare_digest(user["password"].encode(),
                                          body["current_password"].encode()):
                error = "Неверный текущий пароль"
            elif body["password"] != body["password_confirmation"]:
                error = "Пароли не совпадают"
            elif not body["password"]:
                error = "Новый пароль не может быть пустым"
            else:
                user["password"] = body["password"]
                error = None
        if error:
            self.send_json(422, {"error": error})
        else:
            self.send_json(200, {})

    def api_app_version(self, _user, _body):
        with self.state.lock:
            answer = copy.deepcopy(self.state.data["app_version"])
        self.send_json(200, answer)

    # ---- package files ----

    def serve_file(self, quoted_name, query):
        if self.command not in ("GET", "HEAD"):
            self.send_json(405, {"error": "Метод не поддерживается"}, {"Allow": "GET, HEAD"})
            return
        name = urllib.parse.unquote(quoted_name)
        # Only a plain name of a regular file directly inside the directory: no separators,
        # no dot names, no links (and no FIFO that would block the open).
        if (not name or "/" in name or "\\" in name or "\0" in name
                or name in (".", "..")):
            self.send_json(404, {"error": "Файл не найден"})
            return
        try:
            fd = os.open(os.path.join(self.server.files_dir, name),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError:
            self.send_json(404, {"error": "Файл не найден"})
            return
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            os.close(fd)
            self.send_json(404, {"error": "Файл не найден"})
            return
        with os.fdopen(fd, "rb") as f:
            try:
                slow_ms = max(0, int(query.get("slow", ["0"])[0]))
            except ValueError:
                slow_ms = 0
            no_length = query.get("nolength", ["0"])[0] not in ("0", "")
            chunked = query.get("chunked", ["0"])[0] not in ("0", "")
            self.send_file_body(f, st.st_size, no_length, chunked, slow_ms)

    def send_file_body(self, f, size, no_length, chunked, slow_ms):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif no_length:
            # No length and no chunking: the body ends when the connection closes.
            self.close_connection = True
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        first = True
        while True:
            if not first and slow_ms:
                time.sleep(slow_ms / 1000)
            first = False
            data = f.read(FILE_CHUNK)
            if not data:
                break
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)
            self.wfile.flush()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    # ---- control requests of the tests ----

    def control(self, path, body, json_ok):
        if path == "/__control/scenario" and self.command == "POST":
            if not json_ok:
                self.send_json(400, {"error": "invalid JSON"})
                return
            try:
                sc = parse_scenario(body)
            except ValueError as e:
                self.send_json(400, {"error": str(e)})
                return
            with self.state.lock:
                self.state.scenarios.append(sc)
            self.send_json(200, {})
        elif path == "/__control/reset" and self.command == "POST":
            self.state.reset()
            self.send_json(200, {})
        elif path == "/__control/requests" and self.command == "GET":
            with self.state.lock:
                entries = copy.deepcopy(self.state.requests)
            self.send_json(200, entries)
        else:
            self.send_json(404, {"error": "unknown control request"})


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, state, files_dir, tls_context, verbose):
        self.state = state
        self.files_dir = files_dir
        self.verbose = verbose
        super().__init__((LISTEN_HOST, port), Handler, bind_and_activate=False)
        try:
            self.server_bind()
            self.server_activate()
        except BaseException:
            self.server_close()
            raise
        if tls_context is not None:
            self.socket = tls_context.wrap_socket(self.socket, server_side=True,
                                                  do_handshake_on_connect=False)

    def server_bind(self):
        # HTTPServer.server_bind would look up the host name; 127.0.0.1 is all there is.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # Clients that go away (time-out and cancel tests do it on purpose) are normal.
        if isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="quenmarrow_control_server",
        description="Local control server for demos and tests (127.0.0.1 only).")
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 (0, the default: any free port)")
    parser.add_argument("--data", metavar="FILE", help="JSON data set replacing the built-in one")
    parser.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate")
    parser.add_argument("--tls-key", metavar="FILE", help="private key of --tls-cert")
    parser.add_argument("--files", metavar="DIR", help="serve the files of DIR at /files/<name>")
    parser.add_argument("--scenario", metavar="JSON", action="append", default=[],
                        help="a scenario as POST /__control/scenario takes it (repeatable)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="exit when standard input is closed")
    parser.add_argument("--verbose", action="store_true", help="log each request to stderr")
    args = parser.parse_args(argv)

    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    if args.files is not None and not os.path.isdir(args.files):
        parser.error(f"--files: {args.files} is not a directory")
    try:
        data = load_data(args.data)
        scenarios = [parse_scenario(json.loads(s)) for s in args.scenario]
    except UsageError as e:
        parser.error(str(e))
    except ValueError as e:
        parser.error(f"--scenario: {e}")

    tls_context = None
    if args.tls_cert is not None:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        try:
            tls_context.load_cert_chain(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as e:
            parser.error(f"cannot load the TLS certificate or key: {e}")

    state = State(data, scenarios)
    try:
        server = ControlServer(args.port, state,
                               os.path.abspath(args.files) if args.files else None,
                               tls_context, args.verbose)
    except OSError as e:
        print(f"quenmarrow_control_server: cannot listen on {LISTEN_HOST}:{args.port}: {e}",
              file=sys.stderr)
        return 1

    # Every reason to stop writes one byte to this pipe, which the main thread waits on. A
    # signal handler must not take locks (the main thread may hold the same one), and a
    # write to a pipe takes none.
    wake_r, wake_w = os.pipe()
    signal.signal(signal.SIGTERM, lambda *_: os.write(wake_w, b"t"))
    signal.signal(signal.SIGINT, lambda *_: os.write(wake_w, b"i"))
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read1(4096):
                    pass
            except (OSError, ValueError):
                pass
            os.write(wake_w, b"e")
        threading.Thread(target=watch_stdin, daemon=True).start()

    threading.Thread(target=server.serve_forever, daemon=True).start()
    scheme = "https" if tls_context else "http"
    print(f"listening on {scheme}://{LISTEN_HOST}:{server.server_port}{API_PREFIX}", flush=True)

    os.read(wake_r, 1)
    # Connection threads may be in the middle of a stall or a read; the process does not wait
    # for them, and the kernel closes their connections.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
