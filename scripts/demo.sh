#!/bin/sh
# Shows brakvel at work without any hardware. Two brakvel-simulator processes
# play a Modbus tank (slave 3) and a text thermometer on pseudo-terminals in
# a temporary directory; the daemon polls them with examples/demo.conf in the
# foreground, so its log lines appear here. brakvel-events drains the event
# queue into JSON lines and publishes each to a Mosquitto broker of the
# demo's own on 127.0.0.1; mosquitto_sub shows what a subscriber gets
# ("mqtt: {...}" lines). The tank's slave also holds a line voltage as a
# word-swapped float; the daemon's feed socket is read with socat, and its
# points, events and communication errors are shown ("feed: {...}" lines).
#
# Runs for DEMO_SECONDS seconds (default 30) or until Ctrl-C. The daemon is
# ended with SIGTERM, so it removes the event queue itself (its "Received
# signal: 15" is that stop, not a failure); then the reader, the subscriber,
# the broker and the simulators end and the temporary directory goes.
set -e
cd "$(dirname "$0")/.."
repo="$(pwd)"
seconds="${DEMO_SECONDS:-30}"
case "$seconds" in
    ''|*[!0-9]*) echo "demo: DEMO_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac

./scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target brakvel brakvel-simulator brakvel-events
bin="$repo/build"

queue_key=0x00d9af15
if ipcs -q | grep -qi "^$queue_key "; then
    echo "demo: an event queue with brakvel's key ($queue_key) exists already." >&2
    echo "demo: a daemon or console holds it, or one was killed; 'ipcrm -Q $queue_key' removes it." >&2
    exit 1
fi

work="$(mktemp -d /tmp/brakvel-demo-XXXXXX)"
daemon=""
events=""
subscriber=""
broker=""
simulators=""
feed_readers=""

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
    n=0
    while kill -0 "$1" 2>/dev/null && [ "$n" -lt "$2" ]; do
        sleep 0.1
        n=$((n + 1))
    done
}

cleanup() {
    trap - EXIT INT TERM HUP
    if [ -n "$daemon" ]; then
        kill -TERM "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
    fi
    # A moment for the last records to reach the subscriber, then the
    # reader, the subscriber and the broker, each by its own pid.
    [ -n "$events" ] && sleep 0.5
    for pid in $events $subscriber $broker $feed_readers $simulators; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $events $subscriber $broker $feed_readers $simulators; do wait "$pid" 2>/dev/null || true; done
    if [ -f "$work/events.jsonl" ]; then
        echo "demo: brakvel-events wrote $(wc -l < "$work/events.jsonl") JSON lines"
    fi
    rm -rf "$work"
    if ipcs -q | grep -qi "^$queue_key "; then
        echo "demo: the event queue is still there; 'ipcrm -Q $queue_key' removes it." >&2
    else
        echo "demo: the demo is over; every process it started has ended and its queue and files are gone."
    fi
}
interrupted=""
trap cleanup EXIT
trap 'interrupted=yes' INT TERM HUP

cd "$work"
# 231.5 V as a float, 0x43678000, low word first.
"$bin/brakvel-simulator" modbus tank-line --slave 3 --set 3:20=0x8000 --set 3:21=0x4367 &
simulators="$!"
"$bin/brakvel-simulator" text thermo-line &
simulators="$simulators $!"
n=0
while { [ ! -L tank-line ] || [ ! -L thermo-line ]; } && [ "$n" -lt 50 ]; do
    sleep 0.1
    n=$((n + 1))
done

# The broker listens on the first free port from 18883 on.
port=18883
while ss -ltn | grep -q "127.0.0.1:$port "; do port=$((port + 1)); done
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nuser %s\n' \
    "$port" "$(id -un)" > mosquitto.conf
/usr/sbin/mosquitto -c mosquitto.conf 2> mosquitto.log &
broker="$!"
n=0
while ! ss -ltn | grep -q "127.0.0.1:$port " && [ "$n" -lt 50 ]; do
    sleep 0.1
    n=$((n + 1))
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'brakvel/+/events' -q 1 -F 'mqtt: %p' &
subscriber="$!"
"$bin/brakvel-events" --output events.jsonl --spool spool --broker "127.0.0.1:$port" &
events="$!"

# The feed's reader: socat binds the socket and passes each datagram on
# through a FIFO; sed shows the points, events and communication errors.
mkfifo feed.fifo
socat -u UNIX-RECV:feed.sock,unlink-early OPEN:feed.fifo &
feed_readers="$!"
sed -u -n -E '/"type":"(point|event|comm_error)"/s/^/feed: /p' < feed.fifo &
feed_readers="$feed_readers $!"

echo "demo: brakvel runs for $seconds s (Ctrl-C ends it sooner), in $work"
"$bin/brakvel" -c "$repo/examples/demo.conf" &
daemon="$!"

# Ctrl-C reaches the daemon and the simulators too; they end on it by
# themselves, and the clean-up makes sure of the rest.
elapsed=0
while [ -z "$interrupted" ] && [ "$elapsed" -lt "$seconds" ] && kill -0 "$daemon" 2>/dev/null; do
    sleep 1 || true
    elapsed=$((elapsed + 1))
done
if [ -n "$interrupted" ]; then
    echo "demo: interrupted, stopping"
    exit 130
fi
if ! kill -0 "$daemon" 2>/dev/null; then
    status=0
    wait "$daemon" || status=$?
    daemon=""
    echo "demo: brakvel ended by itself with status $status" >&2
    exit 1
fi
echo "demo: time is up, stopping brakvel"
