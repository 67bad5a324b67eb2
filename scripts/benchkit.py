"""Shared pieces of the whole-process benchmarks (scripts/bench-relay, scripts/bench-cast).

Everything runs on 127.0.0.1 only:
  - Origin: nginx serving a folder (one worker, sendfile, no logs), started from a generated config;
  - FakeRenderer: an HTTP server that answers every SOAP POST with 200 and a minimal valid envelope, so that
    "cast" and "transport" succeed without a real renderer;
  - Host: `marrowlight --native-host` driven with length-prefixed JSON, plus /proc readings of it (CPU time,
    peak RSS, threads, descriptors, children).
"""

import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
TICKS = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def die(message, code=2):
    print(message, file=sys.stderr)
    sys.exit(code)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(values):
    return statistics.median(values)


def find_host(build):
    host = os.path.join(build, "marrowlight")
    if not os.access(host, os.X_OK):
        die(f"build first: {host} missing")
    return host


def workdir():
    """A scratch folder on tmpfs (the 1 GiB source is read from memory, not disk), removed at exit."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="marrowlight-bench-", dir=base)


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


class Origin:
    """nginx on 127.0.0.1:<port> serving `root`; or, given `upstream` (a port on 127.0.0.1), a buffering
    reverse proxy of that server: the reference relay of the benchmarks. With `tls` (a TlsFiles) it serves
    HTTPS, and a reverse proxy reaches its upstream over HTTPS. `limit_rate` ("8m") caps every connection's
    sending rate."""

    def __init__(self, root, work, upstream=None, tls=None, limit_rate=None):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
        if nginx is None:
            die("nginx missing: run scripts/install-deps --bench")
        self.port = free_port()
        prefix = os.path.join(work, "nginx" if upstream is None else f"nginx-relay-{upstream}")
        if limit_rate:
            prefix += "-limited"
        self.scheme = "https" if tls else "http"
        serve = f"root {root};"
        if upstream is not None:
            serve = (f"location / {{ proxy_pass {self.scheme}://127.0.0.1:{upstream}; proxy_http_version 1.1; "
                     'proxy_set_header Connection ""; proxy_buffering on; proxy_buffers 16 64k; '
                     "proxy_buffer_size 64k; proxy_max_temp_file_size 0; }")
        os.makedirs(prefix, exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        temp = lambda name: os.path.join(prefix, name)  # noqa: E731
        with open(conf, "w") as f:
            # master_process off: one process that stays the user we are (it reads our 0700 scratch folder).
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {temp('nginx.pid')};
error_log {temp('error.log')} warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  {f"limit_rate {limit_rate};" if limit_rate else ""}
  client_body_temp_path {temp('body')};
  proxy_temp_path {temp('proxy')};
  fastcgi_temp_path {temp('fastcgi')};
  uwsgi_temp_path {temp('uwsgi')};
  scgi_temp_path {temp('scgi')};
  types {{ video/mp4 mp4; audio/mp4 m4a; application/octet-stream bin; application/vnd.apple.mpegurl m3u8;
          video/mp2t ts; video/webm webm; }}
  server {{
    listen 127.0.0.1:{self.port}{" ssl" if tls else ""};
    {f"ssl_certificate {tls.cert}; ssl_certificate_key {tls.key};" if tls else ""}
    {serve}
  }}
}}
""")
        self.proc = subprocess.Popen([nginx, "-p", prefix, "-c", conf], stderr=subprocess.DEVNULL)
        deadline = time.time() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    die("nginx did not start: " + open(temp("error.log")).read())
                time.sleep(0.02)

    def url(self, name):
        return f"{self.scheme}://127.0.0.1:{self.port}/{name}"

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


SOAP_OK = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
           b'<s:Body><u:SetAVTransportURIResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"/>'
           b'</s:Body></s:Envelope>')


class _RendererHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.server.actions.append(self.headers.get("SOAPAction", ""))
        self.send_response(200)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(SOAP_OK)))
        self.end_headers()
        self.wfile.write(SOAP_OK)

    def log_message(self, *args):
        pass


