#!/bin/sh
# brakvel-events killed at random moments while records stream in, the broker
# restarted every 25 kills: the suite's RandomKills test with more kills.
#   unshare -i bench/events_kill_soak.sh [BUILD_DIR] [KILLS]
# It prints the kills, the records and how many reached the subscriber twice
# (always under their own sequence number); the test fails on any record
# lost, out of order, or not exactly once in the output.
set -e
build=${1:-build}
kills=${2:-500}
BRAKVEL_EVENTS_KILLS=$kills exec "$build/tests/events_take_test" \
    --gtest_filter='EventsTake.RandomKillsWithBrokerRestartsLoseNothing'
