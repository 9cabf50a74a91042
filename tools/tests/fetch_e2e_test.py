#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end test of webproxy-fetch: a real client through a real proxy.

Starts, on loopback only and on free ports, a small HTTP origin server (a thread
of this script that records every request) and tinyproxy instances with their own
configuration and log, then runs webproxy-fetch against them. Every process it
starts is stopped by its id, also when a check fails or the script is told to
stop. Exit status: 0 passed, 1 failed, 77 skipped (no tinyproxy).

Usage: e2e_test.py PATH/TO/webproxy-fetch [--tinyproxy PATH]
"""

import argparse
import ctypes
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
FETCH_TIMEOUT = 30  # seconds for one run of the example; a run takes well under one


class Origin:
    """An HTTP server on `address` (127.0.0.1 unless told) that answers "origin PATH" and
    records each request."""

    def __init__(self, address="127.0.0.1"):
        self.requests = []  # (path, peer address, Via header or None)
        self._lock = threading.Lock()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with origin._lock:
                    origin.requests.append(
                        (self.path, self.client_address[0], self.headers.get("Via"))
                    )
                body = f"origin {self.path}\n".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def seen(self, path):
        with self._lock:
            return [r for r in self.requests if r[0] == path]

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def die_with_parent():
    """In the child before exec: get SIGTERM should this script die without cleaning up."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def listening(process, address, port):
    """Whether `process` accepts connections on address:port within ten seconds; False as soon
    as it has exited."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection((address, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process):
    """Ends a server started here (None: there is none): SIGTERM, SIGKILL after five seconds."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port(family, address):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Tinyproxy:
    """One tinyproxy in the foreground, listening on one loopback address."""

    def __init__(self, executable, workdir, name, family, address, extra_config=""):
        self.name, self.family, self.address = name, family, address
        self.extra_config = extra_config  # more configuration lines, such as BasicAuth
        self.executable = executable
        self.config = os.path.join(workdir, f"{name}.conf")
        self.log_file = os.path.join(workdir, f"{name}.log")
        self.output_file = os.path.join(workdir, f"{name}.out")
        self.process = None
        self.port = None

    def start(self):
        # The port is only free when chosen: another program may take it before
        # tinyproxy binds it, so a start that fails is tried on a new port.
        for _ in range(3):
            self.port = free_port(self.family, self.address)
            with open(self.config, "w") as config:
                config.write(
                    f"Port {self.port}\n"
                    f"Listen {self.address}\n"
                    f"Allow {self.address}\n"
                    f'LogFile "{self.log_file}"\n'
                    "LogLevel Info\n"
                    "Timeout 10\n"
                    "MaxClients 8\n"
                    # Names this instance in the Via header the origin receives.
                    f'ViaProxyName "{self.name}"\n' + self.extra_config
                )
            with open(self.output_file, "w") as output:
                self.process = subprocess.Popen(
                    [self.executable, "-d", "-c", self.config],
                    stdin=subprocess.DEVNULL,
                    stdout=output,
                    stderr=subprocess.STDOUT,
                    preexec_fn=die_with_parent,
                )
            if listening(self.process, self.address, self.port):
                return
            self.stop()
        raise RuntimeError(f"{self.name} did not start:\n{self.diagnostics()}")

    def log(self):
        try:
            with open(self.log_file, errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def logged_request(self, url, wait):
        # The request line is logged before tinyproxy connects to the origin, so
        # it is there once the fetch is over; the wait only covers slow writes.
        line = f"GET {url} HTTP/1.1"
        deadline = time.monotonic() + (2 if wait else 0)
        while line not in self.log():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True

    def diagnostics(self):
        text = ""
        for path in (self.output_file, self.log_file):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f"--- {path}\n{f.read()[-4000:]}\n"
        return text

    def stop(self):
        stop_process(self.process)
        self.process = None


def clean_environment():
    """This environment without any proxy setting of its own."""
    names = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}
    return {k: v for k, v in os.environ.items() if k.lower() not in names}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("fetch", help="the webproxy-fetch program")
    parser.add_argument("--tinyproxy", help="the tinyproxy program (default: from PATH)")
    args = parser.parse_args()

    tinyproxy = args.tinyproxy or shutil.which(
        "tinyproxy", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin"])
    )
    if not tinyproxy or not os.access(tinyproxy, os.X_OK):
        print("SKIP: tinyproxy not found (Debian: apt-get install tinyproxy)")
        return SKIP
    if not os.access(args.fetch, os.X_OK):
        print(f"FAIL: {args.fetch} is not an executable program")
        return 1

    # A stop request from CTest ends the script through its finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    workdir = tempfile.mkdtemp(prefix="webproxy-fetch-e2e-")
    proxies = []
    origin = None
    dead = None
    try:
        # A socket bound but not listening: connections to its port are refused,
        # and no other program can take the port while it is held.
        dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]

        # The proxies start before the origin's thread, so that no thread runs
        # while they fork.
        v4 = Tinyproxy(tinyproxy, workdir, "e2e-proxy-v4", socket.AF_INET, "127.0.0.1")
        proxies.append(v4)
        v4.start()
        v6 = None
        if has_ipv6_loopback():
            v6 = Tinyproxy(tinyproxy, workdir, "e2e-proxy-v6", socket.AF_INET6, "::1")
            proxies.append(v6)
            v6.start()
        else:
            print("SKIP (one case): no IPv6 loopback, the [::1] proxy case is not run")
        origin = Origin()
        return run_cases(args.fetch, origin, v4, v6, dead_port)
    finally:
        for proxy in proxies:
            proxy.stop()
        if origin is not None:
            origin.stop()
        if dead is not None:
            dead.close()
        shutil.rmtree(workdir, ignore_errors=True)


