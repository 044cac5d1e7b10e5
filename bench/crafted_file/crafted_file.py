#!/usr/bin/env python3
"""What crafted project files cost a running service (python3 standard library only).

  bench/crafted_file/crafted_file.py BINARY [local] [cloud] [real]

Starts BINARY (a built `tolvane`) and meets it with small crafted files, printing figures:

- local: dbOpen of a file whose tbl_chat is a view yielding one 200 MB text, then
  chatMessageQueryList (peak resident memory of the service); GET exports of a file whose tbl_chat
  never ends and of one whose rows cost megabytes of work each, by a client that gives up after
  2 s (CPU the service spends in the 3 s after it left); GET exports of a missing file and of a
  database of another program (was a file made or changed?).
- cloud (needs PGHOST, PGPORT, PGUSER of a PostgreSQL server, psql and openssl): the same files
  uploaded, the slow ones by clients that give up after 3 s; then the CPU after they left, and the
  registry rows, project databases, "idle in transaction" sessions and temporary files left.
- real (needs what cloud needs; not run unless named): a real project file of stored data, made
  by BINARY's local mode, whose tbl_chat holds CRAFTED_REAL_ROWS (6) rows of 60 MB text, uploaded
  CRAFTED_REAL_UPLOADS (4) times at once; the service's peak resident memory, each upload's
  answer, whether the service lived, and the registry rows, databases and temporary files left.

The crafted files are a project file that BINARY's local mode made, its tbl_chat replaced
(CRAFTED_MINIMAL=1: files of tbl_level and tbl_chat only). With CRAFTED_KILL_ABOVE_MIB=4096 every
service is killed once its anonymous memory passes that much, as a control group with
MemoryMax=4G would (for a machine where systemd-run cannot make one);
CRAFTED_WRAP="systemd-run --scope -p MemoryMax=4G" starts it inside a real one.

Each scenario runs on a fresh service. Nothing here asserts: the figures are printed.
"""
import base64
import hashlib
import hmac
import importlib.machinery
import json
import os
import shlex
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
live = importlib.machinery.SourceFileLoader(
    "live_client", os.path.join(HERE, "..", "..", "scripts", "live-client")).load_module()

TICK = os.sysconf("SC_CLK_TCK")


