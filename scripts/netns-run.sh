#!/usr/bin/env bash
# Runs a command inside a private network namespace whose loopback interface is
# up with multicast routed to it. Usage: scripts/netns-run.sh CMD [ARGS...]
set -euo pipefail
exec unshare -n bash -c 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"' netns-run "$@"
