# SPDX-License-Identifier: MIT
# Serves a directory on 127.0.0.1 for webproxy-pac's fetch test, plus redirects:
# /hops/N redirects to /hops/N-1, /hops/0 to /proxy.pac; /to-file to a file: URL.
# Prints "port N" once listening.
import http.server
import sys

directory = sys.argv[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=directory, **kwargs)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.path.startswith("/hops/"):
            n = int(self.path[len("/hops/"):])
            self.redirect("/hops/%d" % (n - 1) if n > 0 else "/proxy.pac")
        elif self.path == "/to-file":
            self.redirect("file://" + directory + "/proxy.pac")
        else:
            super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
