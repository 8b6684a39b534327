#!/usr/bin/env python3
# Stands in for quelt beside a test copy of quelt-desktop: starts the real
# quelt (quelt.real beside it) with the same arguments and passes its pages
# through, adding to the app's page a script that measures the boxes of the
# side bar's labels and the connection rows' badges once they are shown and
# sends the figures back; they land in layout.json beside this file. Then it
# prints the ready line with its own address.
import http.client
import http.server
import os
import socket
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
real = subprocess.Popen([os.path.join(here, "quelt.real")] + sys.argv[1:], stdout=subprocess.PIPE)
line = real.stdout.readline().decode()
if "http://" not in line:
    sys.exit("quelt did not start: " + line)
upstream = line[line.index("http://") + 7:].strip().rstrip("/")
up_host, up_port = upstream.rsplit(":", 1)

# The checks, then a runner that sends their figures once there are any (or
# what it has after 60 s).
with open(os.path.join(here, "layout-probe.js"), "rb") as f:
    PROBE = f.read() + b"""
(function () {
  var started = Date.now();
  (function tick() {
    var r = window.queltLayoutCheck();
    if (!r && Date.now() - started < 60000) { setTimeout(tick, 250); return; }
    // Two more frames, so that the screenshot taken after the report shows
    // what was measured.
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      fetch('/__layout', { method: 'POST', body: JSON.stringify(r || { problems: ['the rows never showed'] }) });
    }); });
  })();
})();
"""


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.forward()

    def do_POST(self):
        if self.path == "/__layout":
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with open(os.path.join(here, "layout.json.tmp"), "wb") as f:
                f.write(body)
            os.replace(os.path.join(here, "layout.json.tmp"), os.path.join(here, "layout.json"))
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
        own = self.headers.get("Host", "")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "origin", "referer", "connection", "accept-encoding")}
        headers["Host"] = upstream
        if self.headers.get("Origin"):
            headers["Origin"] = "http://" + upstream
        c = http.client.HTTPConnection(up_host, int(up_port), timeout=120)
        c.request(self.command, self.path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        if r.getheader("Content-Type", "").startswith("text/html"):
            data = data.replace(b"</body>", b"<script>" + PROBE + b"</script></body>")
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v.replace(upstream, own) if k.lower() == "location" else v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        c.close()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
server.daemon_threads = True
print("Quelt layout ready on http://127.0.0.1:%d/" % server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
# The desktop shell holds our standard input open; its end (or our kill)
# ends both programs.
try:
    sys.stdin.buffer.read()
finally:
    real.kill()
