#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The C interface and the Python module driving real clients through real proxies.

Starts on loopback a tinyproxy that asks for a user and password, a microsocks, an
origin server and a server of PAC scripts, then, for each configuration (set
through the environment of the client's process): the C program curl_fetch puts
the first proxy URL of qvwebproxy_system_get_proxies into CURLOPT_PROXY, and
Debian's python3 opens the URL with urllib through an explicit
ProxyHandler(qvwebproxy.proxy_mapping(url)). Each case checks the route the
request took (tinyproxy's Via header at the origin, microsocks' log, or neither).
The Python module is also seen following a KDE session's kioslaverc as it changes.

Runs inside stock_hosts.sh, so that the origin has a host name (loopback addresses
always go direct). Exit status: 0 passed, 1 failed, 77 skipped (no tinyproxy or
microsocks, or no host name for the origin).

Usage: clients_e2e_test.py PATH/TO/curl_fetch [--python-dir SITE-DIRECTORY]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "tests"))
from fetch_e2e_test import SKIP, Tinyproxy, free_port  # noqa: E402
from system_e2e_test import Servers, prerequisites  # noqa: E402

TIMEOUT = 30
# tinyproxy takes word characters only; the encoding of the others is tested against
# libcurl's URL parser (tests/config/proxy_url_test.cc).
USER, PASSWORD = "qv.user", "pa-ss_w.rd"

# What the Python client runs: the mapping for the URL into urllib, then one line of result.
PYTHON_CLIENT = r"""
import sys, urllib.error, urllib.request
import qvwebproxy
url = sys.argv[1]
mapping = qvwebproxy.proxy_mapping(url)
print("mapping", mapping, file=sys.stderr)
opener = urllib.request.build_opener(urllib.request.ProxyHandler(mapping))
try:
    with opener.open(url, timeout=20) as response:
        sys.stdout.write(response.read().decode())
except urllib.error.URLError as error:
    print("URLError", error.reason, file=sys.stderr)
    sys.exit(1)
"""

# The module's own answers, where no proxy is needed to tell them.
PYTHON_ANSWERS = r"""
import os, sys, qvwebproxy
library = os.path.realpath(qvwebproxy.library)
expected = os.path.realpath(sys.argv[1])
assert library.startswith(expected + os.sep), (library, expected)
host = sys.argv[2]
checks = [
    (qvwebproxy.proxies_for(f"http://{host}/"), [sys.argv[3]]),
    (qvwebproxy.proxies_for(f"http://{host}/".encode()), [sys.argv[3]]),
    (qvwebproxy.proxy_mapping(f"HTTP://{host}/"), {"http": sys.argv[3]}),
    (qvwebproxy.proxies_for("http://localhost/"), ["direct://"]),
    (qvwebproxy.proxy_mapping("http://localhost/"), {}),
    (qvwebproxy.proxies_for(f"http://{host}\0.example/"), ["direct://"]),
    (qvwebproxy.proxies_for(f"http://{host}/\ud800"), ["direct://"]),
    (qvwebproxy.proxy_mapping("no scheme"), {}),
]
bad = [f"{got!r} != {want!r}" for got, want in checks if got != want]
print("\n".join(bad))
sys.exit(1 if bad else 0)
"""

