#!/usr/bin/env python3
"""Soak and churn of the service manager.

    tests/load/soak.py [--bin build/bin] [--connections 10000] [--cycles 1000] [--restarts 100]

1. Connections: --connections connections to the service manager, of every kind a peer makes
   (a listing asked and read, a request left half sent, nothing sent at all), one after another.
2. Churn: --cycles times a host registers a name of its own and a name shared by every cycle,
   and is killed with SIGKILL; the next cycle's host registers the shared name again.
   After 1 and 2 the service manager's descriptors, registry size and memory must be back at
   their starting values (memory within --rss-slack-kib).
3. Restarts: the service manager is stopped (SIGTERM and SIGKILL in turn) and started again
   --restarts times while a loop runs `kelvo list` without pause. Every listing must end, and
   either show right lines only (a name with its own descriptor, in order, as many as the
   count says) or end with the lost-manager diagnostic and status 20. A listing that starts
   once every name is registered again and ends before the next stop must show every name.
Prints the figures; exits 1 on any wrong answer or leak.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemons  # noqa: E402

LINE = re.compile(r"^(\d+)\t(.*): \[(.*)\]$")
LOST = re.compile(r"^kelvo: Lost the service manager: .* \(status -?\d+\)\n$")
UNREACHABLE = "kelvo: Unable to get default service manager!\n"


def parse():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--bin", default=os.path.join(root, "build", "bin"))
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--restarts", type=int, default=100)
    parser.add_argument("--rss-slack-kib", type=int, default=256)
    return parser.parse_args()


def steady_hosts(paths):
    """Three hosts of 20 names each, alive for the whole run."""
    model = {}
    hosts = []
    for index in range(3):
        names = {f"soak.h{index}.s{i:02d}": f"kelvo.soak.IHost{index}" for i in range(20)}
        model.update(names)
        hosts.append(daemons.start([paths["kelvo-services"]] +
                                   [f"{n}={d}" for n, d in names.items()]))
    return model, hosts


def wait_for_count(count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if daemons.manager_list_count(timeout=1.0) == count:
            return True
        time.sleep(0.01)
    return False


def connections(total):
    request = daemons.list_request()
    for i in range(total):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
            peer.settimeout(5)
            peer.connect(daemons.MANAGER_SOCKET)
            kind = i % 4
            if kind == 0:
                peer.sendall(request)
                daemons._receive(peer, 40)
            elif kind == 1:
                peer.sendall(request[:len(request) // 2])
            elif kind == 2:
                peer.sendall(request[:20])


def churn(paths, cycles):
    failures = 0
    for cycle in range(cycles):
        argv = [paths["kelvo-services"], "soak.churn=kelvo.soak.IChurn",
                f"soak.churn.{cycle}=kelvo.soak.IChurn"]
        try:
            host = daemons.start(argv)
        except RuntimeError as error:
            failures += 1
            if failures <= 5:
                print(f"  cycle {cycle}: {error}")
            continue
        if cycle % 100 == 0:
            out = subprocess.run([paths["kelvo"], "check", "soak.churn"], stdout=subprocess.PIPE,
                                 timeout=30).stdout.decode()
            if out != "Service soak.churn: found\n":
                failures += 1
                print(f"  cycle {cycle}: check said {out!r}")
        daemons.stop(host, sig=9)
    return failures


class Listings(threading.Thread):
    """`kelvo list` in a loop, every output judged against the model."""

    def __init__(self, kelvo, model):
        super().__init__(daemon=True)
        self.kelvo, self.model = kelvo, model
        self.stopping = False
        self.records = []  # (start, end, kind, detail)

    def run(self):
        while not self.stopping:
            began = time.monotonic()
            try:
                result = subprocess.run([self.kelvo, "list"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=60)
                kind, detail = self.judge(result.returncode, result.stdout.decode(),
                                          result.stderr.decode())
            except subprocess.TimeoutExpired:
                kind, detail = "wrong", "did not end within 60 s"
            self.records.append((began, time.monotonic(), kind, detail))

    def judge(self, status, out, err):
        lines = out.split("\n")
        if out and lines[-1] != "":
            return "wrong", f"output does not end with a newline: {out[-100:]!r}"
        lines = lines[:-1]
        shown = 0
        if lines:
            header = re.match(r"^Found (\d+) services:$", lines[0])
            if not header:
                return "wrong", f"first line {lines[0]!r}"
            count = int(header.group(1))
            previous = None
            for index, line in enumerate(lines[1:]):
                match = LINE.match(line)
                if not match or int(match.group(1)) != index:
                    return "wrong", f"line {line!r}"
                name, descriptor = match.group(2), match.group(3)
                if self.model.get(name) != descriptor:
                    return "wrong", f"line {line!r} names no such service or descriptor"
                if previous is not None and name <= previous:
                    return "wrong", f"line {line!r} out of order"
                previous = name
            shown = len(lines) - 1
            if shown > count:
                return "wrong", f"{shown} lines after Found {count}"
        if status == 0:
            if err or not lines or shown != count:
                return "wrong", f"status 0 with {shown} lines of {out[:40]!r}, stderr {err!r}"
            return ("full" if count == len(self.model) else "partial"), count
        if status == 20 and (LOST.match(err) or err == UNREACHABLE):
            return "lost", err.strip()
        return "wrong", f"status {status}, stderr {err!r}, {shown} lines"


def restarts(paths, model, count):
    manager = daemons.start([paths["kelvo-servicemanager"]])
    if not wait_for_count(len(model)):
        sys.exit("the hosts did not register with the first service manager")
    listings = Listings(paths["kelvo"], model)
    listings.start()
    quiet = []  # (from, to): every name registered and the manager running
    full_since = time.monotonic()
    slow = 0
    for restart in range(count):
        time.sleep(0.1)
        quiet.append((full_since, time.monotonic()))
        daemons.stop(manager, sig=15 if restart % 2 == 0 else 9)
        manager = daemons.start([paths["kelvo-servicemanager"]])
        began = time.monotonic()
        if not wait_for_count(len(model)):
            slow += 1
            print(f"  restart {restart}: names not all back within 10 s")
        full_since = time.monotonic()
        if full_since - began > 2:
            print(f"  restart {restart}: {full_since - began:.1f} s to register every name")
    time.sleep(1)
    quiet.append((full_since, time.monotonic()))
    listings.stopping = True
    listings.join()
    daemons.stop(manager)

    wrong = [r for r in listings.records if r[2] == "wrong"]
    for began, ended, kind, detail in listings.records:
        if kind != "full" and any(a <= began and ended <= b for a, b in quiet):
            wrong.append((began, ended, "wrong", f"{kind} ({detail}) while every name was there"))
    kinds = {k: sum(1 for r in listings.records if r[2] == k)
             for k in ("full", "partial", "lost", "wrong")}
    longest = max((r[1] - r[0] for r in listings.records), default=0)
    print(f"restarts: {count}, listings {len(listings.records)} (every name {kinds['full']}, "
          f"while names came back {kinds['partial']}, lost-manager diagnostic {kinds['lost']}), "
          f"wrong {len(wrong)}, longest listing {longest:.2f} s")
    for record in wrong[:5]:
        print("  WRONG:", record[3])
    return not wrong and slow == 0


def main():
    args = parse()
    daemons.private_namespace()
    paths = daemons.binaries(args.bin)
    ok = True

    manager = daemons.start([paths["kelvo-servicemanager"]])
    model, hosts = steady_hosts(paths)
    try:
        if not wait_for_count(len(model)):
            sys.exit("the hosts did not register")
        connections(100)  # warm up: the listing cache and the allocator's first arenas
        time.sleep(0.2)
        start = daemons.sample(manager.pid)
        start_count = daemons.manager_list_count()
        print(f"start: manager {start['rss_kib']} KiB, {start['fds']} fds, "
              f"{start_count} names")

        began = time.monotonic()
        connections(args.connections)
        time.sleep(0.5)
        after = daemons.sample(manager.pid)
        after_count = daemons.manager_list_count()
        print(f"after {args.connections} connections in {time.monotonic() - began:.1f} s: "
              f"manager {after['rss_kib']} KiB, {after['fds']} fds, {after_count} names")
        ok &= check(start, start_count, after, after_count, args.rss_slack_kib)

        began = time.monotonic()
        failures = churn(paths, args.cycles)
        time.sleep(0.5)
        after = daemons.sample(manager.pid)
        after_count = daemons.manager_list_count()
        print(f"after {args.cycles} register/SIGKILL cycles in {time.monotonic() - began:.1f} s: "
              f"manager {after['rss_kib']} KiB, {after['fds']} fds, {after_count} names, "
              f"failed cycles {failures}")
        ok &= failures == 0
        ok &= check(start, start_count, after, after_count, args.rss_slack_kib)
        daemons.stop(manager)

        ok &= restarts(paths, model, args.restarts)
    finally:
        daemons.stop(manager)
        for host in hosts:
            daemons.stop(host)
    print("result:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


def check(start, start_count, after, after_count, slack):
    ok = True
    if after["fds"] != start["fds"]:
        print(f"  LEAK: {after['fds']} descriptors, {start['fds']} at the start")
        ok = False
    if after_count != start_count:
        print(f"  LEAK: {after_count} names, {start_count} at the start")
        ok = False
    if after["rss_kib"] > start["rss_kib"] + slack:
        print(f"  GROWTH: VmRSS {after['rss_kib']} KiB, {start['rss_kib']} KiB at the start")
        ok = False
    return ok


if __name__ == "__main__":
    sys.exit(main())
