#!/usr/bin/env bash
# Builds the project's tools and starts its newest demonstration: a local
# swarm on loopback (scripts/swarm-demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target varno-tracker varno-swarmnode
BUILD_DIR=build bash scripts/swarm-demo.sh
