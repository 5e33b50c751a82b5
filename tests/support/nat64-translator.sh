#!/usr/bin/env bash
# A NAT64 network for tests, all inside one namespace "<name>" of its own:
# tayga translates between IPv6 and IPv4 with the well-known prefix
# 64:ff9b::/96 (dynamic pool 192.168.255.0/24); the IPv6 host is fd00::2 and
# the IPv4 host 11.0.0.1, both on the namespace's loopback. tayga translates
# only towards global IPv4 addresses under the well-known prefix, hence the
# global-looking address: it exists only inside this namespace, which has no
# interface to anywhere else.
#   nat64-translator.sh up NAME DIR     start it (DIR keeps config and state)
#   nat64-translator.sh down NAME DIR   stop it and delete the namespace
set -euo pipefail
action=$1; name=$2; dir=$3

if [ "$action" = down ]; then
  [ -f "$dir/tayga.pid" ] && kill "$(cat "$dir/tayga.pid")" 2>/dev/null || true
  ip netns del "$name" 2>/dev/null || true
  exit 0
fi

mkdir -p "$dir/data"
cat >"$dir/tayga.conf" <<CONF
tun-device nat64
ipv4-addr 192.168.255.1
ipv6-addr fd00:64::1
prefix 64:ff9b::/96
dynamic-pool 192.168.255.0/24
data-dir $dir/data
CONF
# The name a DNS64 resolver answers with an address inside the prefix.
printf '127.0.0.1 localhost\n::1 localhost\n64:ff9b::c000:aa ipv4only.arpa\n64:ff9b::c000:ab ipv4only.arpa\n' >"$dir/hosts"

ip netns add "$name"
ip netns exec "$name" bash -euo pipefail -c "
ip link set lo up
tayga -c '$dir/tayga.conf' --mktun >/dev/null
ip link set nat64 up
ip addr add 11.0.0.1/32 dev lo
ip addr add fd00::2/128 dev lo
ip route add 192.168.255.0/24 dev nat64
ip route add 64:ff9b::/96 dev nat64
sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 net.ipv4.conf.nat64.rp_filter=0
sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
tayga -c '$dir/tayga.conf' -p '$dir/tayga.pid'
"
for _ in $(seq 600); do [ -s "$dir/tayga.pid" ] && exit 0; sleep 0.05; done
echo "tayga did not start" >&2
exit 1
