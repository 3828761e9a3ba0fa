"""A small HTTP server for the download tests, on a free loopback port.

Usage: archive_server.py DIR LOG. Prints the port on its first line of standard output, then
serves until it is terminated. Each request is appended to LOG as "PATH via=VIA".

  /files/NAME             NAME from DIR, 200 (the query, if any, is ignored)
  /status/CODE/NAME       status CODE with a short body
  /redirect/N/NAME        302 to /redirect/N-1/NAME, and from N=0 to /files/NAME
  /moved/ENCODED          302 to /files/ENCODED as written (percent escapes kept)
  /half/NAME              the head of NAME with its full length, half its body, then closes
  /gzip/NAME              NAME with Content-Encoding gzip when the client accepts it
"""
import gzip
import http.server
import os
import sys
import urllib.parse

ROOT, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self):
        with open(LOG, "a") as log:
            log.write("%s via=%s\n" % (self.path, self.headers.get("Via", "")))

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304):
            self.wfile.write(body)

    def file_body(self, name):
        path = os.path.join(ROOT, urllib.parse.unquote(name))
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if "://" in path:
            path = "/" + path.split("://", 1)[1].split("/", 1)[1]
        parts = path.split("/", 3)
        kind = parts[1] if len(parts) > 1 else ""
        try:
            if kind == "files":
                self.send_body(200, self.file_body("/".join(parts[2:])))
            elif kind == "status":
                self.send_body(int(parts[2]), b"refused\n")
            elif kind == "redirect":
                left = int(parts[2])
                target = "/files/" + parts[3] if left == 0 else "/redirect/%d/%s" % (left - 1, parts[3])
                self.send_body(302, b"", [("Location", target)])
            elif kind == "moved":
                self.send_body(302, b"", [("Location", "/files/" + "/".join(parts[2:]))])
            elif kind == "half":
                body = self.file_body("/".join(parts[2:]))
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif kind == "gzip":
                body = self.file_body("/".join(parts[2:]))
                if "gzip" in self.headers.get("Accept-Encoding", ""):
                    self.send_body(200, gzip.compress(body), [("Content-Encoding", "gzip")])
                else:
                    self.send_body(200, body)
            else:
                self.send_body(404, b"no such route\n")
        except FileNotFoundError:
            self.send_body(404, b"no such file\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
