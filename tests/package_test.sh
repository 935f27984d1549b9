#!/bin/sh
# Builds the Debian package from a /usr build of SOURCE_DIR in WORK_DIR and
# checks what a site would get from it. Prints each failure and ends with
# the count; the status is 1 when anything failed.
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
build="$WORK_DIR/build"
root="$WORK_DIR/root"

# -- The package ----------------------------------------------------------
if ! { cmake -S "$SOURCE_DIR" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBRAKVEL_TESTS=OFF && cmake --build "$build" -j4 && (cd "$build" && cpack -G DEB); } \
        >"$WORK_DIR/build.log" 2>&1; then
    cat "$WORK_DIR/build.log"
    echo "FAIL: the package does not build"
    exit 1
fi
deb=$(ls "$build"/brakvel_*.deb)
pass "built $(basename "$deb")"

# A package from another prefix would point its units at the wrong places.
if (cd "$build" && cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr/local) >"$WORK_DIR/local.log" 2>&1; then
    fail "cpack made a Debian package for /usr/local"
else
    pass "cpack refuses a Debian package for another prefix"
fi

lintian --allow-root "$deb" >"$WORK_DIR/lintian.log" 2>&1
cat "$WORK_DIR/lintian.log"
if grep -q '^E:' "$WORK_DIR/lintian.log"; then fail "lintian reports errors"; else pass "lintian: no errors"; fi

contents="$WORK_DIR/contents"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$contents"
expect_file() {
    if grep -qx "$1" "$contents"; then pass "ships $1"; else fail "does not ship $1"; fi
}
for program in brakvel brakvel-console brakvel-queue-watch brakvel-simulator; do
    expect_file "/usr/bin/$program"
done
for file in /etc/brakvel.conf /etc/logrotate.d/brakvel /lib/systemd/system/brakvel.service \
        /usr/share/doc/brakvel/copyright /usr/share/doc/brakvel/changelog.gz \
        /usr/share/doc/brakvel/examples/brakvel.conf /usr/share/doc/brakvel/examples/demo.conf; do
    expect_file "$file"
