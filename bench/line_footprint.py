#!/usr/bin/env python3
"""Memory touched per register block: the daemon beside its floor, in cache lines and pages.

Usage: bench/line_footprint.py [--build DIR] [--brakvel PATH]... [--cycles N] [--seconds N]

Between two register blocks the daemon sleeps twice (the wait for the reply's
first byte and the 5 ms pause), and a machine that runs anything else in
those 5 ms gives the caches and the TLB to it: after each wake-up, every
cache line and page that the block's code and data touch is fetched again.
On a virtual machine a cold line costs some 100 ns and a cold page more, so
what a block touches, not what it computes, is most of the user-space CPU
that the daemon spends above its floor (bench/line_floor).

Each program runs under valgrind's lackey, which lists every instruction
fetch and data access, polling a libmodbus slave behind a socat pty pair
(brakvel: 10 blocks of 10 registers, one rule, as bench/line_bench.py has
it; the floor on the same schedule, with the line's lock as the daemon takes
it). A block starts at each call of the daemon's open_device_port() (the
floor's: of the C library's open(), which it opens the line with); the figures are
the mean over N whole cycles (10 blocks each, default 3) after the start-up,
so that the work done once a cycle counts with its share. Distinct 64-byte
lines and 4 KiB pages are counted per block, each split by where it lies:
the program's own code and data, the libraries' code and data, the stack.
The counts are exact and the same in every run of the same binary, whatever
else the machine does: one run shows the difference between two builds.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_bench  # noqa: E402

LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"
LINE = 6  # log2 of a cache line
PAGE = 12  # log2 of a page
TRACE_ROW = re.compile(r"^ ?([ILSM]) +([0-9a-f]+),")


def own_symbol_offset(program, name):
    """The offset of a function of the program's own (its symbol table), or None."""
    out = subprocess.run(["nm", "-C", program], capture_output=True, text=True).stdout
    for row in out.splitlines():
        parts = row.split(None, 2)
        if len(parts) == 3 and parts[1] in "tT" and parts[2].split("(")[0] == name:
            return int(parts[0], 16)
    return None


def symbol_offset(library, name):
    out = subprocess.run(["nm", "-D", library], capture_output=True, text=True, check=True).stdout
    for row in out.splitlines():
        parts = row.split()
        if len(parts) == 3 and parts[2].split("@")[0] == name:
            return int(parts[0], 16)
    sys.exit(f"{name} not found in {library}")


def guest_maps(pid):
    """(start, end, path) of the client's mappings, as valgrind's own process shows them."""
    found = []
    with open(f"/proc/{pid}/maps") as f:
        for row in f:
            parts = row.split()
            start, end = (int(x, 16) for x in parts[0].split("-"))
            found.append((start, end, parts[5] if len(parts) > 5 else ""))
    return found


def region(address, maps, program):
    for start, end, path in maps:
        if start <= address < end:
            if path == program:
                return "own"
            if path == "[stack]" or (not path and address > 0x1000000000):
                return "stack"
            return "library" if path else "heap"
    # Mapped after the maps were read: the heap grown since.
    return "stack" if address > 0x1000000000 else "heap"


def blocks_of(trace, marker, skip, count):
    """Per block: the set of code lines and the set of data lines, for count blocks after skip."""
    blocks = []
    current = None
    seen = 0
    with open(trace) as f:
        for row in f:
            m = TRACE_ROW.match(row)
            if not m:
                continue
            kind, address = m.group(1), int(m.group(2), 16)
            if kind == "I" and address == marker:
                seen += 1
                if seen > skip + count:
                    break
                current = (set(), set()) if seen > skip else None
                if current:
                    blocks.append(current)
            if current is not None:
                current[0 if kind == "I" else 1].add(address >> LINE)
    return blocks


