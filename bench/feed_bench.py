#!/usr/bin/env python3
"""The feed beside a daemon without it, as ratios in one run.

Usage: unshare -i bench/feed_bench.py [--build DIR] [--seconds N]
       (after a full build with the tests, and cmake --build DIR --target alloc_count)

Every daemon polls its own libmodbus slave (tests/modbus_peer) on a socat pty
pair whose traffic socat logs, so cycles and round trips are counted on the
line: one block of 10 registers, poll_time 20, and 1,000 points whose
heartbeat makes every one of them due in every cycle. Two copies of each role
run at once, side by side, so the run shows its noise:

  nofeed     the points without [feed] (the baseline of the schedule)
  reader     [feed] with a reader that keeps up
  zero       [feed] with a reader, no points (the baseline of the points' CPU)
  noreader   [feed] whose socket nobody binds
  stopped    a reader that binds the socket and never reads
  sigstop    a reader that keeps up but is SIGSTOPped for 30 s of the window

It prints, per role, the cycle period against the schedule (blocks x (5 ms +
round trip) + 5 ms + 4 x poll_time) and that ratio against nofeed's, of the
mean and of the median period (goal within 1 %), the CPU per point per cycle (reader against zero, goal <= 5 us),
heap allocations per cycle (counted by the preloaded alloc_count shim) and
the drops: as the reader saw them in the cycle records and as the daemon
logged them. At the end of the window the readers that did not read start
to, so that the drops are reported.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_bench  # noqa: E402  (the socat line, CPU, cycle and schedule helpers)

POLL_TIME_MS = line_bench.POLL_TIME_MS
line_bench.LINE_BLOCKS = 1  # the schedule of one block a cycle
POINTS = 1000
WARM_UP_S = 3.0
SIGSTOP_AT_S = 5.0
SIGSTOP_FOR_S = 30.0
ROLES = ("nofeed", "reader", "zero", "noreader", "stopped", "sigstop")
COPIES = 2
DROPPED_LOGGED = re.compile(r"takes records again, (\d+) dropped so far")


def reader_main(path, mode, summary):
    """A reader bound at path: reads at once (keep) or from SIGUSR1 on (stop)."""
    reading = [mode == "keep"]
    totals = {"datagrams": 0, "records": 0, "points": 0, "cycles": 0, "dropped": 0}

    def start_reading(*_):
        reading[0] = True

    def finish(*_):
        with open(summary, "w") as f:
            json.dump(totals, f)
        sys.exit(0)

    signal.signal(signal.SIGUSR1, start_reading)
    signal.signal(signal.SIGTERM, finish)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(path):
        os.unlink(path)
    s.bind(path)
    print("ready", flush=True)
    s.settimeout(0.2)
    while True:
        if not reading[0]:
            time.sleep(0.05)
            continue
        try:
            data = s.recv(65536)
        except (socket.timeout, InterruptedError):
            continue
        totals["datagrams"] += 1
        for line in data.split(b"\n"):
            if not line:
                continue
            totals["records"] += 1
            if line.startswith(b'{"type":"point"'):
                totals["points"] += 1
            elif line.startswith(b'{"type":"cycle"'):
                totals["cycles"] += 1
                totals["dropped"] += json.loads(line)["dropped"]


def write_config(directory, name, device, feed, points):
    text = [f"[common]\nlogfile={directory}/{name}.log\npoll_time={POLL_TIME_MS}\nquantize=60\n",
            f"[port1]\ndevice={device}\nspeed=115200\ndatabits=8\nstopbits=1\nparity=0\n"]
    if feed:
        text.append(f"[feed]\nsocket={directory}/{name}.sock\n")
    text.append("[device1]\nprotocol=modbus\naddress=1\nname=meter\nport=port1\nregister0=0,10,v\n")
    for p in range(points):
        text.append(f"point_p{p}=v{p % 10} * 0.5 + {p}\nheartbeat_p{p}=0.001\nunit_p{p}=kW\n")
    path = os.path.join(directory, name + ".conf")
    with open(path, "w") as f:
        f.write("".join(text))
    return path


def allocations(path):
    with open(path, "rb") as f:
        data = f.read(8)
    return struct.unpack("<Q", data)[0] if len(data) == 8 else 0


def start_reader(directory, name, mode):
    summary = os.path.join(directory, name + ".reader.json")
    reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reader",
                               os.path.join(directory, name + ".sock"), mode, summary],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reader.stdout.readline()
    reader.summary = summary
    return reader


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=45)
    parser.add_argument("--reader", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reader:
        reader_main(*args.reader)
        return
    brakvel = os.path.join(args.build, "brakvel")
    peer = os.path.join(args.build, "tests", "modbus_peer")
    shim = os.path.join(args.build, "bench", "alloc_count.so")
    for needed in (brakvel, peer, shim):
        if not os.path.exists(needed):
            sys.exit(f"{needed} is missing: build the tests and the alloc_count target first")
    if args.seconds < SIGSTOP_AT_S + SIGSTOP_FOR_S + 5:
        sys.exit(f"--seconds must be at least {SIGSTOP_AT_S + SIGSTOP_FOR_S + 5:.0f} for the SIGSTOP role")

    directory = tempfile.mkdtemp(prefix="brakvel-feed-bench-")
    names = [f"{role}{copy}" for role in ROLES for copy in range(1, COPIES + 1)]
    lines = {n: line_bench.line(directory, n, peer) for n in names}
    daemons, readers = {}, {}
    try:
        for n in names:
            role = n[:-1]
            if role in ("reader", "zero", "sigstop"):
                readers[n] = start_reader(directory, n, "keep")
            elif role == "stopped":
                readers[n] = start_reader(directory, n, "stop")
            conf = write_config(directory, n, lines[n].near, role != "nofeed", 0 if role == "zero" else POINTS)
            counter = os.path.join(directory, n + ".allocations")
            environment = dict(os.environ, LD_PRELOAD=os.path.abspath(shim), ALLOC_COUNT_FILE=counter)
            daemons[n] = subprocess.Popen([brakvel, "-c", conf], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=environment)
            daemons[n].counter = counter
        time.sleep(WARM_UP_S)
        start = time.time()
        first = {n: (line_bench.cpu_ns(p.pid), allocations(p.counter)) for n, p in daemons.items()}
        time.sleep(SIGSTOP_AT_S)
        for n in names:
            if n.startswith("sigstop"):
                readers[n].send_signal(signal.SIGSTOP)
        time.sleep(SIGSTOP_FOR_S)
        for n in names:
            if n.startswith("sigstop"):
                readers[n].send_signal(signal.SIGCONT)
        time.sleep(args.seconds - SIGSTOP_AT_S - SIGSTOP_FOR_S)
        end = time.time()
        last = {n: (line_bench.cpu_ns(p.pid), allocations(p.counter)) for n, p in daemons.items()}
        # The readers that did not read start to, so that the drops are told.
        for n in names:
            if n.startswith("noreader"):
                readers[n] = start_reader(directory, n, "keep")
            elif n.startswith("stopped"):
                readers[n].send_signal(signal.SIGUSR1)
        time.sleep(2.0)
    finally:
        for p in daemons.values():
            p.send_signal(signal.SIGTERM)
            p.wait()
        for r in readers.values():
            r.send_signal(signal.SIGCONT)
            r.send_signal(signal.SIGTERM)
            r.wait()
        time.sleep(0.2)
        for line in lines.values():
            line.close()

    figures = {}
    for n in names:
        requests = lines[n].requests(start, end)
        period, median, schedule, _ = line_bench.period_ratio(requests)
        cycles = max(1, len(line_bench.cycles(requests)) - 1)
        reader = {}
        if n in readers and os.path.exists(readers[n].summary):
            with open(readers[n].summary) as f:
                reader = json.load(f)
        with open(os.path.join(directory, n + ".log")) as f:
            logged = [int(m.group(1)) for m in DROPPED_LOGGED.finditer(f.read())]
        figures[n] = {
            "period": period, "ratio": period / schedule, "median_ratio": median / schedule, "cycles": cycles,
            "cpu_per_cycle": (last[n][0] - first[n][0]) / cycles,
            "allocations_per_cycle": (last[n][1] - first[n][1]) / cycles,
            "reader": reader, "logged_dropped": logged[-1] if logged else 0,
        }

    base = sum(figures[f"nofeed{c}"]["ratio"] for c in range(1, COPIES + 1)) / COPIES
    base_median = sum(figures[f"nofeed{c}"]["median_ratio"] for c in range(1, COPIES + 1)) / COPIES
    zero = sum(figures[f"zero{c}"]["cpu_per_cycle"] for c in range(1, COPIES + 1)) / COPIES
    print(f"{POINTS} points a cycle, poll_time {POLL_TIME_MS} ms, {end - start:.0f} s measured"
          f" (a reader SIGSTOPped for {SIGSTOP_FOR_S:.0f} s of it)")
    for n in names:
        f = figures[n]
        text = (f"  {n:10} period {f['period'] * 1000:7.2f} ms, against schedule {f['ratio']:.4f},"
                f" against nofeed {f['ratio'] / base:.4f} (goal 0.99..1.01, median {f['median_ratio'] / base_median:.4f});"
                f" {f['allocations_per_cycle']:.2f} allocations a cycle")
        if not n.startswith(("nofeed", "zero")):
            per_point = (f["cpu_per_cycle"] - zero) / POINTS / 1000
            text += f"; CPU per point {per_point:.2f} us (goal <= 5)"
        if n.startswith("nofeed"):
            text += f"; CPU a cycle {f['cpu_per_cycle'] / 1e6:.3f} ms"
        r = f["reader"]
        if r:
            text += (f"; reader: {r['points']} points in {r['cycles']} cycle records,"
                     f" {r['dropped']} drops reported")
        if f["logged_dropped"]:
            text += f"; log: {f['logged_dropped']} dropped"
        print(text)
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
