#!/usr/bin/env bash
# A static quarlo needs nothing but a kernel: it starts in a root directory holding only itself
# (and, for another architecture, the static emulator standing in for the CPU), in a network
# namespace of its own with no interface up, so nothing it tries leaves the machine.
# Checks: at most 8 MiB, its checksum file verifies, no program interpreter; -h prints the usage;
# an unattended run fails its SRV lookup (no resolv.conf), then its own lookup of the API host,
# and ends as a failed run does, with status 1.
# Usage: empty_root.sh FILE ARCH
# shellcheck source=tests/package/lib.sh
source "$(dirname "$0")/../package/lib.sh"
file=$1 arch=$2
[ -f "$file" ] || { fail "$file is missing: make static ARCH=$arch"; finish; }

size=$(stat -c %s "$file")
[ "$size" -le $((8 * 1024 * 1024)) ] || fail "$file is $size bytes, over 8 MiB"
(cd "$(dirname "$file")" && sha256sum --quiet -c "$(basename "$file").sha256") || fail "the checksum of $file does not verify"
if LC_ALL=C readelf -l "$file" | grep -q 'Requesting program interpreter'; then
  fail "$file asks for a program interpreter: it is not static"
fi

root=$scratch
cp "$file" "$root/quarlo"
run=(/quarlo)
case "$arch" in
  "$(dpkg --print-architecture)") ;;
  arm64) cp /usr/bin/qemu-aarch64-static "$root/qemu" && run=(/qemu /quarlo) ;;
  armhf) cp /usr/bin/qemu-arm-static "$root/qemu" && run=(/qemu /quarlo) ;;
  *) fail "no emulator known for $arch"; finish ;;
esac
# Nothing of this machine's environment goes in: no SSL_CERT_FILE, no PATH but for unshare.
in_root() { timeout 60 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare --net --root="$root" "${run[@]}" "$@"; }

status=0
out=$(in_root -h 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "quarlo -h ended with status $status, not 0: $out"
grep -q '^Usage of ' <<<"$out" || fail "quarlo -h printed no usage: $out"

status=0
out=$(in_root -gui=false 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "the unattended run ended with status $status, not 1: $out"
grep -q '^查询SRV记录失败' <<<"$out" || fail "the SRV lookup did not fail as it should without resolv.conf: $out"
grep -q 'lookup .*: dns: no reply from the name servers' <<<"$out" || fail "the API host was not looked up by our resolver: $out"
finish