# One process follows its settings: a KDE session's kioslaverc replaced by rename, as KConfig
# does, after the first answer; the same module answers anew within 5 s.
PYTHON_LIVE = r"""
import os, sys, time, qvwebproxy
path = os.path.join(os.environ["XDG_CONFIG_HOME"], "kioslaverc")
def replace(proxy):
    with open(path + ".new", "w") as out:
        out.write("[Proxy Settings]\nProxyType=1\nhttpProxy=http://%s\n" % proxy)
    os.rename(path + ".new", path)
replace("first.example:1")
before = qvwebproxy.proxies_for("http://a.example/")
replace("second.example:2")
deadline = time.monotonic() + 5
while qvwebproxy.proxies_for("http://a.example/") == before and time.monotonic() < deadline:
    time.sleep(0.01)
print(before, qvwebproxy.proxies_for("http://a.example/"))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("curl_fetch", help="the C client")
    parser.add_argument("--python-dir", help="the site directory holding the installed module")
    args = parser.parse_args()

    found = prerequisites()
    if found is None:
        return SKIP
    tinyproxy, microsocks, host, address = found
    with Servers("webproxy-clients-e2e-") as servers:
        # One proxy that wants the user and password, one that wants nothing.
        auth = servers.tinyproxy(tinyproxy, "clients-e2e-auth", f"BasicAuth {USER} {PASSWORD}\n")
        open_proxy = servers.tinyproxy(tinyproxy, "clients-e2e-open")
        socks, origin, scripts = servers.add_threads(microsocks, address)
        return run_cases(args, servers.workdir, host, origin, scripts, auth, open_proxy, socks)


def quote(text):
    return "".join(c if c.isalnum() or c in "-._~" else "%%%02X" % ord(c) for c in text)


def run_cases(args, workdir, host, origin, scripts, auth, open_proxy, socks):
    with_auth = f"http://{quote(USER)}:{quote(PASSWORD)}@127.0.0.1:{auth.port}"
    socks_at = f"127.0.0.1:{socks.port}"
    open_at = f"127.0.0.1:{open_proxy.port}"
    # Were a client to read the variables itself, this would send it to a closed port.
    closed = f"http://127.0.0.1:{free_port(socket.AF_INET, '127.0.0.1')}"
    # name, environment, route (a proxy, "socks", "direct", or "refused": the proxy is asked
    # and says no), and for the C and the Python client whether the case is run.
    cases = [
        ("environment", {"http_proxy": with_auth}, auth, True, True),
        ("environment-bypassed", {"http_proxy": with_auth, "no_proxy": host}, "direct", True,
         True),
        ("no-credentials", {"http_proxy": f"http://127.0.0.1:{auth.port}"}, "refused", True,
         True),
        ("pac", {"auto_proxy": scripts.serve("/p.pac", f"PROXY {open_at}; DIRECT"),
                 "ALL_PROXY": closed}, open_proxy, True, True),
        ("pac-direct", {"auto_proxy": scripts.serve("/d.pac", "DIRECT"), "ALL_PROXY": closed},
         "direct", True, True),
        ("socks5h", {"all_proxy": f"socks5h://{socks_at}"}, "socks", True, False),
        ("pac-socks", {"auto_proxy": scripts.serve("/s.pac", f"SOCKS5 {socks_at}")}, "socks",
         True, False),
    ]
    clients = [("c", [args.curl_fetch], {})]
    if args.python_dir:
        clients.append(("python", ["/usr/bin/python3", "-c", PYTHON_CLIENT],
                        {"PYTHONPATH": args.python_dir}))
    else:
        print("SKIP (the Python client): the module is not built")

    failures = []
    for name, env, route, *runs in cases:
        for (client, command, client_env), run in zip(clients, runs):
            if not run:
                continue
            path = f"/{client}/{name}"
            url = f"http://{host}:{origin.port}{path}"
            socks_before = socks.connections()
            run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": workdir,
                       **client_env, **env}
            try:
                result = subprocess.run(command + [url], env=run_env, capture_output=True,
                                        timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                failures.append(f"{client} {name}: did not finish within {TIMEOUT} s")
                continue
            problems = []
            seen = [via for _, _, via in origin.seen(path)]
            if route == "refused":
                if result.returncode == 0 or seen:
                    problems.append(f"fetched (exit status {result.returncode}, origin saw "
                                    f"{seen}), but the proxy wants credentials")
                if not auth.logged_request(url, wait=True):
                    problems.append("the proxy was not asked")
            else:
                if result.returncode != 0 or result.stdout != f"origin {path}\n".encode():
                    problems.append(f"exit status {result.returncode}, stdout {result.stdout!r}")
                if len(seen) != 1:
                    problems.append(f"the origin saw {len(seen)} requests, not one")
                elif isinstance(route, Tinyproxy):
                    if seen[0] is None or route.name not in seen[0]:
                        problems.append(f"the origin saw Via: {seen[0]}, not {route.name}")
                elif seen[0] is not None:
                    problems.append(f"the request came through a proxy (Via: {seen[0]})")
                if (socks.connections() > socks_before) != (route == "socks"):
                    problems.append("microsocks " + ("did not carry" if route == "socks" else
                                                     "carried") + " the request")
            if problems:
                problems.append(f"stderr: {result.stderr.decode(errors='replace')}")
            print(f"{'ok  ' if not problems else 'FAIL'} {client} {name}")
            failures += [f"{client} {name}: {p}" for p in problems]

    if args.python_dir:
        # urllib cannot speak SOCKS: a socks entry makes it fail, never go around the proxy.
        path = "/python/socks-in-urllib"
        url = f"http://{host}:{origin.port}{path}"
        result = subprocess.run(
            ["/usr/bin/python3", "-c", PYTHON_CLIENT, url], capture_output=True, timeout=TIMEOUT,
            env={"PATH": "/usr/bin:/bin", "HOME": workdir, "PYTHONPATH": args.python_dir,
                 "all_proxy": f"socks5h://{socks_at}"})
        ok = (result.returncode == 1 and b"unknown url type" in result.stderr and
              not origin.seen(path))
        print(f"{'ok  ' if ok else 'FAIL'} python socks-in-urllib")
        if not ok:
            failures.append(f"python socks-in-urllib: {result.returncode} {result.stderr!r}")
        prefix = os.path.dirname(os.path.dirname(os.path.dirname(args.python_dir)))
        result = subprocess.run(
            ["/usr/bin/python3", "-c", PYTHON_ANSWERS, prefix, host, with_auth],
            capture_output=True, timeout=TIMEOUT,
            env={"PATH": "/usr/bin:/bin", "HOME": workdir, "PYTHONPATH": args.python_dir,
                 "http_proxy": with_auth})
        print(f"{'ok  ' if result.returncode == 0 else 'FAIL'} python answers")
        if result.returncode != 0:
            failures.append(f"python answers: {result.stdout!r} {result.stderr!r}")
        kde = os.path.join(workdir, "kde")
        os.makedirs(os.path.join(kde, "dirs"))
        result = subprocess.run(
            ["/usr/bin/python3", "-c", PYTHON_LIVE], capture_output=True, timeout=TIMEOUT,
            env={"PATH": "/usr/bin:/bin", "HOME": workdir, "PYTHONPATH": args.python_dir,
                 "XDG_CURRENT_DESKTOP": "KDE", "XDG_CONFIG_HOME": kde,
                 "XDG_CONFIG_DIRS": os.path.join(kde, "dirs")})
        ok = result.stdout == b"['http://first.example:1'] ['http://second.example:2']\n"
        print(f"{'ok  ' if ok else 'FAIL'} python follows a change")
        if not ok:
            failures.append(f"python follows a change: {result.stdout!r} {result.stderr!r}")
        # The module alone, outside any installation: the system's library, by its soname.
        lone = os.path.join(workdir, "lone", "qvwebproxy")
        os.makedirs(lone)
        shutil.copy(os.path.join(args.python_dir, "qvwebproxy", "__init__.py"), lone)
        result = subprocess.run(
            ["/usr/bin/python3", "-c", "import qvwebproxy as q\n"
             "print(q.library, q.proxies_for('http://a.example/'))"],
            capture_output=True, timeout=TIMEOUT,
            env={"PATH": "/usr/bin:/bin", "HOME": workdir, "PYTHONPATH": os.path.dirname(lone),
                 "LD_LIBRARY_PATH": os.path.dirname(os.path.dirname(args.python_dir)),
                 "http_proxy": "http://p.example:1"})
        ok = result.stdout == b"libqvwebproxy-system.so.1 ['http://p.example:1']\n"
        print(f"{'ok  ' if ok else 'FAIL'} python system library")
        if not ok:
            failures.append(f"python system library: {result.stdout!r} {result.stderr!r}")

    if failures:
        print("\n".join(failures))
        print(auth.diagnostics() + open_proxy.diagnostics())
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
