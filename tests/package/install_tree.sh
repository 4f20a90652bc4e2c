#!/usr/bin/env bash
# `make install PREFIX=... DESTDIR=...` puts exactly the packaged files under DESTDIR/PREFIX and
# nothing anywhere else, and the units it installs run the binaries under that prefix.
# Usage: install_tree.sh SOURCE_DIR BUILD_DIR EXPECTED_DIR
source "$(dirname "$0")/lib.sh"
source_dir=$1 build=$2 expected=$3
prefix=/opt/quarlo-install-test-$$
dest=$scratch/dest

make -C "$source_dir" --no-print-directory install BUILD="$build" PREFIX="$prefix" DESTDIR="$dest" >"$scratch/log" 2>&1 ||
    fail "make install failed: $(tail -n 5 "$scratch/log")"
[ ! -e "$prefix" ] || fail "make install wrote to $prefix outside DESTDIR"

# The packages' file lists, moved from /usr to the prefix.
want=$(cat "$expected"/*.contents | awk '$1 !~ /^d/ {print $3}' | sed "s|^\./usr|$prefix|" | sort)
got=$(cd "$dest" && find . -type f | sed 's|^\.||' | sort)
if ! out=$(diff <(echo "$want") <(echo "$got")); then
    fail "installed files differ from the packaged ones (< packaged, > installed):"$'\n'"$out"
fi

unit=$dest$prefix/lib/systemd/system/quarlo-server.service
grep -q "^ExecStart=$prefix/bin/quarlo-server serve " "$unit" 2>/dev/null ||
    fail "the installed unit does not start $prefix/bin/quarlo-server"
grep -q "^ExecStart=$prefix/bin/quarlo " "$dest$prefix/lib/systemd/system/quarlo-watch.service" 2>/dev/null ||
    fail "the installed watch unit does not start $prefix/bin/quarlo"
# Installed binaries are stripped, as in the packages.
for program in quarlo quarlo-server; do
    file "$dest$prefix/bin/$program" | grep -q ', stripped' || fail "$program is installed unstripped"
done

finish
