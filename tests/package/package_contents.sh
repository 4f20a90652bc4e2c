#!/usr/bin/env bash
# Each package holds exactly the expected files, carries the expected control fields with its
# dependencies taken from the binaries, has maintainer scripts only where needed, and its
# programs run from the unpacked tree.
# Usage: package_contents.sh PACKAGE_DIR EXPECTED_DIR VERSION [ARCH]
#   ARCH (this machine's by default): the packages' architecture; another's programs run under
#   the emulator.
source "$(dirname "$0")/lib.sh"
packages=$1 expected=$2 version=$3
arch=${4:-$(dpkg --print-architecture)}
run=()
case "$arch" in
    "$(dpkg --print-architecture)") ;;
    arm64) run=(qemu-aarch64-static) ;;
    armhf) run=(qemu-arm-static) ;;
    *) fail "no emulator known for $arch"; finish ;;
esac

# package | maintainer scripts | libraries it must depend on | libraries it must not
table=(
    "quarlo||libc6 libssl3 libboost-json1.81.0|libpq5 libsqlite3-0"
    "quarlo-server|postinst postrm prerm|libc6 libssl3 libboost-json1.81.0 libpq5 libsqlite3-0|"
)
for row in "${table[@]}"; do
    IFS='|' read -r name scripts needs shuns <<<"$row"
    deb=$packages/${name}_${version}_${arch}.deb
    if [ ! -f "$deb" ]; then
        fail "$deb was not built (found: $(cd "$packages" && echo *.deb))"
        continue
    fi

    listed=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
    if ! diff_out=$(diff <(cat "$expected/$name.contents") <(echo "$listed")); then
        fail "$name holds other files than $expected/$name.contents (< expected, > built):"$'\n'"$diff_out"
    fi

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$name" ] || fail "$name: Package is $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "$name: Version is $(field Version), expected $version"
    [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture is $(field Architecture), expected $arch"
    [ "$(field Section)" = net ] || fail "$name: Section is '$(field Section)'"
    [ "$(field Priority)" = optional ] || fail "$name: Priority is '$(field Priority)'"
    [[ $(field Maintainer) == *"<"*@*">" ]] || fail "$name: Maintainer '$(field Maintainer)' has no address"
    description=$(field Description)
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$name: the description has no extended part"
    depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
    for lib in $needs; do
        grep -qx "$lib" <<<"$depends" || fail "$name: Depends lacks $lib (it has: $(echo $depends))"
    done
    for lib in $shuns; do
        if grep -qx "$lib" <<<"$depends"; then fail "$name: depends on $lib, which it does not use"; fi
    done

    control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||; /^$/d; /^control$/d; /^md5sums$/d' | sort | tr '\n' ' ')
    [ "$control" = "$(tr ' ' '\n' <<<"$scripts" | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
        fail "$name: maintainer scripts are [$control], expected [$scripts]"

    # The changelog's latest entry is this version of this package.
    top=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/changelog.Debian.gz" | gzip -dc | sed -n 1p)
    [[ $top == "$name ($version) "* ]] || fail "$name: the changelog starts '$top', expected '$name ($version) ...'"

    dpkg-deb -x "$deb" "$scratch/root"
done

# Both programs run from the unpacked tree; -h prints the usage and exits 0.
for program in quarlo quarlo-server; do
    binary=$scratch/root/usr/bin/$program
    [ -x "$binary" ] || { fail "$program is not in the unpacked tree"; continue; }
    if ! out=$("${run[@]}" "$binary" -h 2>&1); then
        fail "$binary -h failed: $out"
    elif ! grep -q '^Usage' <<<"$out"; then
        fail "$binary -h printed no usage: $out"
    fi
done

# The units in the packages run the packaged binaries.
unit=$scratch/root/usr/lib/systemd/system/quarlo-server.service
if [ -f "$unit" ]; then
    grep -q '^ExecStart=/usr/bin/quarlo-server serve ' "$unit" ||
        fail "the packaged unit does not start /usr/bin/quarlo-server: $(grep '^ExecStart' "$unit")"
fi
unit=$scratch/root/usr/lib/systemd/system/quarlo-watch.service
if [ -f "$unit" ]; then
    grep -q '^ExecStart=/usr/bin/quarlo ' "$unit" ||
        fail "the packaged watch unit does not start /usr/bin/quarlo: $(grep '^ExecStart' "$unit")"
fi

finish
