#!/bin/sh
# Measures how quiet the daemon is on the CPU: it polls a Modbus device that
# never answers (a pseudo-terminal nobody plays) for SECONDS seconds and
# prints the CPU time it used. Usage: bench/idle_cpu.sh [build-dir] [seconds]
set -e
build="${1:-build}"
seconds="${2:-10}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY' &
import os, pty, sys, time
master, slave = pty.openpty()
path = os.ttyname(slave)
open(os.path.join(sys.argv[1], "tty"), "w").write(path)
time.sleep(3600)
PY
holder=$!
while [ ! -s "$dir/tty" ]; do sleep 0.05; done
cat > "$dir/b.conf" <<CONF
[common]
logfile=$dir/brakvel.log
poll_time=100
quantize=60
[port1]
device=$(cat "$dir/tty")
speed=9600
databits=8
stopbits=1
[device1]
protocol=modbus
address=1
name=silent
port=port1
register1=0,10,v
[state1]
name=never
message=never
reaction=log
condition=v0 > 1
CONF
"$build/brakvel" -c "$dir/b.conf" 2>/dev/null &
daemon=$!
sleep "$seconds"
ticks=$(awk '{print $14 + $15}' "/proc/$daemon/stat")
kill "$daemon" "$holder"
wait 2>/dev/null || true
hz=$(getconf CLK_TCK)
echo "CPU time over ${seconds}s of polling a silent device: $(awk "BEGIN {print $ticks * 1000 / $hz}") ms"
