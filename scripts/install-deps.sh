#!/bin/sh
# Installs what brakvel needs to build and test on a fresh Debian machine.
# Runs as root (or through sudo); does nothing when everything is already there.
set -e
# The first line builds and tests the daemon; clang and its runtime build the
# fuzz targets, mosquitto is the broker the event drain's tests publish to,
# the third line builds, checks and renders the package, units and pages, and
# mbpoll is the peer the line benchmark runs beside the daemon.
packages="build-essential cmake pkg-config libglib2.0-dev libmuparser-dev libgtest-dev libmodbus-dev socat locales \
    clang libclang-rt-14-dev mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev libmicrohttpd-dev prometheus \
    dpkg-dev fakeroot file lintian mandoc groff-base systemd \
    mbpoll"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y $missing
