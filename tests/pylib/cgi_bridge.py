"""A small web server on 127.0.0.1 that runs the panel as a CGI program, as
lighttpd or BusyBox httpd do: every request header becomes an HTTP_*
variable, the body is streamed to the program's standard input (never read
ahead, so a program that refuses a body unread is seen doing so), the
program's Status line becomes the response's status.

The protocol's address /transmission/rpc is mapped to the program with that
PATH_INFO, as the shipped web-server configurations map it.
"""

import http.server
import os
import socket
import subprocess
import threading

RPC_PATH = "/transmission/rpc"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _serve(self):
        bridge = self.server.bridge
        path, _, query = self.path.partition("?")
        if path.rstrip("/") == RPC_PATH:
            path_info = path
        elif path.startswith(bridge.script_name):
            path_info = path[len(bridge.script_name):]
        else:
            self.send_error(404)
            return
        env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1",
               "REQUEST_METHOD": self.command, "QUERY_STRING": query, "SCRIPT_NAME": bridge.script_name,
               "REMOTE_ADDR": "127.0.0.1", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": str(bridge.port)}
        if path_info:
            env["PATH_INFO"] = path_info
        for name, value in self.headers.items():
            key = name.upper().replace("-", "_")
            if key == "CONTENT_LENGTH" or key == "CONTENT_TYPE":
                env[key] = value
            else:
                env["HTTP_" + key] = value
        for name, value in os.environ.items():
            if name.startswith(("ASAN_", "UBSAN_", "LSAN_")):
                env[name] = value
        length = int(self.headers.get("Content-Length") or 0)
        proc = subprocess.Popen(bridge.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=bridge.www)

        def feed():
            left = length
            try:
                while left > 0:
                    chunk = self.rfile.read(min(left, 65536))
                    if not chunk:
                        break
                    proc.stdin.write(chunk)
                    left -= len(chunk)
                proc.stdin.close()
            except (BrokenPipeError, OSError, ValueError):
                pass
            bridge.body_left.append(left)

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        errors = []
        drain = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        drain.start()
        out = proc.stdout.read()
        proc.wait()
        drain.join()
        err = errors[0] if errors else b""
        if err:
            bridge.stderr.append(err)
        head, _, body = out.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.split(b"\n"):
            name, _, value = line.decode("latin-1").partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        feeder.join(0.5)
        if feeder.is_alive():  # the body was not read: the connection cannot go on
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = _serve


class CgiBridge:
    """Serves `command` (the panel, with any emulator before it) at
    http://127.0.0.1:PORT, the program run in `www`."""

    def __init__(self, command, www, script_name="/cgi-bin/fenlowdcgi"):
        self.command, self.www, self.script_name = command, www, script_name
        self.stderr = []
        self.body_left = []  # bytes of each request body the program left unread
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.bridge = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def raw(self, request, timeout=20):
        """Sends raw request bytes on a fresh connection; answers the status
        line and what followed within `timeout` seconds."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    def close(self):
        self.server.shutdown()
        self.server.server_close()
