#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Whole-process benchmarks: the tools beside their peers (pactester, libproxy's `proxy`) on
# the same script, settings and URLs, in one run, the runs of every case interleaved.
"""Times whole processes: posix_spawn, then wait4, on CLOCK_MONOTONIC.

Every case is a command, its environment and its standard input (one URL as an argument, or
10,000 URLs on standard input); standard output goes to /dev/null. Before any timing each case
runs once with its output captured, and the answers of a tool and of its peer must agree URL for
URL: a row compares the same work or is not printed. Then every round runs every case once, in
an order shuffled per round (so a burst of load hits all of them alike), after a few untimed
rounds that warm the page cache. Prints a Markdown table (median, quartiles, the fastest run,
the peer's median over the tool's) and the machine's load before and after.

  bench/process_bench.py [--build-dir build/release] [--runs 100] [--urls 10000]
                         [--only SUBSTRING] [--json FILE]
  bench/process_bench.py --check [--require-peers] [--build-dir DIR] [--urls N]
      the answers only, no timing; --require-peers fails when a peer is missing

Needs the tools (webproxy-lookup, webproxy-pac and the PAC helper) built in --build-dir, and
for the peers pactester (Debian's libpacparser1), proxy (libproxy-tools), libproxy's GSettings
and JavaScript plugins (libproxy1-plugin-gsettings, libproxy1-plugin-webkit) and gsettings
(libglib2.0-bin); a case whose program is missing is left out with a note.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# About 20 rules of the kinds a corporate PAC file holds; no DNS, so every engine runs the same
# code and none waits for a resolver.
CORPORATE_PAC = r"""function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (localHostOrDomainIs(host, "intranet.corp.example")) return "DIRECT";
  if (localHostOrDomainIs(host, "wiki.corp.example")) return "DIRECT";
  if (dnsDomainIs(host, ".corp.example")) return "DIRECT";
  if (dnsDomainIs(host, ".lab.example")) return "PROXY lab-proxy.corp.example:3128";
  if (dnsDomainIs(host, ".partner.example")) return "PROXY partner-gw.corp.example:8080";
  if (shExpMatch(host, "*.cdn.example")) return "DIRECT";
  if (shExpMatch(url, "http://updates.*")) return "PROXY update-cache.corp.example:3128";
  if (shExpMatch(url, "*.iso")) return "PROXY bulk.corp.example:3128";
  if (shExpMatch(host, "*.bank.example")) return "DIRECT";
  if (shExpMatch(host, "mail.*")) return "PROXY mail-proxy.corp.example:8080";
  if (dnsDomainIs(host, ".video.example") || dnsDomainIs(host, ".stream.example"))
    return "PROXY media.corp.example:3128";
  if (shExpMatch(url, "https://*.login.example/*")) return "DIRECT";
  if (localHostOrDomainIs(host, "printer.corp.example")) return "DIRECT";
  if (dnsDomainIs(host, ".gov.example")) return "PROXY secure.corp.example:3128";
  if (shExpMatch(host, "*.test.example")) return "DIRECT";
  if (shExpMatch(host, "10.*") || shExpMatch(host, "192.168.*")) return "DIRECT";
  if (dnsDomainIs(host, ".ads.example")) return "PROXY 127.0.0.1:9";
  if (url.substring(0, 6) == "https:")
    return "PROXY secure.corp.example:3128; PROXY backup.corp.example:3128; DIRECT";
  return "PROXY proxy1.corp.example:3128; PROXY proxy2.corp.example:3128; DIRECT";
}
"""

HOSTS = ["intranet", "wiki.corp.example", "build.corp.example", "a.lab.example",
         "x.partner.example", "img.cdn.example", "updates.vendor.example", "www.bank.example",
         "mail.example.org", "v.video.example", "tax.gov.example", "10.1.2.3", "t.ads.example",
         "www.example.com", "news.example.net", "shop.example.org", "docs.example.io",
         "localhost", "db.internal.example"]

ONE_URL = "http://www.example.com/index.html"


def make_urls(count):
    rng = random.Random(1)
    urls = []
    for i in range(count):
        scheme = "https://" if rng.randrange(3) == 0 else "http://"
        # https: URLs reach a script cut to scheme://host/ in the system library, whole in the
        # peers: no rule looks past the host of one, so every engine sees the same question.
        suffix = ".iso" if i % 17 == 0 and scheme == "http://" else ".html"
        urls.append(f"{scheme}{rng.choice(HOSTS)}/page/{i}{suffix}")
    return urls


class Case:
    def __init__(self, group, tool, argv, env, stdin, answers, same_as=None):
        self.group = group        # what is compared, e.g. "env, 1 URL"
        self.tool = tool          # which program, e.g. "webproxy-lookup"
        self.argv = argv
        self.env = env
        self.stdin = stdin        # a path, or None for /dev/null
        self.answers = answers    # stdout -> [answer per URL], for the agreement check
        self.same_as = same_as    # another group whose answers these must equal too
        self.runs = 0             # timed runs, set from the first run's time
        self.samples = []         # nanoseconds
        self.cpu = []             # seconds of user + system time (waited-for children included)
        self.crashes = 0          # a peer's runs that died of a signal, and were run again

    @property
    def name(self):
        return f"{self.group} / {self.tool}"


def spawn_and_wait(case, stdout="/dev/null", stderr="/dev/null"):
    # libproxy's tool dies of SIGSEGV now and then with its JavaScript plugin (about one run in
    # 30 of 50 URLs): a peer's run that a signal ends is counted and run again, twice at most.
    # This library's tools get no such allowance.
    for _ in range(2):
        result = spawn_once(case, stdout, stderr)
        if result is not None:
            return result
        case.crashes += 1
    return spawn_once(case, stdout, stderr, retry=False)


def spawn_once(case, stdout, stderr, retry=True):
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, case.stdin or "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
        (os.POSIX_SPAWN_OPEN, 2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
    ]
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    pid = os.posix_spawn(case.argv[0], case.argv, case.env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.clock_gettime_ns(time.CLOCK_MONOTONIC) - start
    code = os.waitstatus_to_exitcode(status)
    if code < 0 and retry and not case.tool.startswith("webproxy-"):
        return None
    if code != 0:
        if stderr != "/dev/null":
            with open(stderr, encoding="utf-8", errors="replace") as f:
                sys.stderr.write(f.read())
        sys.exit(f"process_bench: {case.name} exited with {code}: {' '.join(case.argv)}")
    return elapsed, usage.ru_utime + usage.ru_stime


# Each tool's output, reduced to one comparable answer per URL.
def lookup_answers(out):   # "URL<TAB>proxy-url ..." per URL
    return [line.split("\t", 1)[1] for line in out.splitlines()]


def libproxy_answers(out):  # "proxy-url ..." per URL
    return out.splitlines()


def pac_answers(out):      # "URL<TAB>ANSWER" per URL
    return [line.split("\t", 1)[1] for line in out.splitlines()]


def pactester_answers(out):  # "ANSWER" alone for -u, "URL : ANSWER" per URL for -f
    return [line.split(" : ", 1)[-1] for line in out.splitlines()]


def gsettings(env, *args):
    subprocess.run(["gsettings", "set", *args], env=env, check=True)


def build_cases(args, work):
    build = os.path.abspath(args.build_dir)
    lookup = os.path.join(build, "tools", "webproxy-lookup")
    pac = os.path.join(build, "tools", "webproxy-pac")
    for path in (lookup, pac):
        if not os.access(path, os.X_OK):
            sys.exit(f"process_bench: {path} is missing: cmake --preset release && cmake --build "
                     "build/release --target webproxy-lookup webproxy-pac webproxy-pac-helper")
    pactester = shutil.which("pactester")
    libproxy = shutil.which("proxy")
    have_gsettings = shutil.which("gsettings") is not None

    script = os.path.join(work, "corporate.pac")
    with open(script, "w", encoding="utf-8") as f:
        f.write(CORPORATE_PAC)
    urls_path = os.path.join(work, "urls.txt")
    with open(urls_path, "w", encoding="utf-8") as f:
        f.write("".join(u + "\n" for u in make_urls(args.urls)))

    base = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "TZ": "UTC"}
    # A sanitizer build's options (the answer check runs in those presets too).
    base.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    environment = dict(base, http_proxy="http://proxy.example:3128",
                       https_proxy="http://proxy.example:3128",
                       no_proxy="localhost,127.0.0.1,.internal.example")
    # GNOME sessions as both libraries recognise one; the settings in a keyfile of their own.
    gnome_session = {"GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME",
                     "DESKTOP_SESSION": "gnome"}
    gnome_manual = dict(base, XDG_CONFIG_HOME=os.path.join(work, "gnome-manual"), **gnome_session)
    gnome_auto = dict(base, XDG_CONFIG_HOME=os.path.join(work, "gnome-auto"), **gnome_session)
    pac_env = dict(base, auto_proxy="file://" + script)
    if have_gsettings:
        s = dict(gnome_manual)
        gsettings(s, "org.gnome.system.proxy", "mode", "manual")
        gsettings(s, "org.gnome.system.proxy.http", "host", "gnome-proxy.example")
        gsettings(s, "org.gnome.system.proxy.http", "port", "8080")
        gsettings(s, "org.gnome.system.proxy.https", "host", "gnome-proxy.example")
        gsettings(s, "org.gnome.system.proxy.https", "port", "8443")
        gsettings(s, "org.gnome.system.proxy", "ignore-hosts",
                  "['localhost', '127.0.0.0/8', '*.internal.example']")
        a = dict(gnome_auto)
        gsettings(a, "org.gnome.system.proxy", "mode", "auto")
        gsettings(a, "org.gnome.system.proxy", "autoconfig-url", "file://" + script)

    cases = []
    for count, stdin, tail in ((1, None, [ONE_URL]), (args.urls, urls_path, [])):
        n = f"{count} URL" + ("s" if count > 1 else "")
        cases.append(Case(f"pac tool, {n}", "webproxy-pac", [pac, script, *tail], base, stdin,
                          pac_answers))
        if pactester:
            peer = [pactester, "-p", script] + (["-u", ONE_URL] if tail else ["-f", urls_path])
            cases.append(Case(f"pac tool, {n}", "pactester", peer, base, None, pactester_answers))
        settings = [("environment", environment)]
        if have_gsettings:
            settings += [("GNOME manual", gnome_manual), ("GNOME auto (PAC file)", gnome_auto)]
        for label, env in settings:
            cases.append(Case(f"{label}, {n}", "webproxy-lookup", [lookup, "--system", *tail], env,
                              stdin, lookup_answers))
            if libproxy:
                cases.append(Case(f"{label}, {n}", "libproxy proxy", [libproxy, *tail], env, stdin,
                                  libproxy_answers))
        cases.append(Case(f"auto_proxy=file: (PAC file), {n}", "webproxy-lookup",
                          [lookup, "--system", *tail], pac_env, stdin, lookup_answers,
                          same_as=f"GNOME auto (PAC file), {n}" if have_gsettings else None))
    # What starting any process costs here, and the PAC tool without a script (no helper, no
    # JavaScript engine): the floors under the rows above.
    cases.append(Case("floor", "/bin/true", ["/bin/true"], base, None, None))
    cases.append(Case("floor", "webproxy-pac --version", [pac, "--version"], base, None, None))
    missing = []
    if not pactester:
        missing.append("pactester not found (Debian's libpacparser1): left out")
    if not libproxy:
        missing.append("proxy not found (Debian's libproxy-tools): left out")
    if not have_gsettings:
        missing.append("gsettings not found (libglib2.0-bin): the GNOME cases are left out")
    for note in missing:
        print("process_bench: " + note, file=sys.stderr)
    if missing and args.require_peers:
        sys.exit("process_bench: a peer is missing (--require-peers)")
    if args.only:
        cases = [c for c in cases if args.only in c.name]
    return cases


def check_agreement(cases, work, args):
    """Runs every case once and fails unless each group's programs give the same answers.

    That run's time also sets each case's number of runs: as many as fit in --case-seconds, at
    most --runs and at least 5, so one slow peer does not hold the whole benchmark for an hour.
    """
    by_group = {}
    for case in cases:
        out = os.path.join(work, "out")
        first, _ = spawn_and_wait(case, stdout=out, stderr=os.path.join(work, "err"))
        case.runs = max(5, min(args.runs, int(args.case_seconds * 1e9 / first)))
        if case.answers is None:  # a floor: nothing to compare
            continue
        with open(out, encoding="utf-8", errors="replace") as f:
            by_group.setdefault(case.group, []).append((case, case.answers(f.read())))
    for group, results in by_group.items():
        ref_case, ref = results[0]
        if not ref:
            sys.exit(f"process_bench: {ref_case.name} printed no answer")
        for case, answers in results:
            # The PAC script's answers are the same whichever way the script was configured.
            against = [results[0]] + (by_group[case.same_as][:1] if case.same_as else [])
            for other, expected in against:
                if answers != expected:
                    at = next(i for i in range(max(len(expected), len(answers)))
                              if i >= len(expected) or i >= len(answers)
                              or expected[i] != answers[i])
                    sys.exit(f"process_bench: {case.name} and {other.name} disagree at answer "
                             f"{at}: {answers[at:at + 1]} against {expected[at:at + 1]}")


def quartiles(samples):
    q = statistics.quantiles(samples, n=4, method="inclusive") if len(samples) > 1 else samples * 3
    return q[0], statistics.median(samples), q[2]


def report(cases, args, load_before, load_after):
    cores = len(os.sched_getaffinity(0))
    print(f"up to {args.runs} interleaved runs per case, {cores} processors, load average "
          f"{load_before[0]:.2f} before, {load_after[0]:.2f} after; milliseconds of wall clock "
          "from posix_spawn to wait4")
    print()
    print("| case | program | runs | median | quartiles | fastest | CPU (median) | peer / tool |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    tool_median = {}
    for case in cases:
        q1, med, q3 = quartiles(case.samples)
        ratio = ""
        if case.group == "floor":
            pass
        elif case.tool.startswith("webproxy-"):
            tool_median[case.group] = med
        elif case.group in tool_median:
            ratio = f"{med / tool_median[case.group]:.2f}x"
        crashed = f" ({case.crashes} crashed, run again)" if case.crashes else ""
        print(f"| {case.group} | {case.tool}{crashed} | {len(case.samples)} | {med / 1e6:.2f} | {q1 / 1e6:.2f}-{q3 / 1e6:.2f} | "
              f"{min(case.samples) / 1e6:.2f} | {statistics.median(case.cpu) * 1e3:.2f} | {ratio} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--urls", type=int, default=10000)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--case-seconds", type=float, default=60,
                        help="fewer runs for a case whose runs would take longer than this")
    parser.add_argument("--only", default="", help="keep the cases whose name holds this")
    parser.add_argument("--json", help="write every sample here")
    parser.add_argument("--check", action="store_true",
                        help="only run every case once and compare the answers")
    parser.add_argument("--require-peers", action="store_true",
                        help="fail when pactester, proxy or gsettings is missing")
    args = parser.parse_args()
    if args.runs < 2 or args.urls < 2:
        parser.error("--runs and --urls must be at least 2")

    with tempfile.TemporaryDirectory(prefix="process-bench.") as work:
        cases = build_cases(args, work)
        check_agreement(cases, work, args)
        if args.check:
            groups = {c.group for c in cases if c.answers is not None}
            print(f"process_bench: {len(cases)} programs agree in {len(groups)} cases")
            return
        for _ in range(args.warmup):
            for case in cases:
                if case.runs == args.runs:
                    spawn_and_wait(case)
        rng = random.Random(2)
        load_before = os.getloadavg()
        for r in range(args.runs):
            order = list(cases)
            rng.shuffle(order)
            for case in order:
                # A case with fewer runs takes part in rounds spread over the whole run.
                if (r + 1) * case.runs // args.runs == r * case.runs // args.runs:
                    continue
                elapsed, cpu = spawn_and_wait(case)
                case.samples.append(elapsed)
                case.cpu.append(cpu)
        load_after = os.getloadavg()
    report(cases, args, load_before, load_after)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"runs": args.runs, "urls": args.urls, "load": [load_before, load_after],
                       "cases": [{"group": c.group, "tool": c.tool, "ns": c.samples,
                                  "cpu_s": c.cpu} for c in cases]}, f)
            f.write("\n")


if __name__ == "__main__":
    main()
