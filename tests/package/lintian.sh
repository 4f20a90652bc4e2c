#!/usr/bin/env bash
# lintian finds no error in either package (warnings are shown, not failed).
# Usage: lintian.sh PACKAGE_DIR
source "$(dirname "$0")/lib.sh"
packages=$1
debs=("$packages"/*.deb)
[ "${#debs[@]}" -eq 2 ] && [ -f "${debs[0]}" ] || { fail "expected two packages in $packages"; finish; }
# lintian exits non-zero for errors; its report says which.
out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1) || true
echo "$out"
errors=$(grep '^E: ' <<<"$out" || true)
[ -z "$errors" ] || fail "lintian reports errors:"$'\n'"$errors"
# Anything but tags (lintian failing to run at all) is a failure too.
broken=$(grep -v '^[EWIPXNO]: \|^running with root\|^$' <<<"$out" || true)
[ -z "$broken" ] || fail "lintian did not run cleanly: $broken"
finish
