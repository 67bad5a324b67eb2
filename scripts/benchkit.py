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
    reverse proxy of that server: the reference relay of the benchmarks."""

    def __init__(self, root, work, upstream=None):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
        if nginx is None:
            die("nginx missing: run scripts/install-deps --bench")
        self.port = free_port()
        prefix = os.path.join(work, "nginx" if upstream is None else f"nginx-relay-{upstream}")
        serve = f"root {root};"
        if upstream is not None:
            serve = (f"location / {{ proxy_pass http://127.0.0.1:{upstream}; proxy_http_version 1.1; "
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
  client_body_temp_path {temp('body')};
  proxy_temp_path {temp('proxy')};
  fastcgi_temp_path {temp('fastcgi')};
  uwsgi_temp_path {temp('uwsgi')};
  scgi_temp_path {temp('scgi')};
  types {{ video/mp4 mp4; audio/mp4 m4a; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{self.port};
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
        return f"http://127.0.0.1:{self.port}/{name}"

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


class Host:
    """`marrowlight --native-host` with MARROWLIGHT_PORT=0; its stderr goes to a file in `work`."""

    def __init__(self, path, work):
        self.log = open(os.path.join(work, "host.log"), "ab")
        env = dict(os.environ, MARROWLIGHT_PORT="0")
        self.proc = subprocess.Popen([path, "--native-host"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=env)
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