class Client(live.LiveClient):
    """The live client, reading into a growing buffer: a reply of hundreds of megabytes in one."""

    def _read(self, n):
        if not isinstance(self.buf, bytearray):
            self.buf = bytearray(self.buf)
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out
VERIFY_KEY = "crafted-file-verify-key"


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def digest(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- files -------------------------------------------------------------------------------------

CHAT_VIEW_HUGE = ("CREATE VIEW tbl_chat AS SELECT 1 AS id, 'eve' AS author, printf('%.*c', 200000000, 'x') "
                  "AS message, '2024-01-01 00:00:00+00:00' AS timestamp")
CHAT_VIEW_ENDLESS = ("CREATE VIEW tbl_chat AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                     "SELECT i AS id, 'eve' AS author, 'm' AS message, '2024-01-01 00:00:00+00:00' AS timestamp FROM n")
# The costly column is one the service does not know: it reads it with every row all the same. It
# is added after the rows, so that making them computed nothing.
CHAT_SLOW_ROWS = ["CREATE TABLE tbl_chat (id integer, author text, message text, timestamp datetime, PRIMARY KEY (id))",
                  "INSERT INTO tbl_chat (id) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 100000) SELECT i FROM n",
                  "ALTER TABLE tbl_chat ADD COLUMN cost integer GENERATED ALWAYS AS "
                  "(length(printf('%.*c', 1000000 + id % 7, 'x'))) VIRTUAL"]


def make(path, statements, base=None):
    """A file of `statements`: on a copy of the project file `base` (its tbl_chat dropped), or on a
    file that holds only tbl_level beside them."""
    if base:
        shutil.copyfile(base, path)
    db = sqlite3.connect(path)
    if base:
        db.execute("DROP TABLE tbl_chat")
    else:
        db.execute("CREATE TABLE tbl_level (level integer, \"levelDescription\" text, PRIMARY KEY (level))")
    for s in statements:
        db.execute(s)
    db.commit()
    db.close()
    return path


def computed_messages(rows):
    """tbl_chat whose message is a computed 60 MB text in each of `rows` rows."""
    return [
        "CREATE TABLE tbl_chat (id integer, author text, message text GENERATED ALWAYS AS "
        "(printf('%.*c', 60000000, 'x')) VIRTUAL, timestamp datetime, PRIMARY KEY (id))",
        "INSERT INTO tbl_chat (id, author, timestamp) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        f"FROM n WHERE i < {rows}) SELECT i, 'eve', '2024-01-01 00:00:00+00:00' FROM n",
    ]


# One LIKE of a 50,000-character pattern over a computed 6 MB text per row: minutes within one
# step of the engine.
CHAT_COSTLY = [
    "CREATE TABLE tbl_chat (id integer, author text, timestamp datetime, PRIMARY KEY (id))",
    "INSERT INTO tbl_chat (id) VALUES (1), (2)",
    "ALTER TABLE tbl_chat ADD COLUMN message text GENERATED ALWAYS AS "
    "(printf('%.*c', 6000000, 'a') LIKE ('%' || printf('%.*c', 49998, 'a') || 'b')) VIRTUAL",
]


def files(d, binary):
    # The crafted tbl_chat goes into a project file the service made, whole but for it: a file
    # that lacks the other tables is refused for that before its tbl_chat is read by a service
    # that reads the tables one by one. CRAFTED_MINIMAL=1 makes the files of tbl_level and
    # tbl_chat only.
    base = None
    if os.environ.get("CRAFTED_MINIMAL") != "1":
        base = project_file(binary, d, os.path.join(d, "base.tvn"))
    return {
        "huge view (200 MB)": make(os.path.join(d, "huge.tvn"), [CHAT_VIEW_HUGE], base),
        "endless view": make(os.path.join(d, "endless.tvn"), [CHAT_VIEW_ENDLESS], base),
        "slow rows": make(os.path.join(d, "slow.tvn"), CHAT_SLOW_ROWS, base),
        "computed 60 MB x 10": make(os.path.join(d, "computed10.tvn"), computed_messages(10), base),
        "computed 60 MB x 20": make(os.path.join(d, "computed20.tvn"), computed_messages(20), base),
        "costly one-step expression": make(os.path.join(d, "costly.tvn"), CHAT_COSTLY, base),
    }


# --- the service -------------------------------------------------------------------------------

class Service:
    def __init__(self, binary, cwd, env):
        # Standard output goes to a file: the local service prints every result, and a pipe
        # nobody reads would hold it.
        self.out = tempfile.TemporaryFile(mode="w+")
        wrap = shlex.split(os.environ.get("CRAFTED_WRAP", ""))
        self.proc = subprocess.Popen(wrap + [binary], cwd=cwd, env=env, stdout=self.out,
                                     stderr=subprocess.DEVNULL, text=True)
        self.pid = self.proc.pid
        # CRAFTED_KILL_ABOVE_MIB stands for a control group's MemoryMax where none can be made: the
        # service is killed once its anonymous memory passes it, as the kernel's OOM killer would.
        self.cap = int(os.environ.get("CRAFTED_KILL_ABOVE_MIB", "0")) * 1024
        self.capped = False
        self.peak_anon = 0
        self.hwm = 0
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def _watch(self):
        while self.proc.poll() is None:
            try:
                anon = vm(self.pid, "RssAnon:")
                self.hwm = max(self.hwm, vm(self.pid, "VmHWM:"))
            except OSError:
                break
            self.peak_anon = max(self.peak_anon, anon)
            if self.cap and anon > self.cap:
                self.capped = True
                self.proc.kill()
                break
            time.sleep(0.02)

    def ended(self):
        """How the service ended, or None while it runs."""
        if self.capped:
            self.proc.wait()
        if self.proc.poll() is None:
            return None
        return f"ended (exit {self.proc.returncode}" + (", killed at the memory cap)" if self.capped else ")")

    def first_line(self):
        for _ in range(400):
            self.out.seek(0)
            line = self.out.readline()
            if line.endswith("\n"):
                return line
            time.sleep(0.025)
        raise RuntimeError("the service printed no line")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.watcher.join()


def local_service(binary, d):
    env = dict(os.environ, LOCAL="true")
    s = Service(binary, d, env)
    line = s.first_line()
    s.port = int(line.split()[1])
    return s


def project_file(binary, d, path):
    """An empty project file made by the service: the local dbOpen of a new path."""
    s = local_service(binary, d)
    try:
        opened = Client(s.port).ask("1", f'mutation {{ dbOpen(name: "{path}", uuid: "") {{ status }} }}')
        if '"open"' not in opened:
            raise RuntimeError("the service made no project file: " + opened.strip()[:200])
    finally:
        s.stop()
    return path


def exchange(sock, request):
    """Sends a whole request and reads to the end; the reply body, or None when the client gave up first."""
    try:
        sock.sendall(request)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.partition(b"\r\n\r\n")[2].decode(errors="replace")
    except socket.timeout:
        return None


def get(port, target, timeout, tls=None):
    """One GET; the reply body, or None when the client gave up first."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if tls:
            sock = tls.wrap_socket(sock, server_hostname="localhost")
        return exchange(sock, f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    finally:
        sock.close()


def cpu_after_leaving(pid, grace=1.0, window=3.0):
    time.sleep(grace)
    before = cpu_ticks(pid)
    time.sleep(window)
    return 100.0 * (cpu_ticks(pid) - before) / TICK / window


def local(binary):
    print("== local ==")
    with tempfile.TemporaryDirectory() as d:
        fs = files(d, binary)
        s = local_service(binary, d)
        try:
            c = Client(s.port)
            opened = c.ask("1", f'mutation {{ dbOpen(name: "{fs["huge view (200 MB)"]}", uuid: "") {{ status }} }}')
            print("dbOpen of the huge view:", opened.strip()[:200])
            chat = c.ask("2", "{ chatMessageQueryList { id message } }")
            print(f"chatMessageQueryList: {len(chat)} bytes: {chat.strip()[:160]}")
            print(f"peak resident memory: {vm(s.pid, 'VmHWM:') / 1024:.0f} MiB")
        except Exception as e:  # the service may have been killed
            print("the service failed:", e, "| running:", s.proc.poll() is None)
        finally:
            s.stop()
        for name in ("endless view", "slow rows"):
            s = local_service(binary, d)
            try:
                q = urllib.parse.quote(fs[name])
                reply = get(s.port, f"/v1/projects/json?name={q}", timeout=2)
                print(f"GET export of {name}: {'client gave up after 2 s' if reply is None else reply.strip()[:160]}")
                print(f"  CPU of the service after the client left: {cpu_after_leaving(s.pid):.0f}% of a core")
            finally:
                s.stop()
        s = local_service(binary, d)
        try:
            missing = os.path.join(d, "missing.tvn")
            foreign = os.path.join(d, "places.sqlite")
            db = sqlite3.connect(foreign)
            db.execute("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)")
            db.commit()
            db.close()
            before = digest(foreign)
            for path in (missing, foreign):
                reply = get(s.port, "/v1/projects/json?name=" + urllib.parse.quote(path), timeout=10)
                tables = None
                if os.path.exists(path):
                    db = sqlite3.connect(path)
                    tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
                    db.close()
                print(f"GET export of {os.path.basename(path)}: {reply.strip()[:80]}")
                print(f"  exists after: {os.path.exists(path)}, schema objects: {tables}, "
                      f"changed: {digest(path) != before if path == foreign else '-'}")
        finally:
            s.stop()


# --- cloud -------------------------------------------------------------------------------------

def psql(sql, db="postgres"):
    out = subprocess.run(["psql", "-d", db, "-At", "-c", sql], capture_output=True, text=True)
    return out.stdout.strip()


def token(user):
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    head = enc(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = enc(json.dumps({"sub": user, "exp": int(time.time()) + 3600}).encode())
    sig = hmac.new(VERIFY_KEY.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{enc(sig)}"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cloud_service(binary, d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/key.pem",
                    "-out", f"{d}/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"], capture_output=True, check=True)
    os.makedirs(f"{d}/temp-projects", exist_ok=True)
    port = free_port()
    pg = {k: os.environ.get(k, "") for k in ("PGUSER", "PGPASSWORD", "PGHOST", "PGPORT", "PGSSLMODE")}
    pg["PGPASSWORD"] = pg["PGPASSWORD"] or "unused"
    pg["PGSSLMODE"] = pg["PGSSLMODE"] or "disable"
    env = dict(os.environ, **pg, PROJECTDB="postgres", web_client_url="https://web.example",
               project_privilege_endpoint="http://127.0.0.1:9/${project_uuid}/${user_uuid}",
               session_db_user=pg["PGUSER"], session_db_pass=pg["PGPASSWORD"], session_db_host=pg["PGHOST"],
               session_db_port=pg["PGPORT"], session_db_name="postgres", session_db_sslmode=pg["PGSSLMODE"],
               INTERNAL_API_KEY="internal", TOKEN_VERIFY_KEY=VERIFY_KEY, LOGFILE=f"{d}/service.log",
               LOGDIR=f"{d}/", TLS_CERT=f"{d}/cert.pem", TLS_KEY=f"{d}/key.pem", PORT=str(port))
    env.pop("LOCAL", None)
    s = Service(binary, d, env)
    s.port = port
    s.tls = ssl.create_default_context(cafile=f"{d}/cert.pem")
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return s


def upload(s, user, path, timeout):
    boundary = "crafted-file-boundary"
    with open(path, "rb") as f:
        content = f.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"tvnFile\"; filename=\"{os.path.basename(path)}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /v1/projects/file HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {token(user)}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    sock = s.tls.wrap_socket(socket.create_connection(("127.0.0.1", s.port), timeout=timeout), server_hostname="localhost")
    try:
        return exchange(sock, head + body)
    except (OSError, ssl.SSLError) as e:  # a service killed at the memory cap
        return f"connection failed: {e!r}"
    finally:
        sock.close()


def cloud(binary):
    print("== cloud ==")
    if not os.environ.get("PGHOST") or not shutil.which("psql"):
        print("no PostgreSQL (PGHOST) or psql: skipped")
        return
    with tempfile.TemporaryDirectory() as d:
        fs = files(d, binary)
        work = os.path.join(d, "service")
        os.makedirs(work)
        s = cloud_service(binary, work)
        try:
            user = str(uuid.uuid4())
            reply = upload(s, user, fs["huge view (200 MB)"], timeout=120)
            print("upload of the huge view:", (reply or "no reply").strip()[:160])
            print(f"peak resident memory: {vm(s.pid, 'VmHWM:') / 1024:.0f} MiB")
        finally:
            s.stop()
        # The computed 60 MB messages (20 rows ended the old service in a 4 GB control group: set
        # CRAFTED_COMPUTED_ROWS=10 to spare a machine without that much memory).
        for rows in [int(r) for r in os.environ.get("CRAFTED_COMPUTED_ROWS", "10,20").split(",")]:
            s = cloud_service(binary, work)
            try:
                user = str(uuid.uuid4())
                reply = upload(s, user, fs[f"computed 60 MB x {rows}"], timeout=300)
                print(f"upload of {rows} rows of a computed 60 MB message:", (reply or "no reply").strip()[:200])
                if s.ended() is None:
                    s.hwm = max(s.hwm, vm(s.pid, "VmHWM:"))
                print(f"  peak resident memory: {s.hwm / 1024:.0f} MiB; service: {s.ended() or 'running'};"
                      f" registry rows {psql(f'SELECT count(*) FROM projects WHERE user_uuid = {chr(39)}{user}{chr(39)}')}")
            finally:
                s.stop()
        for name, leave in (("endless view", 3), ("slow rows", 3), ("costly one-step expression", 5)):
            s = cloud_service(binary, work)
            try:
                user = str(uuid.uuid4())
                reply = upload(s, user, fs[name], timeout=leave)
                print(f"upload of {name}: {f'client gave up after {leave} s' if reply is None else reply.strip()[:160]}")
                print(f"  CPU of the service after the client left: {cpu_after_leaving(s.pid, grace=2.0):.0f}% of a core")
                rows = psql(f"SELECT count(*) FROM projects WHERE user_uuid = '{user}'")
                dbs = psql("SELECT count(*) FROM pg_database WHERE datname IN "
                           f"(SELECT project_uuid::text FROM projects WHERE user_uuid = '{user}')")
                idle = psql("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'")
                temp = len(os.listdir(os.path.join(work, "temp-projects")))
                print(f"  left behind: registry rows {rows}, project databases {dbs}, "
                      f"sessions idle in transaction {idle}, temporary files {temp}")
            finally:
                s.stop()
                # What an abandoned upload left must not count against the next one.
                for stale in psql(f"SELECT project_uuid FROM projects WHERE user_uuid = '{user}'").split():
                    psql(f'DROP DATABASE IF EXISTS "{stale}" WITH (FORCE)')
                psql(f"DELETE FROM projects WHERE user_uuid = '{user}'")
                for f in os.listdir(os.path.join(work, "temp-projects")):
                    os.unlink(os.path.join(work, "temp-projects", f))


# --- real files of large values, uploaded at once ----------------------------------------------

def real_file(binary, d, rows):
    """A project file the service made itself, whose tbl_chat holds `rows` stored 60 MB texts."""
    path = project_file(binary, d, os.path.join(d, "real.tvn"))
    db = sqlite3.connect(path)
    db.execute("INSERT INTO tbl_chat (id, author, message, timestamp) WITH RECURSIVE n(i) AS (SELECT 1 "
               f"UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) SELECT i, 'eve', printf('%.*c', 60000000, 'x'), "
               "'2024-01-01 00:00:00+00:00' FROM n")
    db.commit()
    db.close()
    return path


def upload_streamed(s, user, path, timeout):
    """One upload sent from the file as it is read: the status line and the body, or the failure."""
    boundary = "crafted-file-boundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"tvnFile\"; filename=\"{os.path.basename(path)}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    length = len(head) + os.path.getsize(path) + len(tail)
    request = (f"POST /v1/projects/file HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {token(user)}\r\n"
               f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {length}\r\n"
               "Connection: close\r\n\r\n").encode()
    try:
        sock = s.tls.wrap_socket(socket.create_connection(("127.0.0.1", s.port), timeout=timeout),
                                 server_hostname="localhost")
    except OSError as e:
        return f"no connection: {e}"
    try:
        sock.sendall(request + head)
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                sock.sendall(chunk)
        sock.sendall(tail)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
        status, _, rest = data.partition(b"\r\n")
        if not data:
            return "connection closed with no reply"
        return (status.decode(errors="replace") + " " + rest.partition(b"\r\n\r\n")[2].decode(errors="replace")).strip()
    except socket.timeout:
        return "client gave up"
    except (OSError, ssl.SSLError) as e:
        return f"connection failed: {e!r}"
    finally:
        sock.close()


def real(binary):
    print("== real files of large values, uploaded at once ==")
    if not os.environ.get("PGHOST") or not shutil.which("psql"):
        print("no PostgreSQL (PGHOST) or psql: skipped")
        return
    rows = int(os.environ.get("CRAFTED_REAL_ROWS", "6"))
    count = int(os.environ.get("CRAFTED_REAL_UPLOADS", "4"))
    cap = int(os.environ.get("CRAFTED_KILL_ABOVE_MIB", "0"))
    with tempfile.TemporaryDirectory() as d:
        path = real_file(binary, d, rows)
        print(f"file: {os.path.getsize(path) / 1e6:.0f} MB, tbl_chat {rows} rows of 60 MB stored text; {count} uploads at once"
              + (f"; the service is killed above {cap} MiB of anonymous memory" if cap else ""))
        work = os.path.join(d, "service")
        os.makedirs(work)
        known = set(psql("SELECT datname FROM pg_database").split())
        s = cloud_service(binary, work)
        users = [str(uuid.uuid4()) for _ in range(count)]
        replies = [None] * count
        took = [0.0] * count

        def one(i):
            start = time.monotonic()
            replies[i] = upload_streamed(s, users[i], path, timeout=900)
            took[i] = time.monotonic() - start

        uploads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        quoted = ",".join(f"'{u}'" for u in users)
        try:
            for t in uploads:
                t.start()
            for t in uploads:
                t.join()
            if s.ended() is None:
                s.hwm = max(s.hwm, vm(s.pid, "VmHWM:"))
            for i in range(count):
                print(f"  upload {i + 1}: {took[i]:.1f} s: {(replies[i] or 'no reply')[:240]}")
            print(f"  peak resident memory (VmHWM): {s.hwm / 1024:.0f} MiB; peak anonymous: {s.peak_anon / 1024:.0f} MiB")
            print(f"  service: {s.ended() or 'running'}")
            names = psql(f"SELECT project_uuid FROM projects WHERE user_uuid IN ({quoted})").split()
            named = [n for n in names if psql(f"SELECT count(*) FROM pg_database WHERE datname = '{n}'") == "1"]
            unnamed = set(psql("SELECT datname FROM pg_database").split()) - known - set(names)
            size = sum(int(psql(f"SELECT pg_database_size('{n}')") or 0) for n in named)
            temp = len(os.listdir(os.path.join(work, "temp-projects")))
            print(f"  left: registry rows {len(names)} (with a database {len(named)}, {size / 1e6:.0f} MB), "
                  f"databases no row names {len(unnamed)}, temporary files {temp}")
            for n in named:
                print(f"  project {n}: tbl_chat rows, characters: {psql('SELECT count(*), sum(length(message)) FROM tbl_chat', n)}")
        finally:
            s.stop()
            for stale in psql(f"SELECT project_uuid FROM projects WHERE user_uuid IN ({quoted})").split():
                psql(f'DROP DATABASE IF EXISTS "{stale}" WITH (FORCE)')
            psql(f"DELETE FROM projects WHERE user_uuid IN ({quoted})")
            # A killed upload may leave a database no row names: a project's, named by a UUID.
            for stale in set(psql("SELECT datname FROM pg_database").split()) - known:
                try:
                    uuid.UUID(stale)
                except ValueError:
                    continue
                psql(f'DROP DATABASE IF EXISTS "{stale}" WITH (FORCE)')


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    binary = os.path.abspath(sys.argv[1])
    which = sys.argv[2:] or ["local", "cloud"]
    if "local" in which:
        local(binary)
    if "cloud" in which:
        cloud(binary)
    if "real" in which:
        real(binary)


if __name__ == "__main__":
    main()
