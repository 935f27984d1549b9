#!/usr/bin/env python3
"""The daemon on a real line beside Debian's mbpoll, as ratios.

Usage: bench/line_bench.py [--build DIR] [--brakvel PATH] [--baseline PATH] [--seconds N]

Every run plays a libmodbus slave (tests/modbus_peer) behind a socat pty pair
whose traffic socat logs with time stamps, so requests, cycles and round trips
are counted on the line itself. CPU time comes from /proc/PID/schedstat
(nanoseconds), resident memory from /proc/PID/status. All runs go at once, side
by side, so the machine's load is the same for all of them:

  line     brakvel: 10 blocks of 10 registers, poll_time 20, one rule
  mbpoll   mbpoll -l 10 -c 10 polling its own slave on the same kind of line
  rules    brakvel: one block and 10,000 rules, all different, none holding
  bare     brakvel: the same block without rules (the baseline of "rules")

With --baseline, another build of the daemon plays the same three roles on
lines of its own in the same run, and its figures are printed after.

It prints CPU per transaction (brakvel / mbpoll), the CPU of 10,000 rules
evaluated after one block and per evaluation, the cycle period against the
mandated schedule (blocks x (5 ms + round trip) + 5 ms + 4 x poll_time), the
resident memory per configured rule and the growth of resident memory over the
measured time.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

POLL_TIME_MS = 20
LINE_BLOCKS = 10
BLOCK_REGISTERS = 10
RULE_COUNT = 10000
WARM_UP_S = 3.0
REQUEST = re.compile(r"^> (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d+)\s+length=(\d+)")
REPLY = re.compile(r"^< (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d+)\s+length=(\d+)")


def ensure_mbpoll():
    if shutil.which("mbpoll"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "mbpoll"], check=True)


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stamp(match):
    # socat prints the fraction of the second in microseconds, zero-padded to nine places.
    t = time.mktime(tuple(int(match.group(i)) for i in range(1, 7)) + (0, 0, -1))
    return t + int(match.group(7)) / 1e6


class line:
    """A socat pty pair with a libmodbus slave on its far end."""

    def __init__(self, directory, name, peer):
        self.near = os.path.join(directory, name + "_near")
        self.far = os.path.join(directory, name + "_far")
        self.log = os.path.join(directory, name + "_socat.log")
        self.socat = subprocess.Popen(
            ["socat", "-d", "-v", "-x", f"pty,raw,echo=0,link={self.near}", f"pty,raw,echo=0,link={self.far}"],
            stderr=open(self.log, "w"))
        while not (os.path.exists(self.near) and os.path.exists(self.far)):
            time.sleep(0.02)
        presets = [f"{a}={a * 7 % 1000}" for a in range(LINE_BLOCKS * 16)]
        self.peer = subprocess.Popen([peer, self.far, "1"] + presets, stdout=subprocess.PIPE)
        self.peer.stdout.readline()  # "ready"

    def requests(self, start, end):
        """(request time, first request byte after the function, reply time or None) on the line."""
        found = []
        with open(self.log) as f:
            text = f.read().splitlines()
        for i, row in enumerate(text):
            m = REQUEST.match(row)
            if m and int(m.group(8)) == 8:
                t = stamp(m)
                if start <= t <= end:
                    found.append([t, text[i + 1].split()[2:4], None])
            r = REPLY.match(row)
            if r and found and found[-1][2] is None:
                found[-1][2] = stamp(r)
        return found

    def close(self):
        for p in (self.peer, self.socat):
            p.terminate()
            p.wait()


def write_config(directory, name, device, blocks, rules):
    text = [f"[common]\nlogfile={directory}/{name}.log\npoll_time={POLL_TIME_MS}\nquantize=60\n",
            f"[port1]\ndevice={device}\nspeed=115200\ndatabits=8\nstopbits=1\nparity=0\n",
            "[device1]\nprotocol=modbus\naddress=1\nname=meter\nport=port1\n"]
    for b in range(blocks):
        text.append(f"register{b}={b * 16:x},{BLOCK_REGISTERS},v{b}_\n")
    for r in range(rules):
        # All different, so none shares a compiled form; none ever holds.
        text.append(f"[state{r}]\nname=s{r}\nmessage=m{r}\nreaction=log\n"
                    f"condition=(v0_{r % BLOCK_REGISTERS} & {r + 1}) > {r + 70000} && v0_0 >> 2 < 10\n")
    path = os.path.join(directory, name + ".conf")
    with open(path, "w") as f:
        f.write("".join(text))
    return path


def measure(processes, seconds):
    """CPU ns and RSS KiB of each process at the start and the end of the window."""
    time.sleep(WARM_UP_S)
    start = time.time()
    first = {n: (cpu_ns(p.pid), rss_kib(p.pid)) for n, p in processes.items()}
    time.sleep(seconds)
    end = time.time()
    last = {n: (cpu_ns(p.pid), rss_kib(p.pid)) for n, p in processes.items()}
    return start, end, first, last


def cycles(requests):
    """Request times of the first block: one per cycle."""
    first_block = requests[0][1] if requests else None
    return [t for t, where, _ in requests if where == first_block]


def report(tag, path, cpu, requests, first, last, start, end, mbpoll_us):
    """The figures of one daemon; tag prefixes the names of its roles."""
    line_name, rules_name, bare_name = tag + "line", tag + "rules", tag + "bare"
    print(f"{tag or 'brakvel '}{path}:")
    per_transaction = cpu[line_name] / max(1, len(requests[line_name])) / 1000
    print(f"  CPU per transaction: {per_transaction:.1f} us over {len(requests[line_name])} transactions,"
          f" ratio to mbpoll {per_transaction / mbpoll_us:.2f} (goal <= 0.6)")

    def per_cycle(name):
        return cpu[name] / max(1, len(cycles(requests[name])))

    rules_ns = per_cycle(rules_name) - per_cycle(bare_name)
    print(f"  CPU of {RULE_COUNT} rules after one block: {rules_ns / 1e6:.2f} ms (goal <= 5 ms),"
          f" {rules_ns / RULE_COUNT:.0f} ns per evaluation")

    starts = cycles(requests[line_name])
    period = (starts[-1] - starts[0]) / (len(starts) - 1) if len(starts) > 1 else float("nan")
    trips = [reply - t for t, _, reply in requests[line_name] if reply]
    round_trip = sum(trips) / len(trips) if trips else float("nan")
    schedule = LINE_BLOCKS * (0.005 + round_trip) + 0.005 + 4 * POLL_TIME_MS / 1000
    print(f"  cycle period {period * 1000:.2f} ms, schedule {schedule * 1000:.2f} ms (round trip"
          f" {round_trip * 1000:.3f} ms): ratio {period / schedule:.4f} (goal <= 1.02)")

    per_rule = (last[rules_name][1] - last[bare_name][1]) / RULE_COUNT
    print(f"  resident memory per configured rule: {per_rule:.2f} KiB (goal <= 8 KiB)")
    for n in (line_name, rules_name):
        print(f"  resident memory of '{n}' over {end - start:.0f} s: {first[n][1]} KiB -> {last[n][1]} KiB"
              f" (growth {last[n][1] - first[n][1]} KiB)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--brakvel", default=None, help="daemon to measure (default BUILD/brakvel)")
    parser.add_argument("--baseline", default=None, help="another daemon, measured beside it in the same run")
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    brakvel = args.brakvel or os.path.join(args.build, "brakvel")
    peer = os.path.join(args.build, "tests", "modbus_peer")
    if not os.path.exists(peer):
        sys.exit(f"{peer} is missing: build the tests first")
    ensure_mbpoll()

    daemons = {"": brakvel}
    if args.baseline:
        daemons["baseline "] = args.baseline
    roles = [(tag + name, path, blocks, rules) for tag, path in daemons.items()
             for name, blocks, rules in (("line", LINE_BLOCKS, 1), ("rules", 1, RULE_COUNT), ("bare", 1, 0))]

    directory = tempfile.mkdtemp(prefix="brakvel-bench-")
    lines = {n: line(directory, n.replace(" ", "_"), peer) for n in [r[0] for r in roles] + ["mbpoll"]}
    processes = {}
    try:
        for name, path, blocks, rules in roles:
            conf = write_config(directory, name.replace(" ", "_"), lines[name].near, blocks, rules)
            processes[name] = subprocess.Popen([path, "-c", conf], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
        processes["mbpoll"] = subprocess.Popen(
            ["mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-r", "1", "-c", str(BLOCK_REGISTERS),
             "-t", "4", "-l", "10", lines["mbpoll"].near], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        start, end, first, last = measure(processes, args.seconds)
    finally:
        for p in processes.values():
            p.send_signal(signal.SIGTERM)
            p.wait()
        time.sleep(0.2)
        for l in lines.values():
            l.close()

    cpu = {n: last[n][0] - first[n][0] for n in processes}
    requests = {n: lines[n].requests(start, end) for n in processes}
    mbpoll_us = cpu["mbpoll"] / max(1, len(requests["mbpoll"])) / 1000
    print(f"mbpoll: {len(requests['mbpoll'])} transactions in {end - start:.0f} s, {mbpoll_us:.1f} us CPU each")
    for tag, path in daemons.items():
        report(tag, path, cpu, requests, first, last, start, end, mbpoll_us)
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