def summary(blocks, maps, program):
    """Mean lines and pages per block, by kind and region."""
    figures = {}
    for index, kind in ((0, "code"), (1, "data")):
        for where in ("own", "library", "heap", "stack"):
            lines = [sum(1 for line in b[index] if region(line << LINE, maps, program) == where) for b in blocks]
            figures[f"{kind} {where}"] = statistics.mean(lines)
            pages = [len({line >> (PAGE - LINE) for line in b[index] if region(line << LINE, maps, program) == where})
                     for b in blocks]
            figures[f"{kind} {where} pages"] = statistics.mean(pages)
        figures[f"{kind} lines"] = statistics.mean(len(b[index]) for b in blocks)
        figures[f"{kind} pages"] = statistics.mean(len({line >> (PAGE - LINE) for line in b[index]}) for b in blocks)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--brakvel", action="append", default=[], help="daemon builds to count (default BUILD/brakvel)")
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60, help="how long each program runs under lackey")
    args = parser.parse_args()
    daemons = args.brakvel or [os.path.join(args.build, "brakvel")]
    peer = os.path.join(args.build, "tests", "modbus_peer")
    floor = os.path.join(args.build, "bench", "line_floor")
    for needed in [peer, floor] + daemons:
        if not os.path.exists(needed):
            sys.exit(f"{needed} is missing: build everything, tests included, first")
    open_offset = symbol_offset(LIBC, "open")

    directory = tempfile.mkdtemp(prefix="brakvel-footprint-")
    runs = {}
    lines = {}
    try:
        programs = [(f"brakvel {d}", d) for d in daemons] + [("floor+lock", floor)]
        for i, (name, path) in enumerate(programs):
            lines[name] = line_bench.line(directory, f"p{i}", peer)
            near = lines[name].near
            if path == floor:
                command = [floor, near, "1", str(line_bench.LINE_BLOCKS), str(line_bench.BLOCK_REGISTERS),
                           str(line_bench.POLL_TIME_MS), "lock"]
            else:
                conf = line_bench.write_config(directory, f"p{i}", near, line_bench.LINE_BLOCKS, 1)
                command = [path, "-c", conf]
            trace = os.path.join(directory, f"p{i}.trace")
            process = subprocess.Popen(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={trace}"] +
                                       command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            runs[name] = (process, trace, os.path.realpath(path))
        time.sleep(5)
        maps = {name: guest_maps(p.pid) for name, (p, _, _) in runs.items()}
        time.sleep(max(0, args.seconds - 5))
    finally:
        for p, _, _ in runs.values():
            p.send_signal(signal.SIGKILL)
            p.wait()
        for l in lines.values():
            l.close()

    blocks_per_cycle = line_bench.LINE_BLOCKS
    results = {}
    for name, (_, trace, program) in runs.items():
        libc_base = min(s for s, _, path in maps[name] if path == LIBC)
        own = own_symbol_offset(program, "open_device_port")
        if own is not None:
            marker = min(s for s, _, path in maps[name] if path == program) + own
            skip = 2 * blocks_per_cycle  # two cycles pass before counting
        else:
            # The floor's start-up opens nothing before its line's first block.
            marker = libc_base + open_offset
            skip = 2 * blocks_per_cycle + (0 if program == os.path.realpath(floor) else 1)
        blocks = blocks_of(trace, marker, skip, args.cycles * blocks_per_cycle)
        if len(blocks) < args.cycles * blocks_per_cycle:
            sys.exit(f"{name}: only {len(blocks)} blocks traced in {args.seconds} s; give it --seconds")
        results[name] = summary(blocks, maps[name], program)
    shutil_rm(directory)

    floor_figures = results["floor+lock"]
    print(f"distinct lines and pages touched per register block, mean of {args.cycles} cycles of "
          f"{blocks_per_cycle} blocks")
    print("(own: the program's file; library: the shared libraries' files; bss+heap: anonymous memory)")
    for unit, suffix in (("lines", ""), ("pages", " pages")):
        print(f"{unit:8s} {'program':40s} {'code':>5s} {'data':>5s} {'all':>5s}   code own, library;"
              " data own, library, bss+heap, stack")
        for name, r in results.items():
            code = r["code lines"] if unit == "lines" else r["code pages"]
            data = r["data lines"] if unit == "lines" else r["data pages"]
            print(f"{'':8s} {name[-40:]:40s} {code:5.0f} {data:5.0f} {code + data:5.0f}"
                  f"   {r['code own' + suffix]:.0f}, {r['code library' + suffix]:.0f};"
                  f" {r['data own' + suffix]:.0f}, {r['data library' + suffix]:.0f},"
                  f" {r['data heap' + suffix]:.0f}, {r['data stack' + suffix]:.0f}")
    for unit in ("lines", "pages"):
        floor_total = floor_figures[f"code {unit}"] + floor_figures[f"data {unit}"]
        for name, r in results.items():
            if name != "floor+lock":
                total = r[f"code {unit}"] + r[f"data {unit}"]
                print(f"{name}: {unit} / floor+lock {total / floor_total:.2f}, {total - floor_total:.0f} {unit} above it")


def shutil_rm(directory):
    subprocess.run(["rm", "-rf", directory], check=False)


if __name__ == "__main__":
    main()