def run_cases(fetch, origin, v4, v6, dead_port):
    base = f"http://127.0.0.1:{origin.port}"
    dead_proxy = f"http://127.0.0.1:{dead_port}"
    # Each environment would mislead a client that let libcurl read it: where a
    # proxy is chosen, no_proxy would send the request around it; where none
    # is, http_proxy would send it to a dead port.
    proxied_env = dict(clean_environment(), no_proxy="*", NO_PROXY="*")
    direct_env = dict(
        clean_environment(),
        http_proxy=dead_proxy,
        HTTP_PROXY=dead_proxy,
        all_proxy=dead_proxy,
        ALL_PROXY=dead_proxy,
    )

    # name, arguments before the URL, environment, expected exit status, the
    # proxy the origin should see the request come through (None: direct; ""
    # for no request at all), lines stderr must hold, in order.
    live4 = f"127.0.0.1:{v4.port}"
    cases = [
        ("manual-ipv4", ["--manual", f"http={live4}"], proxied_env, 0, v4,
         [f"via proxy {live4}: HTTP 200"]),
        ("other-scheme", ["--manual", f"https={live4}"], direct_env, 0, None,
         ['skipping proxy record 1 of 1 (host "", port 0): empty host',
          "no usable proxy listed, going direct", "direct: HTTP 200"]),
        ("other-scheme-proxy-only", ["--proxy-only", "--manual", f"https={live4}"], direct_env,
         3, "", ["empty host", "--proxy-only forbids going direct"]),
        ("no-proxy", [], direct_env, 0, None,
         ["no proxy listed, going direct", "direct: HTTP 200"]),
        ("dead-then-live",
         ["--auto-config", "http://config.invalid/proxy.pac",
          "--answer", f"http=127.0.0.1:{dead_port}", "--manual", f"http={live4}"],
         proxied_env, 0, v4,
         [f"proxy 127.0.0.1:{dead_port} failed: ", f"via proxy {live4}: HTTP 200"]),
        ("unusable-then-live",
         ["--auto-detect", "http://wpad.invalid/wpad.dat", "--answer", "http=host-without-port",
          "--manual", f"http={live4}"],
         proxied_env, 0, v4,
         ['skipping proxy record 1 of 2 (host "host-without-port", port 0): port outside',
          f"via proxy {live4}: HTTP 200"]),
        ("all-dead", ["--manual", f"http=127.0.0.1:{dead_port}"], proxied_env, 3, "",
         [f"proxy 127.0.0.1:{dead_port} failed: ", "every proxy failed for "]),
    ]
    if v6 is not None:
        live6 = f"[::1]:{v6.port}"
        cases.insert(1, ("manual-ipv6", ["--manual", f"http={live6}"], proxied_env, 0, v6,
                         [f"via proxy {live6}: HTTP 200"]))

    failures = []
    for name, options, env, status, through, lines in cases:
        path = f"/{name}"
        url = base + path
        problems = check_case(fetch, options, url, env, status, lines)
        seen = origin.seen(path)
        if through == "":
            if seen:
                problems.append(f"the origin was reached: {seen}")
        elif len(seen) != 1:
            problems.append(f"the origin saw {len(seen)} requests for {path}, not one")
        else:
            via = seen[0][2]
            if through is None and via is not None:
                problems.append(f"the request came through a proxy (Via: {via}), not direct")
            if through is not None and (via is None or through.name not in via):
                problems.append(f"the origin saw Via: {via}, not one naming {through.name}")
        for proxy in (v4, v6):
            if proxy is None:
                continue
            logged = proxy.logged_request(url, wait=proxy is through)
            if proxy is through and not logged:
                problems.append(f"{proxy.name}'s log does not show the request for {url}")
            if proxy is not through and logged:
                problems.append(f"{proxy.name}'s log shows the request for {url}")
        print(f"{'ok  ' if not problems else 'FAIL'} {name}")
        failures += [f"{name}: {p}" for p in problems]

    # A direct fetch that cannot connect has an exit status of its own.
    problems = check_case(fetch, [], f"http://127.0.0.1:{dead_port}/", direct_env, 4,
                          ["no proxy listed, going direct", "direct fetch failed: "])
    print(f"{'ok  ' if not problems else 'FAIL'} direct-fails")
    failures += [f"direct-fails: {p}" for p in problems]

    # Usage errors end with status 2 before anything is fetched.
    usage_cases = [
        ("unknown-option", ["--no-such-option"], base + "/usage", "Try 'webproxy-fetch --help'"),
        ("unknown-short-option", ["-x"], base + "/usage", "unknown option '-x'"),
        ("lone-dash", ["-"], base + "/usage", "unknown option '-'"),
        ("forging-url", [], base + "/usage\nwebproxy-fetch: via proxy\t1",
         "/usage\\nwebproxy-fetch: via proxy\\t1\" is not a URL libcurl accepts"),
        ("not-utf8", ["--manual", b"http=\xff:1"], base + "/usage", "is not valid UTF-8"),
        ("ftp-url", ["--manual", f"ftp={live4}"], f"ftp://127.0.0.1:{origin.port}/usage",
         "only http and https URLs are fetched"),
    ]
    for name, options, url, line in usage_cases:
        problems = check_case(fetch, options, url, proxied_env, 2, [line])
        print(f"{'ok  ' if not problems else 'FAIL'} {name}")
        failures += [f"{name}: {p}" for p in problems]
    if origin.seen("/usage") or any(url in proxy.log() for proxy in (v4, v6) if proxy):
        failures.append("a usage error still fetched something")

    # Help, in both spellings, and the version; into a full device, status 5 as for the body.
    for name, options, stdout, status, line in [
        ("help", ["--help"], subprocess.PIPE, 0, ""),
        ("short-help", ["-h"], subprocess.PIPE, 0, ""),
        ("help-full", ["--help"], "/dev/full", 5, "cannot write to stdout"),
        ("short-help-full", ["-h"], "/dev/full", 5, "cannot write to stdout"),
        ("version", ["--version"], subprocess.PIPE, 0, ""),
        ("version-full", ["--version"], "/dev/full", 5, "cannot write to stdout"),
        ("body-full", ["--manual", f"http={live4}"], "/dev/full", 5,
         "cannot write the body to stdout"),
    ]:
        problems = check_output(fetch, [*options, base + "/" + name], proxied_env, stdout,
                                status, line)
        print(f"{'ok  ' if not problems else 'FAIL'} {name}")
        failures += [f"{name}: {p}" for p in problems]

    if failures:
        print("\n".join(failures))
        for proxy in (v4, v6):
            if proxy is not None:
                print(proxy.diagnostics())
        return 1
    print("PASS")
    return 0