done
for page in "$SOURCE_DIR"/dist/*.[158]; do
    name=$(basename "$page")
    expect_file "/usr/share/man/man${name##*.}/$name.gz"
done
for unit in "$SOURCE_DIR"/dist/*.service; do
    expect_file "/lib/systemd/system/$(basename "$unit")"
done

conffiles=$(dpkg-deb -I "$deb" conffiles)
for file in /etc/brakvel.conf /etc/logrotate.d/brakvel; do
    if echo "$conffiles" | grep -qx "$file"; then pass "$file is a conffile"; else fail "$file is no conffile"; fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libglib2.0-0 libmuparser2v5 adduser; do
    case "$depends" in *"$library"*) pass "depends on $library" ;; *) fail "no dependency on $library: $depends" ;; esac
done

# -- What the package installs --------------------------------------------
dpkg-deb -x "$deb" "$root"
if grep -q '^[[:space:]]*copytruncate' "$root/etc/logrotate.d/brakvel" &&
        grep -q '^/var/log/brakvel/brakvel.log' "$root/etc/logrotate.d/brakvel"; then
    pass "logrotate copies and truncates the log"
else
    fail "logrotate file: no copytruncate of /var/log/brakvel/brakvel.log"
fi
unit="$root/lib/systemd/system/brakvel.service"
for line in 'ExecStart=@/usr/bin/brakvel brakvel -c /etc/brakvel.conf' \
        'ExecStartPre=-/usr/bin/brakvel-check /etc/brakvel.conf' 'Environment=BRAKVEL_ON_PORT_FAILURE=continue' \
        "ExecStopPost=-/bin/sh -c 'ipcs -q | grep -q \"^0x00d9af15 \" || exit 0; exec ipcrm -Q 0xd9af15'"  \
        'User=brakvel' 'SupplementaryGroups=dialout' 'LogsDirectory=brakvel' 'ProtectSystem=strict' \
        'DevicePolicy=closed' 'NoNewPrivileges=yes' 'SuccessExitStatus=1' 'RestartPreventExitStatus=6'; do
    if grep -qxF "$line" "$unit"; then pass "unit: $line"; else fail "unit lacks $line"; fi
done
if grep -q '^PrivateIPC=yes' "$unit"; then fail "the unit hides the queue from its readers"; fi

if grep -qx 'on_port_failure=continue' "$root/etc/brakvel.conf"; then
    pass "the sample keeps polling the other lines when one is lost"
else
    fail "the sample lacks on_port_failure=continue"
fi
# The sample loads and polls nothing: the daemon runs until it is stopped.
sample="$WORK_DIR/sample.conf"
sed "s|^logfile=.*|logfile=$WORK_DIR/sample.log|" "$root/etc/brakvel.conf" >"$sample"
timeout --preserve-status -s TERM 1 "$DAEMON" -c "$sample" >"$WORK_DIR/sample.out" 2>&1
status=$?
if [ "$status" -eq 1 ] && grep -q 'Received signal: 15' "$WORK_DIR/sample.out"; then
    pass "the sample configuration loads and runs until SIGTERM"
else
    cat "$WORK_DIR/sample.out"
    fail "the sample configuration: status $status"
fi
if [ -n "${CHECKER:-}" ]; then
    if "$CHECKER" "$sample"; then pass "brakvel-check finds nothing in the sample"; else fail "brakvel-check warns about the sample"; fi
fi

# -- The unit's clean-up after the daemon -----------------------------------
# Its ExecStopPost line as a shell runs it: quiet when there is no queue, and
# it removes the queue a killed daemon left behind.
stop_post=$(sed -n 's/^ExecStopPost=-//p' "$unit")
output=$(eval "$stop_post" 2>&1)
if [ $? -eq 0 ] && [ -z "$output" ]; then
    pass "ExecStopPost is quiet without a queue"
else
    fail "ExecStopPost without a queue: $output"
fi
queued="$WORK_DIR/queued.conf"
{ cat "$sample"; echo "[init]"; } >"$queued"
"$DAEMON" -c "$queued" >"$WORK_DIR/queued.out" 2>&1 &
daemon_pid=$!
tries=0
while ! ipcs -q | grep -q '^0x00d9af15 ' && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
kill -KILL $daemon_pid
wait $daemon_pid 2>/dev/null
output=$(eval "$stop_post" 2>&1)
if ipcs -q | grep -q '^0x00d9af15 '; then
    fail "ExecStopPost leaves a killed daemon's queue: $output"
    ipcrm -Q 0xd9af15
elif [ $tries -ge 50 ]; then
    cat "$WORK_DIR/queued.out"
    fail "the daemon with [init] made no queue"
else
    pass "ExecStopPost removes a killed daemon's queue"
fi

# -- Installed on this machine ------------------------------------------------
# Only as root, and only where no brakvel package is installed already: the
# package goes in with dpkg, its own configuration passes its own check, and
# a purge leaves no file to the user it deletes. One install at a time on the
# machine, whoever runs it.
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: installing the package needs root"
elif ! exec 9>/tmp/brakvel-dpkg.lock || ! flock -w 300 9; then
    fail "no turn to install the package"
elif dpkg-query -W -f='${Status}' brakvel 2>/dev/null | grep -q installed; then
    echo "skip: a brakvel package is installed on this machine already"
elif getent passwd brakvel >/dev/null; then
    echo "skip: a user brakvel exists on this machine already"
else
    if dpkg -i "$deb" >"$WORK_DIR/install.log" 2>&1; then
        pass "dpkg -i installs the package"
    else
        cat "$WORK_DIR/install.log"
        fail "dpkg -i fails"
    fi
    uid=$(id -u brakvel 2>/dev/null)
    if /usr/bin/brakvel-check /etc/brakvel.conf >"$WORK_DIR/installed-check.log" 2>&1; then
        pass "brakvel-check /etc/brakvel.conf exits 0 right after the install"
    else
        cat "$WORK_DIR/installed-check.log"
        fail "brakvel-check /etc/brakvel.conf fails right after the install"
    fi
    if [ -d /var/log/brakvel ] && [ "$(stat -c %U /var/log/brakvel)" = brakvel ]; then
        pass "/var/log/brakvel exists, owned by brakvel"
    else
        fail "no /var/log/brakvel of the user brakvel"
    fi
    # What the two units leave when they have run: the daemon's log, and the
    # event drain's spool in its state directory (systemd makes it for the user).
    runuser -u brakvel -- /usr/bin/brakvel -c /etc/brakvel.conf >/dev/null 2>&1 &
    daemon_pid=$!
    sleep 0.5
    kill -TERM $daemon_pid
    wait $daemon_pid 2>/dev/null
    install -d -o brakvel -g brakvel -m 0700 /var/lib/brakvel-events
    runuser -u brakvel -- touch /var/lib/brakvel-events/spool
    if [ -s /var/log/brakvel/brakvel.log ]; then pass "the daemon logs under /var/log/brakvel as its user"; else fail "no log of the daemon run as brakvel"; fi
    if dpkg --purge brakvel >"$WORK_DIR/purge.log" 2>&1; then
        pass "dpkg --purge removes the package"
    else
        cat "$WORK_DIR/purge.log"
        fail "dpkg --purge fails"
    fi
    if getent passwd brakvel >/dev/null; then fail "the purge leaves the user brakvel"; fi
    if [ -n "$uid" ]; then
        left=$(find /etc /var /usr /lib /opt /srv /run -xdev -uid "$uid" 2>/dev/null)
        if [ -z "$left" ]; then
            pass "the purge leaves no file of the deleted user"
        else
            fail "files of the deleted user $uid: $left"
        fi
    fi
fi
exec 9>&-

# -- Units ------------------------------------------------------------------
# verify resolves the units' commands and the dependencies systemd itself
# ships under --root, and their man: references with man.
mkdir -p "$root/lib/systemd/system"
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
for unit_file in "$SOURCE_DIR"/dist/*.service; do
    unit=$(basename "$unit_file")
    if MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$unit" >"$WORK_DIR/verify.log" 2>&1; then
        pass "systemd-analyze verify accepts $unit"
    else
        cat "$WORK_DIR/verify.log"
        fail "systemd-analyze verify rejects $unit"
    fi
done
# The threshold is ten times the exposure: 20 is 2.0.
systemd-analyze security --offline=true --threshold=20 "$root/lib/systemd/system/brakvel.service" \
    >"$WORK_DIR/security.log" 2>&1
status=$?
grep 'Overall exposure' "$WORK_DIR/security.log"
if [ "$status" -eq 0 ]; then pass "exposure 2.0 or better"; else cat "$WORK_DIR/security.log"; fail "exposure above 2.0"; fi
systemd-analyze security --offline=true --threshold=20 "$root/lib/systemd/system/brakvel-events.service" \
    >"$WORK_DIR/security-events.log" 2>&1
status=$?
grep 'Overall exposure' "$WORK_DIR/security-events.log"
if [ "$status" -eq 0 ]; then pass "brakvel-events exposure 2.0 or better"; else cat "$WORK_DIR/security-events.log"; fail "brakvel-events exposure above 2.0"; fi

# -- Manual pages -----------------------------------------------------------
for page in "$SOURCE_DIR"/dist/*.[158]; do
    messages=$( { mandoc -T lint "$page"; groff -ww -t -man -z "$page"; } 2>&1)
    if [ -z "$messages" ]; then pass "$(basename "$page") lints clean"; else echo "$messages"; fail "$(basename "$page") lints"; fi
done

echo "$failures failed"
[ "$failures" -eq 0 ]
