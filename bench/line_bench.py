#!/usr/bin/env python3
"""The daemon on a real line beside its floor and Debian's mbpoll, as ratios.

Usage: bench/line_bench.py [--build DIR] [--brakvel PATH] [--copies N]
                           [--variant NAME=PATH]... [--baseline PATH] [--seconds N] [--keep]

Every program polls a libmodbus slave (tests/modbus_peer) of its own behind a
socat pty pair whose traffic socat logs with time stamps, so requests, cycles
and round trips are counted on the line itself. CPU time comes from
/proc/PID/schedstat (nanoseconds), resident memory from /proc/PID/status. All
programs run at once, side by side, so the machine's load is the same for all
of them, and each line program runs in --copies copies (default 2), whose
spread shows the run's noise:

  line     brakvel: 10 blocks of 10 registers, poll_time 20, one rule
  floor    bench/line_floor on the same schedule: per block only what the
           schedule mandates (open, set up, flush, write, wait, 5 ms, read,
           restore, close, CRC, decode, one rule), ten system calls
  floor+lock  the same with the line's lock per block (flock), as the daemon
           takes it for a line it shares with the probe
  mbpoll   mbpoll -l 10 -c 10 polling its slave, its port kept open
  rules    brakvel: one block and 10,000 rules, all different, none holding
  bare     brakvel: the same block without rules (the baseline of "rules")

With --pin, each line program, its socat and its slave share one CPU of
their own (taskset): nothing migrates, and the copies' spread narrows from
some 5 % to 1-3 %. What a block costs above the floor is mostly the memory
it touches again after each wake-up (bench/line_footprint.py counts it).

Each --variant NAME=PATH is another build of the daemon that plays "line" in
as many copies, and is reported against the same floor and mbpoll; with
--baseline, another build plays all three daemon roles, reported after.

It prints CPU per transaction against the floor's and mbpoll's (each ratio as
the mean of the copies, with the range over every pairing of copies), each
program's copies and their spread (largest / smallest), the CPU of 10,000
rules evaluated after one block and per evaluation, the cycle period against
the mandated schedule (blocks x (5 ms + round trip) + 5 ms + 4 x poll_time;
the mean period and the median of the cycles, which a loaded machine's late
wake-ups do not move),
the resident memory per configured rule and the growth of resident memory
over the measured time.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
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


def pin_line(index, program, its_line):
    """Puts a line program, its socat and its slave on one CPU of their own (where there are enough)."""
    cpu = str(index % os.cpu_count())
    for pid in (program.pid, its_line.socat.pid, its_line.peer.pid):
        subprocess.run(["taskset", "-pc", cpu, str(pid)], stdout=subprocess.DEVNULL, check=True)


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


def per_transaction_us(cpu, requests, name):
    return cpu[name] / max(1, len(requests[name])) / 1000


def period_ratio(requests):
    """Mean and median cycle period, and the schedule that the line's own round trips give.

    The mean carries every late wake-up that the machine's load causes; the
    median is the period of an undisturbed cycle."""
    starts = cycles(requests)
    period = (starts[-1] - starts[0]) / (len(starts) - 1) if len(starts) > 1 else float("nan")
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    median = statistics.median(gaps) if gaps else float("nan")
    trips = [reply - t for t, _, reply in requests if reply]
    round_trip = sum(trips) / len(trips) if trips else float("nan")
    schedule = LINE_BLOCKS * (0.005 + round_trip) + 0.005 + 4 * POLL_TIME_MS / 1000
    return period, median, schedule, round_trip


def period_text(name, requests, goal):
    period, median, schedule, round_trip = period_ratio(requests)
    return (f"  {name}: cycle period {period * 1000:.2f} ms (median {median * 1000:.2f} ms), schedule"
            f" {schedule * 1000:.2f} ms (round trip {round_trip * 1000:.3f} ms): ratio {period / schedule:.4f},"
            f" median {median / schedule:.4f}{' (goal <= 1.01)' if goal else ''}")


def copies_text(values):
    """The copies' figures and their spread, largest over smallest."""
    shown = ", ".join(f"{v:.1f}" for v in values)
    return f"{shown} us (spread {max(values) / min(values):.3f})"


def ratio_text(mine, theirs):
    """Ratio of the means, with the range over every pairing of copies."""
    mean = (sum(mine) / len(mine)) / (sum(theirs) / len(theirs))
    pairs = [a / b for a in mine for b in theirs]
    return f"{mean:.3f} (copies {min(pairs):.3f} to {max(pairs):.3f})"


def report_line(label, names, cpu, requests, floor_us, mbpoll_us, goal=True):
    """CPU per transaction and the cycle period of one daemon's line copies."""
    mine = [per_transaction_us(cpu, requests, n) for n in names]
    count = sum(len(requests[n]) for n in names)
    print(f"{label}: {copies_text(mine)} CPU per transaction over {count} transactions")
    print(f"  / floor {ratio_text(mine, floor_us)}{' (goal <= 1.05)' if goal else ''}")
    print(f"  / mbpoll {ratio_text(mine, mbpoll_us)}")
    for n in names:
        print(period_text(n, requests[n], goal))
    return mine


