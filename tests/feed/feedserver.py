"""A tiny HTTP server for the feed tests (loopback, free port).

Serves the files of a folder, and a few hostile answers:
  /endless        200 without a length, bytes without end
  /silent         accepts the request and never answers
  /loop           redirects to itself
  /redirect?to=P  redirects to P (a path or a whole URL)
  /status/N       answers status N
  /_requests      the paths asked for so far, one per line (not recorded)

As a program: `feedserver.py FOLDER [CERT KEY]` prints the port on a line and
serves (over TLS with CERT and KEY) until its standard input closes. As a
module: `start(folder)`.
"""

import functools
import http.server
import os
import ssl
import sys
import threading
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_requests":
            body = "".join(p + "\n" for p in self.server.requests).encode()
            return self.answer(200, body)
        with self.server.lock:
            self.server.requests.append(self.path)
        if url.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.end_headers()
            chunk = b"<rss>" + b"x" * 65536
            try:
                while not self.server.stopping.is_set():
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if url.path == "/silent":
            self.server.stopping.wait()
            return
        if url.path == "/loop":
            return self.redirect("/loop")
        if url.path == "/redirect":
            return self.redirect(urllib.parse.parse_qs(url.query)["to"][0])
        if url.path.startswith("/status/"):
            return self.answer(int(url.path[8:]), b"nothing here")
        return super().do_GET()

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, target):
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, host="127.0.0.1"):
        super().__init__((host, 0), functools.partial(Handler, directory=folder))
        self.folder = folder
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are what the tests are about

    @property
    def port(self):
        return self.server_address[1]

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()


def start(folder, cert=None, key=None):
    server = Server(folder)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


if __name__ == "__main__":
    server = start(os.path.abspath(sys.argv[1]), *sys.argv[2:4])
    sys.stdout.write("%d\n" % server.port)
    sys.stdout.flush()
    sys.stdin.read()
    server.stop()
