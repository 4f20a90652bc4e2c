#!/usr/bin/env bash
# Both packages of another architecture install with dpkg into an empty scratch root (no
# maintainer scripts run there: no shell to run them with), and dpkg then knows their files.
# Usage: scratch_install.sh PACKAGE_DIR VERSION ARCH
# shellcheck source=tests/package/lib.sh
source "$(dirname "$0")/lib.sh"
packages=$1 version=$2 arch=$3
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
for name in quarlo quarlo-server; do
    deb=$packages/${name}_${version}_${arch}.deb
    [ -f "$deb" ] || { fail "$deb was not built"; continue; }
    # Their dependencies are not in the scratch root, and its architecture is this machine's.
    out=$(dpkg --root="$root" --force-architecture --force-depends --unpack "$deb" 2>&1) ||
        fail "dpkg could not install $deb: $out"
    dpkg --root="$root" -L "$name" | grep -x "/usr/bin/$name" >/dev/null || fail "dpkg does not list /usr/bin/$name for $name"
    info=$(file -b "$root/usr/bin/$name")
    case "$arch" in
        arm64) [[ $info == *"ARM aarch64"* ]] || fail "$name is not an arm64 program: $info" ;;
        armhf) [[ $info == *"32-bit"*"ARM, EABI5"* ]] || fail "$name is not an armhf program: $info" ;;
    esac
done
finish
