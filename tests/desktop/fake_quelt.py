#!/usr/bin/env python3
# Stands in for quelt beside a test copy of quelt-desktop: records its
# arguments, serves one page that reports what the shell gave it, and prints
# the ready line.
import http.server
import os
import socket
import sys
import threading
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "child-args.txt"), "w") as f:
    f.write("\n".join(sys.argv[1:]))
with open(os.path.join(here, "child-pid.txt"), "w") as f:
    f.write(str(os.getpid()))

PAGE = b"""<!doctype html><html><head><title>Smoke Page</title></head><body>
<script>
function report(stage) {
  var q = 'stage=' + stage +
    '&version=' + encodeURIComponent(String(window.__QUELT_VERSION__)) +
    '&attr=' + encodeURIComponent(String(document.documentElement.dataset.queltDesktop)) +
    '&updates=' + typeof window.__queltCheckUpdates +
    '&drag=' + typeof window.__queltStartDrag;
  fetch('/report?' + q);
}
report('early');
window.addEventListener('load', function () {
  // The shell marks the page once it has loaded; on a busy machine that can
  // come well after the load event, so wait for it (up to 15 s).
  var started = Date.now();
  (function wait() {
    if (!document.documentElement.dataset.queltDesktop && Date.now() - started < 15000) {
      setTimeout(wait, 100);
      return;
    }
    report('late');
    // Asks the shell for an update check through the page bridge.
    if (window.__queltCheckUpdates) window.__queltCheckUpdates();
  })();
});
</script></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/report":
            with open(os.path.join(here, "report.txt"), "a") as f:
                f.write(url.query + "\n")
            body = b"ok"
        else:
            body = PAGE
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if body is PAGE else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


host = os.environ.get("FAKE_QUELT_HOST", "127.0.0.1")


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in host else socket.AF_INET


server = Server((host, 0), Handler)
port = server.server_address[1]
shown = "[%s]" % host if ":" in host else host
print("some other output", flush=True)
print("Quelt v0.20.0 ready on http://%s:%d" % (shown, port), flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
# Like quelt -watch-stdin: stop when standard input ends.
sys.stdin.read()
server.shutdown()
