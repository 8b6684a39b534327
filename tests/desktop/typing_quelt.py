#!/usr/bin/env python3
# Stands in for quelt beside a test copy of quelt-desktop while keys are
# typed into the window early. It starts the real quelt (quelt.real beside
# it) and passes its pages through, with two holds the test lifts by files
# beside it, so that keys are surely typed at both moments of the start:
#   - its ready line waits for "go-page": the window still waits for its
#     server, showing its blank or splash page;
#   - the editor's code (/assets/monaco-*.js) waits for "go-editor" once the
#     page has asked for it ("editor-asked" is then written): the app's shell
#     stands, its editor does not yet.
# The app's page gets a script that sends the active tab's text whenever it
# changes; the latest lands in typed.txt. A file "make-busy" beside it makes
# the page busy: it writes "busy-started" and then keeps its thread for 4 s
# (as a large result or a resize does). Each hold is lifted after at most
# 600 s, so that a test that lost its way still ends.
import http.client
import http.server
import os
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))


def wait_for(name):
    for _ in range(6000):
        if os.path.exists(os.path.join(here, name)):
            return
        time.sleep(0.1)


real = subprocess.Popen([os.path.join(here, "quelt.real")] + sys.argv[1:], stdout=subprocess.PIPE)
line = real.stdout.readline().decode()
if "http://" not in line:
    sys.exit("quelt did not start: " + line)
upstream = line[line.index("http://") + 7:].strip().rstrip("/")
up_host, up_port = upstream.rsplit(":", 1)

PROBE = b"""<script>
(function () {
  var last = null;
  setInterval(function () {
    var s = window.__queltStore, t = s && s.tabs.active;
    var text = t ? t.sql : null;
    if (text === null || text === last) return;
    last = text;
    fetch('/__typed', { method: 'POST', body: text });
  }, 200);
  setInterval(function () {
    fetch('/__busy').then(function (r) { return r.text(); }).then(function (t) {
      if (t !== '1') return;
      fetch('/__busy-started', { method: 'POST', body: '' }).then(function () {
        var until = performance.now() + 4000;
        while (performance.now() < until) {}
      });
    });
  }, 200);
})();
</script></body>"""


def write(name, data):
    tmp = os.path.join(here, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, os.path.join(here, name))


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/__busy":
            busy = os.path.exists(os.path.join(here, "make-busy"))
            if busy:
                os.remove(os.path.join(here, "make-busy"))
            self.send_response(200)
            self.send_header("Content-Length", "1")
            self.end_headers()
            self.wfile.write(b"1" if busy else b"0")
            return
        if self.path.startswith("/assets/monaco-") and self.path.endswith(".js"):
            write("editor-asked", b"")
            wait_for("go-editor")
        self.forward()

    def do_POST(self):
        if self.path == "/__busy-started":
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            write("busy-started", b"")
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/__typed":
            write("typed.txt", self.rfile.read(int(self.headers.get("Content-Length", 0))))
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.forward()

    do_PUT = do_POST
    do_DELETE = do_POST

    def forward(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("host", "origin", "referer", "connection", "accept-encoding")}
        headers["Host"] = upstream
        if self.headers.get("Origin"):
            headers["Origin"] = "http://" + upstream
        c = http.client.HTTPConnection(up_host, int(up_port), timeout=600)
        c.request(self.command, self.path, body=body, headers=headers)
        r = c.getresponse()
        if "ndjson" in r.getheader("Content-Type", ""):
            # A stream: passed on as it comes, then the connection ends.
            self.send_response(r.status)
            for k, v in r.getheaders():
                if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                    self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            while True:
                d = r.read1(65536)
                if not d:
                    break
                self.wfile.write(d)
                self.wfile.flush()
            self.close_connection = True
            c.close()
            return
        data = r.read()
        if r.getheader("Content-Type", "").startswith("text/html"):
            data = data.replace(b"</body>", PROBE)
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        c.close()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
wait_for("go-page")
print("Quelt typing ready on http://127.0.0.1:%d/" % server.server_address[1], flush=True)
# The desktop shell holds our standard input open; its end (or our kill)
# ends both programs.
try:
    sys.stdin.buffer.read()
finally:
    real.kill()
