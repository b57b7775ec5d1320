#!/bin/bash
# Index benchmark for Korvel bases: buffering, in-memory removal and
# write-back of an index of COUNT records (default 1,000,000), next to a
# plain read of the same file.
#
#   bench/kv_idx_bench.sh [BUILD_DIR] [COUNT]
#
# BUILD_DIR (default: build) must hold a release build of libpelwix.a.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
${CXX:-g++} -O2 -std=c++20 -I. -o "$work/bench" bench/kv_idx_bench.cpp "$build/libpelwix.a"
"$work/bench" "$work" "$count"