def report_rules(tag, cpu, requests, first, last, start, end):
    """The rule and memory figures of one daemon; tag prefixes the names of its roles."""
    line_name, rules_name, bare_name = tag + "line#1", tag + "rules", tag + "bare"

    def per_cycle(name):
        return cpu[name] / max(1, len(cycles(requests[name])))

    rules_ns = per_cycle(rules_name) - per_cycle(bare_name)
    print(f"  CPU of {RULE_COUNT} rules after one block: {rules_ns / 1e6:.2f} ms (goal <= 5 ms),"
          f" {rules_ns / RULE_COUNT:.0f} ns per evaluation")
    per_rule = (last[rules_name][1] - last[bare_name][1]) / RULE_COUNT
    print(f"  resident memory per configured rule: {per_rule:.2f} KiB (goal <= 8 KiB)")
    for n in (line_name, rules_name):
        print(f"  resident memory of '{n}' over {end - start:.0f} s: {first[n][1]} KiB -> {last[n][1]} KiB"
              f" (growth {last[n][1] - first[n][1]} KiB)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--brakvel", default=None, help="daemon to measure (default BUILD/brakvel)")
    parser.add_argument("--copies", type=int, default=2, help="copies of each line program (at least 2)")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                        help="another daemon measured on the line beside, against the same floor")
    parser.add_argument("--baseline", default=None, help="another daemon, measured beside it in the same run")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--keep", action="store_true", help="keep the lines' logs and configurations")
    parser.add_argument("--pin", action="store_true",
                        help="each line program with its socat and slave on one CPU: no migrations, less noise")
    args = parser.parse_args()
    if args.copies < 2:
        sys.exit("--copies: at least 2, so the run shows its noise")
    brakvel = args.brakvel or os.path.join(args.build, "brakvel")
    peer = os.path.join(args.build, "tests", "modbus_peer")
    floor = os.path.join(args.build, "bench", "line_floor")
    for needed in (peer, floor):
        if not os.path.exists(needed):
            sys.exit(f"{needed} is missing: build everything, tests included, first")
    ensure_mbpoll()
    variants = []
    for v in args.variant:
        name, _, path = v.partition("=")
        if not name or not path:
            sys.exit(f"--variant {v}: NAME=PATH")
        variants.append((name, path))

    copies = range(1, args.copies + 1)
    daemons = {"": brakvel}
    if args.baseline:
        daemons["baseline "] = args.baseline
    # (name, program, arguments after the device, or a daemon's blocks and rules)
    roles = []
    for tag, path in daemons.items():
        roles += [(f"{tag}line#{i}", path, (LINE_BLOCKS, 1)) for i in (copies if not tag else [1])]
        roles += [(tag + "rules", path, (1, RULE_COUNT)), (tag + "bare", path, (1, 0))]
    for name, path in variants:
        roles += [(f"{name}#{i}", path, (LINE_BLOCKS, 1)) for i in copies]
    roles += [(f"floor#{i}", floor, None) for i in copies] + [(f"floor+lock#{i}", floor, None) for i in copies]
    roles += [(f"mbpoll#{i}", "mbpoll", None) for i in copies]

    directory = tempfile.mkdtemp(prefix="brakvel-bench-")
    lines = {}
    processes = {}
    try:
        for name, _, _ in roles:
            lines[name] = line(directory, re.sub(r"[^\w]", "_", name), peer)
        for name, path, shape in roles:
            device = lines[name].near
            if name.startswith("floor"):
                command = [path, device, "1", str(LINE_BLOCKS), str(BLOCK_REGISTERS), str(POLL_TIME_MS)]
                if name.startswith("floor+lock#"):
                    command.append("lock")
            elif name.startswith("mbpoll#"):
                command = ["mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-r", "1", "-c",
                           str(BLOCK_REGISTERS), "-t", "4", "-l", "10", device]
            else:
                conf = write_config(directory, re.sub(r"[^\w]", "_", name), device, *shape)
                command = [path, "-c", conf]
            processes[name] = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if args.pin:
                pin_line(len(processes) - 1, processes[name], lines[name])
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
    floor_us = [per_transaction_us(cpu, requests, f"floor#{i}") for i in copies]
    locked_floor_us = [per_transaction_us(cpu, requests, f"floor+lock#{i}") for i in copies]
    mbpoll_us = [per_transaction_us(cpu, requests, f"mbpoll#{i}") for i in copies]
    print(f"one run of {end - start:.0f} s, {args.copies} copies of each line program"
          f"{', each pinned to a CPU with its line' if args.pin else ''}")
    print(f"mbpoll: {copies_text(mbpoll_us)} CPU per transaction")
    print(f"floor: {copies_text(floor_us)} CPU per transaction, / mbpoll {ratio_text(floor_us, mbpoll_us)}")
    for i in copies:
        print(period_text(f"floor#{i}", requests[f"floor#{i}"], False))
    print(f"floor+lock: {copies_text(locked_floor_us)} CPU per transaction, / floor {ratio_text(locked_floor_us, floor_us)}")
    print()
    mine = report_line(f"brakvel {brakvel}", [f"line#{i}" for i in copies], cpu, requests, floor_us, mbpoll_us)
    print(f"  / floor+lock {ratio_text(mine, locked_floor_us)}")
    report_rules("", cpu, requests, first, last, start, end)
    for name, path in variants:
        print()
        theirs = report_line(f"{name} {path}", [f"{name}#{i}" for i in copies], cpu, requests, floor_us, mbpoll_us,
                             goal=False)
        print(f"  / brakvel {ratio_text(theirs, mine)}")
    if args.baseline:
        print()
        report_line(f"baseline {args.baseline}", ["baseline line#1"], cpu, requests, floor_us, mbpoll_us,
                    goal=False)
        report_rules("baseline ", cpu, requests, first, last, start, end)
    if args.keep:
        print(f"logs and configurations kept in {directory}")
    else:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
