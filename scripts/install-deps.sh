#!/bin/sh
# Installs what brakvel needs to build and test on a fresh Debian machine.
# Runs as root (or through sudo); does nothing when everything is already there.
set -e
packages="build-essential cmake pkg-config libglib2.0-dev libmuparser-dev libgtest-dev libmodbus-dev socat locales"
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
