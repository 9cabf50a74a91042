# SPDX-License-Identifier: MIT
# A local HTTP server for the script fetching tests: files from a directory plus misbehaving routes.
"""Serves the files of ROOT over HTTP on one address, those of ROOT/<host> first for requests
to <host> (the Host header without its port), and these routes besides:

  /slow           200 and headers, then nothing for a minute
  /huge           a 2 MiB body with a Content-Length
  /huge-stream    a 2 MiB body without one (the end is the closed connection)
  /loop           a redirect to itself
  /redirect/N/F   N redirects, then the file F of ROOT
  /to-file        a redirect to file:///etc/passwd
  /status/N       status N with a small body
  /first-then-slow/F  the file F of ROOT the first time, then as /slow
  /_hits/P        how many times /P was asked for (not itself counted)

Once listening it prints "PORT <n>" and a newline on stdout. It ends on SIGTERM.

With --tls PEM (a certificate and its key) it speaks HTTPS instead. With --listen-after S it
binds its port and prints it at once, but listens (and until then refuses connections) only
S seconds later: a server that is down, then up.

Usage: pac_server.py ROOT [--address 127.0.0.1] [--port 0] [--tls PEM] [--listen-after S]
"""

import argparse
import http.server
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

HUGE = 2 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls")
    parser.add_argument("--listen-after", type=float, default=0)
    args = parser.parse_args()

    hits = {}
    lock = threading.Lock()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def send_body(self, status, body, content_type="application/x-ns-proxy-autoconfig",
                      headers=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)

        def redirect(self, location):
            self.send_body(302, b"moved\n", "text/plain", [("Location", location)])

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/_hits/"):
                with lock:
                    count = hits.get(path[len("/_hits"):], 0)
                return self.send_body(200, f"{count}\n".encode(), "text/plain")
            with lock:
                hits[path] = hits.get(path, 0) + 1
            parts = path.strip("/").split("/")
            if parts[0] == "first-then-slow" and len(parts) == 2:
                with lock:
                    later = hits[path] > 1
                if later:
                    path = "/slow"
                else:
                    path = "/" + parts[1]
            if path == "/slow":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.flush()
                time.sleep(60)
            elif path == "/huge":
                self.send_body(200, b"/" * HUGE)
            elif path == "/huge-stream":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b"/" * 65536
                for _ in range(HUGE // len(chunk)):
                    self.wfile.write(chunk)
            elif path == "/loop":
                self.redirect("/loop")
            elif parts[0] == "redirect" and len(parts) == 3 and parts[1].isdigit():
                left = int(parts[1])
                self.redirect(f"/redirect/{left - 1}/{parts[2]}" if left > 1 else f"/{parts[2]}")
            elif path == "/to-file":
                self.redirect("file:///etc/passwd")
            elif parts[0] == "status" and len(parts) == 2 and parts[1].isdigit():
                self.send_body(int(parts[1]), b"function FindProxyForURL(u, h) { return 'DIRECT'; }\n")
            else:
                host = (self.headers.get("Host") or "").rsplit(":", 1)[0].lower()
                candidates = [os.path.join(root, host, path.lstrip("/"))] if host else []
                candidates.append(os.path.join(root, path.lstrip("/")))
                files = [os.path.realpath(f) for f in candidates]
                files = [f for f in files if f.startswith(root + os.sep) and os.path.isfile(f)]
                if not files:
                    return self.send_body(404, b"not found\n", "text/plain")
                file = files[0]
                with open(file, "rb") as f:
                    self.send_body(200, f.read())

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that give up early (too large, too slow) are expected

    server = Server((args.address, args.port), Handler, bind_and_activate=False)
    server.server_bind()
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.listen_after > 0:
        # Bound but not listening: connections are refused.
        print(f"PORT {server.server_address[1]}", flush=True)
        time.sleep(args.listen_after)
    server.server_activate()
    if args.listen_after <= 0:
        print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
