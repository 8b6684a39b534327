#!/usr/bin/env python3
# Stands in for quelt beside a test copy of quelt-desktop: starts the real
# quelt (quelt.real beside it) with the same arguments and passes its pages
# through, adding to the app's page a script that measures the boxes of the
# side bar's labels and the connection rows' badges once they are shown and
# sends the figures back; they land in layout.json beside this file. Then it
# prints the ready line with its own address.
import http.client
import json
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
# what it has after 60 s). With a database (the environment connection of
# the test cluster) it also runs a result of 1,000,000 rows of a table made
# for it (QUELT_LAYOUT_TABLE, which the caller drops) and checks the grid's
# Ctrl+End and in-cell editor, and the editor's font. The editor is left
# open and the Log panel shown, so that the screenshot taken after the
# report shows both.
table = os.environ.get("QUELT_LAYOUT_TABLE", "quelt_layout_%d" % os.getpid())
grid_sql = ("create table %s (id int primary key, name text);\n"
            "insert into %s select g, 'n' || g from generate_series(1, 1000000) g;\n"
            "select id, name from %s order by id" % (table, table, table)) if os.environ.get("PGHOST") else ""
with open(os.path.join(here, "layout-probe.js"), "rb") as f:
    PROBE = f.read() + b"""
(function () {
  var started = Date.now();
  var gridSql = %s;
  var wait = function (cond, ms) {
    return new Promise(function (ok) {
      (function poll() { if (cond() || Date.now() - started > ms) ok(); else setTimeout(poll, 250); })();
    });
  };
  async function run(r) {
    var store = window.__queltStore;
    r.font = await window.queltFontCheck().catch(function (e) { return { problems: ['font check: ' + e.message] }; });
    if (r.font) r.problems.push.apply(r.problems, r.font.problems);
    else r.problems.push('the editor never showed');
    if (gridSql) {
      await wait(function () { return store.connections.activeId === 'env'; }, 120000);
      try {
        await store.runs.run(gridSql);
        r.grid = await window.queltGridCheck({ editRow: 2, editCol: 1, type: 'Edited 10535', leaveOpen: true });
        r.problems.push.apply(r.problems, r.grid.problems);
      } catch (e) {
        r.problems.push('grid check: ' + e.message);
      }
    }
    r.logErrors = store.notify.log.entries.filter(function (e) { return e.level === 'error'; }).map(function (e) { return e.message; });
    r.logErrors.forEach(function (m) { if (/ResizeObserver/.test(m)) r.problems.push('the Log holds the browser notice "' + m + '"'); });
    if (!store.layout.panelOpen || store.layout.panelTab !== 'log') store.layout.toggleLog();
    store.notify.log.info('layout probe done', 'quelt');
  }
  (function tick() {
    var r = window.queltLayoutCheck();
    // The connection rows are in the Connections panel; with a database
    // the page opens on the Schema panel of its connection.
    if (!r && window.__queltStore && Date.now() - started > 3000) window.__queltStore.layout.sideTab = 'connections';
    if (!r && Date.now() - started < 60000) { setTimeout(tick, 250); return; }
    r = r || { problems: ['the rows never showed'] };
    run(r).catch(function (e) { r.problems.push('probe: ' + e.message); }).then(function () {
      // Two more frames, so that the screenshot taken after the report
      // shows what was measured.
      requestAnimationFrame(function () { requestAnimationFrame(function () {
        fetch('/__layout', { method: 'POST', body: JSON.stringify(r) });
      }); });
    });
  })();
})();
""" % json.dumps(grid_sql).encode()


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
