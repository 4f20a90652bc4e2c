#!/usr/bin/env bash
# The installed systemd units pass systemd-analyze verify without a word, keep their sandbox
# (exposure score), give the programs the time they need to stop, and start them with options
# they accept.
# Usage: systemd_unit.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
build=$1
root=$scratch/root
cmake --install "$build" --component server --prefix "$root" >/dev/null
unit=$(find "$root" -name quarlo-server.service)
[ -n "$unit" ] || { fail "the server component installs no quarlo-server.service"; finish; }

# The unit names the installed binary and man page, both found under the scratch prefix.
out=$(MANPATH=$root/share/man systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify failed"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

# 0 is a unit without any exposure, 10 one with no sandbox at all; ours scores 2.0.
out=$(systemd-analyze security --offline=true --threshold=25 "$unit" 2>&1) ||
    fail "the sandbox got weaker: $(grep 'Overall exposure' <<<"$out")"

# No privilege in the unit itself: binding a low port is granted by the drop-in the man page shows.
[ "$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")" = "" ] || fail "the unit keeps a capability in its bounding set"
! grep -q '^AmbientCapabilities=' "$unit" || fail "the unit grants an ambient capability"
man=$(find "$root" -name 'quarlo-server.8*' -print -quit)
[ -n "$man" ] || fail "the server component installs no quarlo-server(8)"
if [ -n "$man" ]; then
    page=$(if [[ $man == *.gz ]]; then gzip -dc "$man"; else cat "$man"; fi)
    for line in AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE; do
        grep -qx "$line" <<<"$page" || fail "quarlo-server(8) shows no drop-in line $line"
    done
fi
# Other users' processes and the kernel's settings under /proc stay out of sight.
grep -q '^ProtectProc=invisible$' "$unit" || fail "the unit lacks ProtectProc=invisible"
grep -q '^ProcSubset=pid$' "$unit" || fail "the unit lacks ProcSubset=pid"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
binary=${exec_start%% *}
[ "$binary" = "$root/bin/quarlo-server" ] || fail "ExecStart runs $binary, not the installed $root/bin/quarlo-server"

# systemd sends SIGTERM and waits TimeoutStopSec; the server needs up to its grace time.
grace=$("$binary" serve -h 2>&1 | awk '$1 == "-shutdown-grace" { getline; print }' | sed -n 's/.*(default \([0-9]*\)).*/\1/p')
timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
if [ -z "$grace" ] || [ -z "$timeout" ] || [ "$timeout" -le "$grace" ]; then
    fail "TimeoutStopSec (${timeout:-unset}) must exceed the server's shutdown grace (${grace:-unknown} s)"
fi

# The command line as systemd would run it (specifiers filled, the optional variable empty),
# asked for help: the server refuses options it does not know with status 2.
mkdir -p "$scratch/state/quarlo-server"
args=${exec_start//%S/$scratch/state}
args=${args//\$QUARLO_SERVER_OPTIONS/}
read -r -a argv <<<"$args"
out=$("${argv[@]}" -h 2>&1) || fail "the unit's command line is refused: $(head -n1 <<<"$out")"

# The daily refresh: a oneshot scan as the server's own dynamic user on the server's state
# directory, started by a timer that is installed and left for the operator to enable.
scan_unit=$(find "$root" -name quarlo-server-scan.service)
timer=$(find "$root" -name quarlo-server-scan.timer)
if [ -z "$scan_unit" ] || [ -z "$timer" ]; then
    fail "the server component installs no quarlo-server-scan.service and .timer"
else
    out=$(MANPATH=$root/share/man systemd-analyze verify "$scan_unit" "$timer" 2>&1) ||
        fail "systemd-analyze verify failed on the refresh units: $out"
    [ -z "$out" ] || fail "systemd-analyze verify on the refresh units: $out"
    out=$(systemd-analyze security --offline=true --threshold=25 "$scan_unit" 2>&1) ||
        fail "the refresh unit's sandbox is weaker than the server's: $(grep 'Overall exposure' <<<"$out")"
    grep -q '^User=quarlo-server$' "$scan_unit" || fail "the refresh does not run as the server's user"
    grep -q '^StateDirectory=quarlo-server$' "$scan_unit" || fail "the refresh does not use the server's state"
    grep -q '^OnCalendar=daily$' "$timer" || fail "the refresh timer is not daily"
    ! grep -q 'quarlo-server-scan' "$(dirname "$0")/../../dist/debian/quarlo-server/postinst" ||
        fail "the package enables or starts the refresh on install"
    args=$(sed -n 's/^ExecStart=//p' "$scan_unit")
    args=${args//%S/$scratch/state}
    args=${args//\$QUARLO_SCAN_OPTIONS/}
    read -r -a argv <<<"$args"
    out=$("${argv[@]}" -h 2>&1) || fail "the refresh unit's command line is refused: $(head -n1 <<<"$out")"
fi

# The watch: the client's unit, installed and left for the user to enable, runs the installed
# quarlo unattended as a dynamic user in its state directory, with the options of its
# environment file and the DNS key as a credential that may be missing.
cmake --install "$build" --component client --prefix "$root" >/dev/null
watch_unit=$(find "$root" -name quarlo-watch.service)
example=$(find "$root" -path '*/examples/watch.env')
if [ -z "$watch_unit" ] || [ -z "$example" ]; then
    fail "the client component installs no quarlo-watch.service or examples/watch.env"
else
    out=$(MANPATH=$root/share/man systemd-analyze verify "$watch_unit" 2>&1) ||
        fail "systemd-analyze verify failed on the watch unit: $out"
    [ -z "$out" ] || fail "systemd-analyze verify on the watch unit: $out"
    out=$(systemd-analyze security --offline=true --threshold=25 "$watch_unit" 2>&1) ||
        fail "the watch unit's sandbox is weaker than the server's: $(grep 'Overall exposure' <<<"$out")"
    [ "$(sed -n 's/^CapabilityBoundingSet=//p' "$watch_unit")" = "" ] ||
        fail "the watch unit keeps a capability in its bounding set"
    for line in DynamicUser=yes StateDirectory=quarlo-watch WorkingDirectory=%S/quarlo-watch \
                EnvironmentFile=/etc/quarlo/watch.env Restart=on-failure; do
        grep -qx "$line" "$watch_unit" || fail "the watch unit lacks $line"
    done
    # An absolute path would make a missing key fail the start; a credential name searched in
    # the credential stores is skipped when missing, so a watch without DNS starts as well.
    credential=$(sed -n 's/^LoadCredential=//p' "$watch_unit")
    id=${credential%%:*} source=${credential#*:}
    if [ -z "$credential" ] || [[ $source == /* ]]; then
        fail "the watch unit loads no DNS key from the credential store: LoadCredential=$credential"
    fi
    # Where the key goes and where quarlo finds it, as the man page and the example tell it.
    man=$(find "$root" -name 'quarlo.1*' -print -quit)
    page=$(LC_ALL=C MANWIDTH=2000 man -l "$man" 2>/dev/null | col -bx)
    for text in "/etc/credstore/$source" "/run/credentials/quarlo-watch.service/$id" \
                "systemctl enable --now quarlo-watch"; do
        grep -qF -- "$text" <<<"$page" || fail "quarlo(1) does not show $text"
    done
    grep -qF -- "/run/credentials/quarlo-watch.service/$id" "$example" ||
        fail "the example environment file names another key path than /run/credentials/quarlo-watch.service/$id"
    # SIGTERM ends the watch within two seconds.
    timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$watch_unit")
    [ -n "$timeout" ] && [ "$timeout" -gt 2 ] || fail "TimeoutStopSec (${timeout:-unset}) leaves the watch no 2 s to stop"
    ! grep -rqs 'quarlo-watch' "$(dirname "$0")/../../dist/debian/" ||
        fail "a maintainer script enables or starts the watch"

    exec_start=$(sed -n 's/^ExecStart=//p' "$watch_unit")
    binary=${exec_start%% *}
    [ "$binary" = "$root/bin/quarlo" ] || fail "the watch unit runs $binary, not the installed $root/bin/quarlo"
    [[ $exec_start == *' -gui=false '* && $exec_start == *' -watch '* && $exec_start == *'$QUARLO_WATCH_OPTIONS' ]] ||
        fail "the watch unit does not run an unattended watch with \$QUARLO_WATCH_OPTIONS: $exec_start"
    # The command line with no options of the user's, and with each example of the file (the
    # help ends the parse before anything is sent).
    options=("")
    while IFS= read -r line; do
        options+=("$(sed 's/^#QUARLO_WATCH_OPTIONS="\(.*\)"$/\1/' <<<"$line")")
    done < <(grep '^#QUARLO_WATCH_OPTIONS=' "$example")
    [ "${#options[@]}" -gt 1 ] || fail "the example environment file shows no QUARLO_WATCH_OPTIONS"
    for extra in "${options[@]}"; do
        args=${exec_start//\$QUARLO_WATCH_OPTIONS/$extra}
        read -r -a argv <<<"$args"
        out=$("${argv[@]}" -h 2>&1) || fail "the watch unit's command line is refused with \"$extra\": $(head -n1 <<<"$out")"
    done
fi

finish
