#!/usr/bin/env bash
# A network with a NAT that maps every destination apart, for tests: three
# hosts on one segment and a fourth behind the NAT.
#   NAME-pub  10.233.0.1   the segment's bridge; the tracker and the source run here
#   NAME-a    10.233.0.2   a host of its own on the segment
#   NAME-gw   10.233.0.3   the NAT gateway: WAN on the segment, LAN 10.234.0.1
#   NAME-in   10.234.0.2   a host behind the gateway, default route through it
# The gateway masquerades the LAN with a random port for every new mapping
# (--random-fully), so each destination sees the inner host at a port of its
# own, and it passes inbound datagrams only on a mapping they belong to (as
# Linux connection tracking does): a datagram to a mapping made for another
# host is dropped. Nothing leaves the four namespaces.
#   edm-nat.sh up NAME     make them
#   edm-nat.sh down NAME   delete them
set -euo pipefail
action=$1; name=$2
pub=$name-pub; a=$name-a; gw=$name-gw; in=$name-in

if [ "$action" = down ]; then
  for ns in "$in" "$gw" "$a" "$pub"; do ip netns del "$ns" 2>/dev/null || true; done
  exit 0
fi

for ns in "$pub" "$a" "$gw" "$in"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
done

ip -n "$pub" link add br0 type bridge
ip -n "$pub" addr add 10.233.0.1/24 dev br0
ip -n "$pub" link set br0 up
# A host on the segment: a veth pair, one end in the host, the other on the bridge.
attach() {  # namespace address interface
  ip link add "$3" type veth peer name "$3-b"
  ip link set "$3" netns "$1"
  ip link set "$3-b" netns "$pub"
  ip -n "$pub" link set "$3-b" master br0 up
  ip -n "$1" addr add "$2/24" dev "$3"
  ip -n "$1" link set "$3" up
}
attach "$a" 10.233.0.2 "$name-a"
attach "$gw" 10.233.0.3 "$name-w"

ip link add "$name-l" type veth peer name "$name-i"
ip link set "$name-l" netns "$gw"
ip link set "$name-i" netns "$in"
ip -n "$gw" addr add 10.234.0.1/24 dev "$name-l"
ip -n "$gw" link set "$name-l" up
ip -n "$in" addr add 10.234.0.2/24 dev "$name-i"
ip -n "$in" link set "$name-i" up
ip -n "$in" route add default via 10.234.0.1
ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$gw" iptables -t nat -A POSTROUTING -s 10.234.0.0/24 -o "$name-w" \
  -j MASQUERADE --random-fully
