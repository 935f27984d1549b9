#!/bin/sh
# Load benchmark: how the configuration load grows with the number of
# sections, how soon a termination signal ends the daemon during it, and how
# soon it ends a large model that only polls.
#   bench/load_bench.sh [path to brakvel, default build/brakvel]
# A configuration of N sections is N/2 ports, each with a text device, and a
# last port section without a device key, so the daemon ends with status 6
# right after reading everything: its run time is the load. The load must be
# linear: 100,000 sections take less than 10 times as long as 10,000.
# A model of 2,000 Modbus devices of 128 registers each (256,000 register
# variables) polls a silent slave of brakvel-simulator (beside brakvel); a
# SIGTERM must end it within 100 ms, beside a model of 20 such devices, with
# two copies of the daemon taking turns so that the run shows its noise.
# Exits 1 when that ratio is 10 or more, or a signal took 100 ms or more.
set -e
brakvel="$(realpath "${1:-build/brakvel}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

write_config() {
    awk -v half="$(($1 / 2))" -v log_path="$work/brakvel.log" 'BEGIN {
        printf "[common]\nlogfile=%s\npoll_time=50\nquantize=1\n\n", log_path
        for (i = 0; i < half; i++)
            printf "[port_%d]\ndevice=/dev/null\nspeed=9600\ndatabits=8\nstopbits=1\n\n" \
                   "[device_%d]\nname=d%d\nprotocol=textio\nport=port_%d\nsay=T?\nreceive=T=\n\n", i, i, i, i
        printf "[port_last]\nspeed=9600\n"
    }' >"$2"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The best of three runs, in ms.
load_ms() {
    best=""
    for run in 1 2 3; do
        start=$(now_ms)
        status=0
        "$brakvel" -c "$1" 2>/dev/null || status=$?
        took=$(($(now_ms) - start))
        [ "$status" -eq 6 ] || { echo "unexpected exit status $status" >&2; exit 2; }
        [ -z "$best" ] || [ "$took" -lt "$best" ] && best=$took
    done
    echo "$best"
}

write_config 10000 small.conf
write_config 100000 large.conf
small=$(load_ms small.conf)
large=$(load_ms large.conf)
ratio=$(awk -v a="$large" -v b="$small" 'BEGIN { printf "%.1f", a / b }')
echo "load of  10,000 sections: $small ms"
echo "load of 100,000 sections: $large ms (x$ratio)"
failed=0
awk -v r="$ratio" 'BEGIN { exit !(r < 10) }' || failed=1

# SIGTERM at moments spread over the large load: the time from the signal
# to the exit (status 1) must stay under 100 ms in every phase.
worst=0
for delay_ms in 20 60 100 140 180 220 260 300 340 380; do
    "$brakvel" -c large.conf 2>/dev/null &
    pid=$!
    sleep "$(awk -v d="$delay_ms" 'BEGIN { printf "%.3f", d / 1000 }')"
    signalled=$(now_ms)
    kill -TERM "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    took=$(($(now_ms) - signalled))
    if [ "$status" -eq 1 ]; then
        echo "SIGTERM ${delay_ms} ms into the load: exit ${took} ms later"
        [ "$took" -gt "$worst" ] && worst=$took
    else
        echo "SIGTERM ${delay_ms} ms into the load: the load had ended (status $status)"
    fi
done
echo "slowest exit after SIGTERM: $worst ms"
[ "$worst" -lt 100 ] || failed=1

# SIGTERM while a large model polls, beside a small one.
simulator="$(dirname "$brakvel")/brakvel-simulator"
cp "$brakvel" copy-a
cp "$brakvel" copy-b
"$simulator" modbus "$work/line" --silent 1 >/dev/null &
simulator_pid=$!
trap 'kill "$simulator_pid" 2>/dev/null; rm -rf "$work"' EXIT
while [ ! -e "$work/line" ]; do sleep 0.05; done

write_model() {
    awk -v n="$1" -v log_path="$work/model.log" -v line="$work/line" 'BEGIN {
        printf "[common]\nlogfile=%s\npoll_time=20\nquantize=1\n\n", log_path
        printf "[port_a]\ndevice=%s\nspeed=9600\ndatabits=8\nstopbits=1\n\n", line
        for (i = 0; i < n; i++)
            printf "[device_%d]\nname=d%d\nprotocol=modbus\naddress=1\nport=port_a\nregister=0,128,d%d_\n\n", i, i, i
    }' >"$2"
}

# The exit after a SIGTERM sent while the model polls, in ms.
exit_ms() {
    rm -f "$work/model.log"
    "./$1" -c "$2" 2>/dev/null &
    pid=$!
    until grep -q 'No \[init\]' "$work/model.log" 2>/dev/null; do sleep 0.01; done
    sleep 0.2
    signalled=$(now_ms)
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 1 ] || { echo "unexpected exit status $status" >&2; exit 2; }
    echo $(($(now_ms) - signalled))
}

write_model 20 small_model.conf
write_model 2000 large_model.conf
slowest_small=0
slowest_large=0
for run in 1 2 3; do
    for copy in copy-a copy-b; do
        small_exit=$(exit_ms "$copy" small_model.conf)
        large_exit=$(exit_ms "$copy" large_model.conf)
        echo "$copy: SIGTERM while polling:     20 devices $small_exit ms, 2,000 devices x 128 registers $large_exit ms"
        [ "$small_exit" -gt "$slowest_small" ] && slowest_small=$small_exit
        [ "$large_exit" -gt "$slowest_large" ] && slowest_large=$large_exit
    done
done
echo "slowest exit while polling: 20 devices $slowest_small ms, 2,000 devices $slowest_large ms" \
     "(x$(awk -v a="$slowest_large" -v b="$slowest_small" 'BEGIN { printf "%.1f", a / (b > 0 ? b : 1) }'))"
[ "$slowest_large" -lt 100 ] || failed=1
exit $failed
