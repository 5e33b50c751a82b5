#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the fuzzers, the
# benchmarks and the tools need. Idempotent and non-interactive.
set -euo pipefail

packages=(
  # toolchain and test framework
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  # libraries of the program
  libboost-all-dev libfmt-dev libsodium-dev nlohmann-json3-dev
  libspdlog-dev libminiupnpc-dev libcurl4-openssl-dev libssl-dev
  protobuf-compiler libprotobuf-dev
  libavformat-dev libavcodec-dev libavutil-dev librtmp-dev
  libsqlite3-dev libminizip-dev zlib1g-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # the window's player: MP4 and H.264/AAC decoding for WebKitGTK
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # tools the tests drive
  iproute2 iptables nftables util-linux procps curl
  ffmpeg chromium nginx-light libnginx-mod-rtmp
  miniupnpd miniupnpc tayga dnsmasq-base
  sqlite3 wrk openssl python3 xvfb xauth
  # benchmarks: system calls and CPU time of a receiving process (perf stat)
  linux-perf
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs Debian packages)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as nginx and miniupnpd would start their services on
  # install; the tests start their own instances in private namespaces.
  policy=/usr/sbin/policy-rc.d
  had_policy=0; [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" -eq 0 ]; then printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [ "$had_policy" -eq 0 ]; then rm -f "$policy"; fi
  exit "${status:-0}"
fi
