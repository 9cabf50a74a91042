# SPDX-License-Identifier: MIT
# End-to-end test of webproxy-fetch --system: each kind of configuration, real proxies.
"""webproxy-fetch --system through real proxies, for each kind of configuration.

Starts on loopback a tinyproxy and a microsocks of its own, an origin server and a
server of PAC scripts (threads of this script), then runs webproxy-fetch --system
under an environment made for each case: proxy variables, GNOME settings in a
keyfile written by the gsettings tool, KDE's kioslaverc, PAC scripts by URL (one
that names the SOCKS5 proxy), and, inside the namespaces of in_namespace.sh,
auto-detection. Each case checks the route the request took: the origin sees
tinyproxy's Via header, microsocks logs the connection, or neither (direct).

The origin must be reached by a host name, since loopback addresses always go
direct: inside the namespaces /etc/hosts names it origin.test; outside, this
machine's host name is used when /etc/hosts gives it a loopback address, and
the origin listens on that address (a stock Debian has 127.0.1.1 there). Every
process started here is stopped by its id. Exit status: 0 passed, 1 failed,
77 skipped (no tinyproxy or microsocks, or no host name for the origin).

Usage: system_e2e_test.py PATH/TO/webproxy-fetch
"""

import argparse
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fetch_e2e_test import (  # noqa: E402
    SKIP,
    Origin,
    Tinyproxy,
    check_run,
    die_with_parent,
    free_port,
    listening,
    stop_process,
)


def find(program):
    path = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin"])
    found = shutil.which(program, path=path)
    return found if found and os.access(found, os.X_OK) else None


class Scripts:
    """Serves PAC scripts from a dictionary on 127.0.0.1; other paths are 404."""

    def __init__(self):
        self.files = {}
        scripts = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = scripts.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body.encode())

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def serve(self, path, answer):
        """A script at `path` that answers `answer` for every URL."""
        self.files[path] = f'function FindProxyForURL(url, host) {{ return "{answer}"; }}\n'
        return self.url(path)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class Microsocks:
    """microsocks on 127.0.0.1; its log names each connection it makes."""

    def __init__(self, executable, workdir):
        self.log_file = os.path.join(workdir, "microsocks.log")
        self.process = None
        for _ in range(3):
            self.port = free_port(socket.AF_INET, "127.0.0.1")
            with open(self.log_file, "w") as log:
                self.process = subprocess.Popen(
                    [executable, "-i", "127.0.0.1", "-p", str(self.port)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    preexec_fn=die_with_parent)
            if listening(self.process, "127.0.0.1", self.port):
                return
            self.stop()
        raise RuntimeError("microsocks did not start")

    def connections(self):
        with open(self.log_file, errors="replace") as log:
            return log.read().count("connected to ")

    def stop(self):
        stop_process(self.process)
        self.process = None


def origin_host():
    """The host name for the origin and the loopback address it resolves to, or None and why
    there is none."""
    if os.environ.get("QVWEBPROXY_WPAD_ROOT"):
        return "origin.test", "127.0.0.1", None  # in_namespace.sh's /etc/hosts has it
    # Read from /etc/hosts itself, so that finding out sends no DNS question; the first line
    # that names the host is the one the resolver takes.
    name = socket.gethostname()
    try:
        with open("/etc/hosts") as hosts:
            for line in hosts:
                fields = line.split("#", 1)[0].split()
                if len(fields) > 1 and name in fields[1:]:
                    if fields[0].startswith("127."):
                        return name, fields[0], None
                    break
    except OSError as error:
        return None, None, f"/etc/hosts cannot be read ({error})"
    return None, None, f"/etc/hosts gives this machine's host name {name} no loopback address"


def prerequisites():
    """tinyproxy's and microsocks' paths and the origin's host name and address, or None when
    the test is to be skipped (said on standard output). A stop request from CTest then ends
    the script through its finally blocks."""
    tinyproxy, microsocks = find("tinyproxy"), find("microsocks")
    if not tinyproxy or not microsocks:
        print("SKIP: tinyproxy or microsocks not found (Debian: apt-get install tinyproxy "
              "microsocks)")
        return None
    host, address, why = origin_host()
    if host is None:
        print(f"SKIP: no host name for the origin: {why}")
        return None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return tinyproxy, microsocks, host, address


class Servers:
    """A work directory and the servers started in it, every one stopped (the last first) and
    the directory removed on the way out, however the test ends. Proxies are started before
    the threads of this script (`add_threads`), so that no thread runs while they fork."""

    def __init__(self, prefix):
        self.workdir = tempfile.mkdtemp(prefix=prefix)
        self._started = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for thing in reversed(self._started):
            thing.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def tinyproxy(self, executable, name, extra_config=""):
        proxy = Tinyproxy(executable, self.workdir, name, socket.AF_INET, "127.0.0.1",
                          extra_config)
        self._started.append(proxy)
        proxy.start()
        return proxy

    def add_threads(self, microsocks, address):
        """microsocks, then the origin on `address` and the server of PAC scripts."""
        socks = Microsocks(microsocks, self.workdir)
        self._started.append(socks)
        origin = Origin(address)
        self._started.append(origin)
        scripts = Scripts()
        self._started.append(scripts)
        return socks, origin, scripts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("fetch", help="the webproxy-fetch program")
    args = parser.parse_args()

    found = prerequisites()
    if found is None:
        return SKIP
    tinyproxy, microsocks, host, address = found
    dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        dead.bind(("127.0.0.1", 0))  # bound, not listening: connections are refused
        with Servers("webproxy-system-e2e-") as servers:
            proxy = servers.tinyproxy(tinyproxy, "system-e2e-proxy")
            socks, origin, scripts = servers.add_threads(microsocks, address)
            return run_cases(args.fetch, servers.workdir, host, origin, scripts, proxy, socks,
                             dead.getsockname()[1])
    finally:
        dead.close()


def gnome_settings(workdir, name, settings):
    """A configuration home whose GSettings keyfile holds `settings`, written by gsettings."""
    home = os.path.join(workdir, name)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_CONFIG_HOME": home,
           "GSETTINGS_BACKEND": "keyfile", "HOME": home}
    for schema, key, value in settings:
        subprocess.run(["gsettings", "set", schema, key, value], env=env, check=True,
                       capture_output=True, timeout=30)
    return {"XDG_CONFIG_HOME": home, "GSETTINGS_BACKEND": "keyfile",
            "XDG_CURRENT_DESKTOP": "GNOME"}