class FakeRenderer:
    """Answers every SOAP action with 200 and an empty response element. Never fetches the stream."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RendererHandler)
        self.server.daemon_threads = True
        self.server.actions = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def device(self):
        return {"id": "uuid:bench-renderer", "name": "Bench renderer", "address": "127.0.0.1",
                "avTransport": {"serviceType": AVT, "controlURL": f"http://127.0.0.1:{self.port}/ctl"}}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def _frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


class TlsFiles:
    """A throwaway certificate authority and a server certificate it signed for 127.0.0.1 and localhost
    (P-256 keys, valid for two days), made with openssl in `folder`: ca (the authority's certificate, also the
    trust bundle for clients), cert and key (the server's)."""

    def __init__(self, folder):
        openssl = shutil.which("openssl") or die("openssl missing: run scripts/install-deps --bench")
        os.makedirs(folder, exist_ok=True)
        f = lambda name: os.path.join(folder, name)  # noqa: E731
        self.ca, self.cert, self.key = f("ca.crt"), f("server.crt"), f("server.key")
        with open(f("server.ext"), "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        steps = [
            [openssl, "req", "-x509", *ec, "-keyout", f("ca.key"), "-out", self.ca, "-days", "2",
             "-subj", "/CN=marrowlight bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"],
            [openssl, "req", *ec, "-keyout", self.key, "-out", f("server.csr"), "-subj", "/CN=127.0.0.1"],
            [openssl, "x509", "-req", "-in", f("server.csr"), "-CA", self.ca, "-CAkey", f("ca.key"),
             "-CAcreateserial", "-days", "2", "-out", self.cert, "-extfile", f("server.ext")],
        ]
        for step in steps:
            if subprocess.run(step, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode != 0:
                die(f"{' '.join(step[:3])} failed")


def libcurl_ca_file():
    """The CA bundle libcurl reads when a program sets none (Debian compiles it in)."""
    try:
        out = subprocess.run(["curl-config", "--ca"], capture_output=True, text=True).stdout.strip()
    except OSError:
        out = ""
    return out or "/etc/ssl/certs/ca-certificates.crt"


def trusting(ca_bundle, command):
    """`command` run in a private mount namespace where `ca_bundle` is bind-mounted over libcurl's CA file:
    that process (and only it) trusts the bundle's authorities, and the system's store is never touched. The
    command keeps the process ID (unshare and sh exec it). Without root, a user namespace allows the mount."""
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    return [*unshare, "--", "sh", "-c", script, "sh", ca_bundle, libcurl_ca_file(), *command]


class Host:
    """`marrowlight --native-host` with MARROWLIGHT_PORT=0; its stderr goes to a file in `work`. `wrap` turns
    the command line into the one to run (e.g. trusting())."""

    def __init__(self, path, work, wrap=None):
        self.log = open(os.path.join(work, "host.log"), "ab")
        env = dict(os.environ, MARROWLIGHT_PORT="0")
        command = [path, "--native-host"]
        self.proc = subprocess.Popen(wrap(command) if wrap else command, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        self.pid = self.proc.pid
        self.next_id = 0

    def call(self, action, **fields):
        self.next_id += 1
        request = {"requestId": str(self.next_id), "action": action, **fields}
        self.proc.stdin.write(_frame(request))
        self.proc.stdin.flush()
        head = self.proc.stdout.read(4)
        if len(head) < 4:
            die(f"host ended (exit {self.proc.wait()}); see its log")
        answer = json.loads(self.proc.stdout.read(struct.unpack("<I", head)[0]))
        if not answer.get("ok"):
            die(f"{action} failed: {answer.get('error')}", 1)
        return answer.get("result")

    def cast(self, device, media):
        """Casts and returns the stream URL with its host part pointed at 127.0.0.1 (the proxy listens on
        every interface; the benchmarks keep all traffic on loopback)."""
        result = self.call("cast", device=device, media=media)
        u = urllib.parse.urlsplit(result["streamUrl"])
        return urllib.parse.urlunsplit(u._replace(netloc=f"127.0.0.1:{u.port}"))

    def stop_cast(self, device):
        self.call("transport", device=device, command="stop")

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime

    def status_kib(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def children(self, name=None):
        """(pid, comm, state) of the host's children, zombies included."""
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            comm = text[text.index("(") + 1:text.rindex(")")]
            rest = text[text.rindex(")") + 2:].split()
            if int(rest[1]) == self.pid and (name is None or comm == name):
                out.append((int(entry), comm, rest[0]))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# --- Requests whose answers the caller judges (scripts/bench-capture): a failed answer is returned, not fatal,
# and a request may be sent before its answer is awaited (an action that blocks the host while the caller
# does something else, such as captureActivate waiting for the renderer's connection).

class HostEnded(Exception):
    """The host's standard output ended (or no answer came in time): the process died or hangs."""


def send_request(host, action, **fields):
    """Writes one framed request to `host` (a Host) and returns its requestId, without reading the answer."""
    host.next_id += 1
    request = {"requestId": str(host.next_id), "action": action, **fields}
    host.proc.stdin.write(_frame(request))
    host.proc.stdin.flush()
    return request["requestId"]


def read_answer(host, timeout=None):
    """The next answer of `host` as a whole ({"requestId", "ok", "result" or "error"}). Raises HostEnded when
    its output ends, or when `timeout` seconds pass without a whole answer (the read goes on in the
    background: the host is then unusable and should be closed)."""
    box = {}

    def read():
        try:
            head = host.proc.stdout.read(4)
            if len(head) == 4:
                box["answer"] = json.loads(host.proc.stdout.read(struct.unpack("<I", head)[0]))
        except (OSError, ValueError) as e:
            box["error"] = e

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    if "answer" in box:
        return box["answer"]
    if reader.is_alive():
        raise HostEnded(f"no answer within {timeout:.0f} s")
    code = host.proc.poll()
    raise HostEnded(f"host output ended (exit {code}){': ' + str(box['error']) if 'error' in box else ''}")


def ask(host, action, timeout=None, **fields):
    """Sends one request and returns its whole answer, a failed one included."""
    send_request(host, action, **fields)
    return read_answer(host, timeout)


def process_cpu_seconds(pid):
    """utime + stime of any process in seconds, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


def loopback_url(url):
    """`url` with its host part pointed at 127.0.0.1 (the port and the rest kept)."""
    u = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(u._replace(netloc=f"127.0.0.1:{u.port}" if u.port else "127.0.0.1"))
