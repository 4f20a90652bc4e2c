#!/usr/bin/env bash
# Builds the Debian packages of BUILD_DIR into OUT_DIR (emptied first) for the checks after it.
# Usage: build_packages.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
ls "$out"/*.deb
