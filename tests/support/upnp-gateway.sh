#!/usr/bin/env bash
# A UPnP Internet gateway for tests: miniupnpd in a gateway namespace
# "<name>-gw", joined by a veth pair to a client namespace "<name>-cl"
# (client 10.231.0.2, gateway 10.231.0.1:5000). The WAN side is a veth pair
# inside the gateway namespace; the external address miniupnpd reports is
# only a label, no traffic goes there. Nothing leaves the two namespaces.
#   upnp-gateway.sh up NAME DIR     start it (DIR keeps the config and log)
#   upnp-gateway.sh down NAME DIR   stop it and delete the namespaces
set -euo pipefail
action=$1; name=$2; dir=$3
gw=$name-gw; cl=$name-cl

if [ "$action" = down ]; then
  for f in "$dir/miniupnpd.pid" "$dir/gateway.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  ip netns del "$gw" 2>/dev/null || true
  ip netns del "$cl" 2>/dev/null || true
  exit 0
fi

mkdir -p "$dir"
ip netns add "$gw"
ip netns add "$cl"
ip link add "$name-g" type veth peer name "$name-c"
ip link set "$name-g" netns "$gw"
ip link set "$name-c" netns "$cl"
ip -n "$gw" link set lo up
ip -n "$gw" addr add 10.231.0.1/24 dev "$name-g"
ip -n "$gw" link set "$name-g" up
ip -n "$cl" link set lo up
ip -n "$cl" addr add 10.231.0.2/24 dev "$name-c"
ip -n "$cl" link set "$name-c" up
ip -n "$cl" route add default via 10.231.0.1
ip -n "$cl" route add 224.0.0.0/4 dev "$name-c"
ip link add "$name-w" type veth peer name "$name-x"
ip link set "$name-w" netns "$gw"
ip link set "$name-x" netns "$gw"
ip -n "$gw" addr add 10.232.0.1/24 dev "$name-w"
ip -n "$gw" link set "$name-w" up
ip -n "$gw" link set "$name-x" up

# The table and chains miniupnpd's nftables backend writes its rules into.
ip netns exec "$gw" nft -f - <<'NFT'
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
NFT

# With a private WAN address miniupnpd refuses every mapping, so it is told
# a public-looking one.
cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=$name-w
ext_ip=11.22.33.44
listening_ip=$name-g
port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=3661978d-5243-48f7-a67b-f5d5172cd49a
allow 1024-65535 10.231.0.0/24 0-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
ip netns exec "$gw" miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
  >"$dir/miniupnpd.log" 2>&1 </dev/null &
echo $! >"$dir/gateway.pid"
for _ in $(seq 600); do
  if ip netns exec "$gw" ss -Hltn 'sport = :5000' | grep -q .; then exit 0; fi
  sleep 0.05
done
echo "miniupnpd did not start" >&2
cat "$dir/miniupnpd.log" >&2
exit 1
