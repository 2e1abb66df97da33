#!/usr/bin/env python3
"""Load: concurrent clients looping `kelvo list`, `kelvo check` and `kelvo call` against many
registered names in several hosts, every output checked against what must be there.

    tests/load/load.py [--bin build/bin] [--clients 32] [--seconds 30] [--names 1000]
                       [--per-host 250] [--rounds 10]

Each round runs the clients for --seconds against the same daemons. Before the first round
and after each one, the service manager's and every host's resident memory (VmRSS), open
descriptors and threads are read; descriptors must be back at their starting value once the
clients have finished, and memory must not keep growing after the first round. Threads are
shown, not checked: a host's pool keeps the workers it has started, up to its bound. Prints
the figures of every round; exits 1 on any failed command, wrong output or leak.
"""
import argparse
import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemons  # noqa: E402

CALL_VALUES = [0, 1, -1, 7, 2147483647, -2147483648, 123456, 42]


def parse():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--bin", default=os.path.join(root, "build", "bin"))
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--names", type=int, default=1000)
    parser.add_argument("--per-host", type=int, default=250)
    parser.add_argument("--rounds", type=int, default=10)
    # Memory may settle into a larger arena once; after the first round it must not grow by
    # more than this per host across the remaining rounds.
    parser.add_argument("--rss-growth-kib", type=int, default=1024)
    return parser.parse_args()


def run(argv, timeout=60):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace"), \
        result.stderr.decode(errors="replace")


class Model:
    def __init__(self, names, per_host):
        self.hosts = []  # (descriptor, [names])
        self.descriptor_of = {}
        for first in range(0, names, per_host):
            host = len(self.hosts)
            descriptor = f"kelvo.load.IEcho{host}"
            members = [f"load.h{host}.s{i:04d}" for i in range(first, min(names, first + per_host))]
            self.hosts.append((descriptor, members))
            for name in members:
                self.descriptor_of[name] = descriptor
        self.names = sorted(self.descriptor_of)
        lines = [f"Found {len(self.names)} services:"]
        lines += [f"{i}\t{name}: [{self.descriptor_of[name]}]" for i, name in enumerate(self.names)]
        self.listing = "\n".join(lines) + "\n"
        self.call_output = {}  # (descriptor, value) -> output


class Client(threading.Thread):
    def __init__(self, kelvo, model, until, seed):
        super().__init__(daemon=True)
        self.kelvo, self.model, self.until = kelvo, model, until
        self.random = random.Random(seed)
        self.counts = {"list": 0, "check": 0, "call": 0}
        self.failures = []

    def fail(self, argv, status, out, err):
        if len(self.failures) < 5:
            self.failures.append(f"{' '.join(argv[1:])}: status {status}\n{out}{err}")
        else:
            self.failures.append("")

    def run(self):
        while time.monotonic() < self.until:
            kind = self.random.choice(("list", "check", "check", "call", "call"))
            if kind == "list":
                argv = [self.kelvo, "list"]
                expected = self.model.listing
            elif kind == "check":
                name = self.random.choice(self.model.names)
                if self.random.random() < 0.2:
                    name = name + ".missing"
                    expected = f"Service {name}: not found\n"
                else:
                    expected = f"Service {name}: found\n"
                argv = [self.kelvo, "check", name]
            else:
                name = self.random.choice(self.model.names)
                value = self.random.choice(CALL_VALUES)
                argv = [self.kelvo, "call", name, "1", "i32", str(value)]
                expected = self.model.call_output[(self.model.descriptor_of[name], value)]
            status, out, err = run(argv)
            if status != 0 or out != expected or err != "":
                self.fail(argv, status, out, err)
            self.counts[kind] += 1


def snapshot(processes):
    return {label: daemons.sample(p.pid) for label, p in processes.items()}


def main():
    args = parse()
    daemons.private_namespace()
    paths = daemons.binaries(args.bin)
    model = Model(args.names, args.per_host)

    manager = daemons.start([paths["kelvo-servicemanager"]])
    processes = {"manager": manager}
    try:
        for index, (descriptor, members) in enumerate(model.hosts):
            argv = [paths["kelvo-services"]] + [f"{name}={descriptor}" for name in members]
            processes[f"host{index}"] = daemons.start(argv, timeout=30)

        status, out, err = run([paths["kelvo"], "list"])
        if status != 0 or out != model.listing:
            sys.exit(f"the listing is not the model's before any load:\n{out[:500]}{err}")
        # The expected reply of every call: the same for every name of a descriptor. Each one
        # is also checked against what the echo must hold: the token and the value.
        for descriptor, members in model.hosts:
            for value in CALL_VALUES:
                status, out, err = run([paths["kelvo"], "call", members[0], "1", "i32",
                                        str(value)])
                wanted = (f'"{descriptor}"', f"{value}\n")
                if status != 0 or err or not out.startswith("Result: Parcel(") or \
                        not all(w in out for w in wanted):
                    sys.exit(f"unexpected call output:\n{out}{err}")
                model.call_output[(descriptor, value)] = out

        time.sleep(0.5)  # as after each round: the hosts see the checks' connections close
        start = snapshot(processes)
        print(f"{len(model.names)} names in {len(model.hosts)} hosts, {args.clients} clients, "
              f"{args.seconds:g} s a round")
        print("start:", format_snapshot(start))
        ok = True
        after_first = None
        for round_number in range(1, args.rounds + 1):
            until = time.monotonic() + args.seconds
            began = time.monotonic()
            clients = [Client(paths["kelvo"], model, until, round_number * 1000 + i)
                       for i in range(args.clients)]
            for client in clients:
                client.start()
            for client in clients:
                client.join()
            elapsed = time.monotonic() - began
            time.sleep(0.5)  # the daemons see the last clients' connections close
            end = snapshot(processes)
            counts = {k: sum(c.counts[k] for c in clients) for k in ("list", "check", "call")}
            total = sum(counts.values())
            failures = [f for c in clients for f in c.failures]
            print(f"round {round_number}: {total} commands in {elapsed:.1f} s = "
                  f"{total / elapsed:.0f}/s (list {counts['list']}, check {counts['check']}, "
                  f"call {counts['call']}), failures {len(failures)}")
            print("  end:", format_snapshot(end))
            for failure in failures[:5]:
                if failure:
                    print("  FAILED:", failure)
            if failures:
                ok = False
            for label in processes:
                if end[label]["fds"] != start[label]["fds"]:
                    print(f"  LEAK: {label} has {end[label]['fds']} descriptors, "
                          f"{start[label]['fds']} at the start")
                    ok = False
            if after_first is None:
                after_first = end
            else:
                for label in processes:
                    growth = end[label]["rss_kib"] - after_first[label]["rss_kib"]
                    if growth > args.rss_growth_kib:
                        print(f"  GROWTH: {label} VmRSS grew {growth} KiB since round 1")
                        ok = False
        print("result:", "PASS" if ok else "FAIL")
        return 0 if ok else 1
    finally:
        for label, process in reversed(list(processes.items())):
            daemons.stop(process)


def format_snapshot(snap):
    return ", ".join(f"{label} {s['rss_kib']} KiB {s['fds']} fds {s['threads']} thr"
                     for label, s in snap.items())


if __name__ == "__main__":
    sys.exit(main())