def kde_settings(workdir, name, lines):
    home = os.path.join(workdir, name)
    os.makedirs(home)
    with open(os.path.join(home, "kioslaverc"), "w") as f:
        f.write("[Proxy Settings]\n" + "".join(line + "\n" for line in lines))
    return {"XDG_CONFIG_HOME": home, "XDG_CURRENT_DESKTOP": "KDE"}


def run_cases(fetch, workdir, host, origin, scripts, proxy, socks, dead_port):
    via_proxy = f"127.0.0.1:{proxy.port}"
    socks_at = f"127.0.0.1:{socks.port}"
    gnome = "org.gnome.system.proxy"
    have_gsettings = find("gsettings") is not None

    # name, environment (or None to skip), extra arguments, exit status, route ("proxy",
    # "socks", "direct" or None for no request), lines stderr must hold in order.
    cases = [
        ("environment", {"http_proxy": f"http://{via_proxy}"}, [], 0, "proxy",
         [f"via proxy {via_proxy}: HTTP 200"]),
        ("environment-bypassed", {"http_proxy": f"http://{via_proxy}", "no_proxy": host}, [], 0,
         "direct", ["direct: HTTP 200"]),
        ("environment-socks5", {"all_proxy": f"socks5h://{socks_at}"}, [], 0, "socks",
         [f"via SOCKS5 proxy {socks_at}: HTTP 200"]),
        ("kde-manual", kde_settings(workdir, "kde-manual",
                                    ["ProxyType=1", f"httpProxy=http://127.0.0.1 {proxy.port}"]),
         [], 0, "proxy", [f"via proxy {via_proxy}: HTTP 200"]),
        ("kde-script", kde_settings(workdir, "kde-script", [
            "ProxyType=2", "Proxy Config Script=" + scripts.serve("/kde.pac", f"PROXY {via_proxy}")]),
         [], 0, "proxy", [f"via proxy {via_proxy}: HTTP 200"]),
        ("pac-fallback", {"auto_proxy": scripts.serve(
            "/fallback.pac", f"PROXY 127.0.0.1:{dead_port}; PROXY {via_proxy}; DIRECT")}, [], 0,
         "proxy", [f"proxy 127.0.0.1:{dead_port} failed: ", f"via proxy {via_proxy}: HTTP 200"]),
        ("pac-socks5", {"auto_proxy": scripts.serve("/socks.pac", f"SOCKS5 {socks_at}")}, [], 0,
         "socks", [f"via SOCKS5 proxy {socks_at}: HTTP 200"]),
        ("pac-direct", {"auto_proxy": scripts.serve("/direct.pac", "DIRECT")}, [], 0, "direct",
         ["direct: HTTP 200"]),
        ("pac-direct-proxy-only", {"auto_proxy": scripts.url("/direct.pac")}, ["--proxy-only"], 3,
         None, ["--proxy-only forbids going direct"]),
        ("pac-missing", {"auto_proxy": scripts.url("/missing.pac")}, [], 0, "direct",
         [f"webproxy-fetch: fetching {scripts.url('/missing.pac')}: HTTP status 404",
          "direct: HTTP 200"]),
    ]
    scripts.files["/garbage.pac"] = "function FindProxyForURL(url, host) {\n"
    cases.append(("pac-garbage", {"auto_proxy": scripts.url("/garbage.pac")}, [], 0, "direct",
                  ["webproxy-fetch: loading the script", "direct: HTTP 200"]))
    if have_gsettings:
        cases += [
            ("gnome-manual", gnome_settings(workdir, "gnome-manual", [
                (gnome, "mode", "manual"), (gnome + ".http", "host", "127.0.0.1"),
                (gnome + ".http", "port", str(proxy.port))]),
             [], 0, "proxy", [f"via proxy {via_proxy}: HTTP 200"]),
            ("gnome-auto", gnome_settings(workdir, "gnome-auto", [
                (gnome, "mode", "auto"),
                (gnome, "autoconfig-url", scripts.serve("/gnome.pac", f"PROXY {via_proxy}"))]),
             [], 0, "proxy", [f"via proxy {via_proxy}: HTTP 200"]),
        ]
    else:
        print("SKIP (two cases): no gsettings tool, the GNOME cases are not run")
    wpad_root = os.environ.get("QVWEBPROXY_WPAD_ROOT")
    if wpad_root:
        # in_namespace.sh: search domain a.corp.example, wpad.corp.example on its port 80.
        os.makedirs(os.path.join(wpad_root, "wpad.corp.example"), exist_ok=True)
        with open(os.path.join(wpad_root, "wpad.corp.example", "wpad.dat"), "w") as f:
            f.write(f'function FindProxyForURL(url, host) {{ return "PROXY {via_proxy}"; }}\n')
        cases.append(("auto-detect", {"auto_proxy": ""}, [], 0, "proxy",
                      [f"via proxy {via_proxy}: HTTP 200"]))
    else:
        print("SKIP (one case): not inside in_namespace.sh, auto-detection is not run")

    failures = []
    for name, env, options, status, route, lines in cases:
        path = f"/{name}"
        url = f"http://{host}:{origin.port}{path}"
        socks_before = socks.connections()
        problems = check_case(fetch, options, url, workdir, env, status, lines)
        seen = [via for _, _, via in origin.seen(path)]
        if route is None:
            if seen:
                problems.append(f"the origin was reached: {seen}")
        elif len(seen) != 1:
            problems.append(f"the origin saw {len(seen)} requests for {path}, not one")
        elif route == "proxy" and (seen[0] is None or proxy.name not in seen[0]):
            problems.append(f"the origin saw Via: {seen[0]}, not one naming {proxy.name}")
        elif route != "proxy" and seen[0] is not None:
            problems.append(f"the request came through a proxy (Via: {seen[0]})")
        if (socks.connections() > socks_before) != (route == "socks"):
            problems.append("microsocks " + ("did not carry" if route == "socks" else "carried") +
                            " the request")
        print(f"{'ok  ' if not problems else 'FAIL'} {name}")
        failures += [f"{name}: {p}" for p in problems]

    if failures:
        print("\n".join(failures))
        print(proxy.diagnostics())
        return 1
    print("PASS")
    return 0


def check_case(fetch, options, url, workdir, extra_env, status, lines):
    """Runs the tool; returns what is wrong with its exit status, stdout and stderr."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": workdir}
    env.update(extra_env)
    return check_run([fetch, "--system", *options, url], env, url, status, lines,
                     f"environment: {extra_env}\n")


if __name__ == "__main__":
    sys.exit(main())