def check_output(fetch, arguments, env, stdout, status, line):
    """Runs the tool with stdout a pipe or the named device; returns what is wrong."""
    command = [fetch, *arguments]
    with open(stdout, "wb") if isinstance(stdout, str) else open(os.devnull, "rb") as device:
        target = device if isinstance(stdout, str) else subprocess.PIPE
        try:
            result = subprocess.run(command, env=env, stdout=target, stderr=subprocess.PIPE,
                                    timeout=FETCH_TIMEOUT)
        except subprocess.TimeoutExpired:
            return [f"{command} did not finish within {FETCH_TIMEOUT} s"]
    stderr = result.stderr.decode(errors="replace")
    problems = []
    if result.returncode != status:
        problems.append(f"exit status {result.returncode}, expected {status}")
    if "--version" in arguments:
        if status == 0 and re.fullmatch(rb"webproxy-fetch \d+\.\d+\.\d+\n", result.stdout) is None:
            problems.append(f"stdout {result.stdout[:80]!r} is not the version line")
    elif status == 0 and not result.stdout.startswith(b"Usage: webproxy-fetch "):
        problems.append(f"stdout {result.stdout[:80]!r} is not the usage text")
    if line not in stderr:
        problems.append(f"stderr lacks {line!r}")
    if problems:
        problems.append(f"command: {command}\nstderr:\n{stderr}")
    return problems


def check_case(fetch, options, url, env, status, lines):
    """Runs the example; returns what is wrong with its exit status, stdout and stderr."""
    return check_run([fetch, *options, url], env, url, status, lines)


def check_run(command, env, url, status, lines, context=""):
    """Runs a fetch of url; returns what is wrong with its exit status, its stdout (the origin's
    body when it succeeds, nothing otherwise) and its stderr (holding lines, in this order)."""
    try:
        result = subprocess.run(command, env=env, capture_output=True, timeout=FETCH_TIMEOUT)
    except subprocess.TimeoutExpired:
        return [f"{command} did not finish within {FETCH_TIMEOUT} s"]
    stderr = result.stderr.decode(errors="replace")
    problems = []
    if result.returncode != status:
        problems.append(f"exit status {result.returncode}, expected {status}")
    expected_body = f"origin {url[url.index('/', len('http://')):]}\n".encode() if status == 0 else b""
    if result.stdout != expected_body:
        problems.append(f"stdout {result.stdout!r}, expected {expected_body!r}")
    position = 0
    for line in lines:
        found = stderr.find(line, position)
        if found < 0:
            problems.append(f"stderr lacks {line!r} (in this order)")
        else:
            position = found + len(line)
    if problems:
        problems.append(f"command: {command}\n{context}stderr:\n{stderr}")
    return problems


if __name__ == "__main__":
    sys.exit(main())
