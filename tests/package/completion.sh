#!/usr/bin/env bash
# The completion scripts load into bash (alone and under the bash-completion package), complete
# options, boolean values and interface names, and offer exactly the options the programs accept.
# Usage: completion.sh COMPLETION_DIR QUARLO QUARLO_SERVER
source "$(dirname "$0")/lib.sh"
dir=$1 quarlo=$2 server=$3
framework=/usr/share/bash-completion/bash_completion

# Prints the completions bash would offer for LINE (the cursor at its end), one a line, sorted.
# Usage: complete_line SETUP LINE   (SETUP: shell code run first, e.g. sourcing the scripts)
complete_line() {
    bash --norc --noprofile -c '
        '"$1"'
        line=$1
        read -r -a COMP_WORDS <<<"$line"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
        COMP_LINE=$line COMP_POINT=${#line}
        registered=$(complete -p "${COMP_WORDS[0]}") || exit 3
        fn=${registered#*-F }; fn=${fn%% *}
        "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' complete_line "$2" | sed '/^$/d' | sort
}

alone="source '$dir/quarlo' && source '$dir/quarlo-server'"
with_framework="source '$framework' && $alone"
no_equals="$alone; COMP_WORDBREAKS=\${COMP_WORDBREAKS//=/}"

for name in quarlo quarlo-server; do
    out=$(bash --norc --noprofile -c "source '$dir/$name'" 2>&1) || fail "$name: the script fails to load"
    [ -z "$out" ] || fail "$name: loading the script prints: $out"
    if [ -r "$framework" ]; then
        out=$(bash --norc --noprofile -c "source '$framework' && source '$dir/$name'" 2>&1) ||
            fail "$name: the script fails to load under bash-completion"
        [ -z "$out" ] || fail "$name: loading the script under bash-completion prints: $out"
    fi
done

interfaces=$(ls /sys/class/net | sort)
first_interface=$(head -n1 <<<"$interfaces")

# setup | line | the completions expected, blank-separated ("" for none)
cases=(
    "alone|quarlo -sp|-speedtest"
    "alone|quarlo --sp|--speedtest"
    "alone|quarlo -max 5 -go|-gost -gost_api"
    "alone|quarlo -dns-t|-dns-top -dns-ttl"
    "alone|quarlo -gui=|false true"
    "alone|quarlo -ws=t|true"
    "alone|quarlo -asn=|"
    "no_equals|quarlo -gui=f|-gui=false"
    "alone|quarlo -max |"
    "alone|quarlo -sample |"
    "alone|quarlo -f $dir/quar|$dir/quarlo $dir/quarlo-server"
    "alone|quarlo -f -|-"
    "alone|quarlo -sa|-sample"
    "alone|quarlo -wa|-watch -watch-drop -watch-full -watch-margin -watch-sample -watch-top"
    "alone|quarlo -gui=false -watch |1h 10m 1m 30m 30s 5m"
    "alone|quarlo -watch 1|10m 1h 1m"
    "alone|quarlo -watch-full |12h 1d 1h 6h"
    "alone|quarlo -watch-sample |10s 1s 2s 5s"
    "alone|quarlo -watch-drop |"
    "alone|quarlo -dns |"
    "alone|quarlo -watch-top |"
    "alone|quarlo -notify |http:// https://"
    "alone|quarlo -watch 10m -no|-notify -notlsport"
    "alone|quarlo -i |@interfaces"
    "alone|quarlo -i ${first_interface:0:1}|@interfaces:${first_interface:0:1}"
    "alone|quarlo-server |-h export import scan serve"
    "alone|quarlo-server export |candidates locations"
    "alone|quarlo-server im|import"
    "alone|quarlo-server import |candidates locations"
    "alone|quarlo-server serve -li|-listen"
    "alone|quarlo-server serve -listen |http:// https://"
    "alone|quarlo-server serve -wo|-workers"
    "alone|quarlo-server serve -workers |"
    "alone|quarlo-server import candidates c.csv -r|-replace"
    "alone|quarlo-server import locations l.json -r|"
    "alone|quarlo-server import locations l.json -m|-merge"
    "alone|quarlo-server scan -ra|-ranges -rate"
    "with_framework|quarlo -gui=|false true"
    "with_framework|quarlo -sub-|-sub-limit"
    "with_framework|quarlo-server serve --max-b|--max-body"
)
for c in "${cases[@]}"; do
    IFS='|' read -r setup line want <<<"$c"
    if [ "$setup" = with_framework ] && [ ! -r "$framework" ]; then
        fail "bash-completion is not installed ($framework)"
        continue
    fi
    # The lab's tests add and remove interfaces while this runs: the interfaces expected are read
    # around the completion, again (a few times at most) until nothing changed in between.
    pattern=$want
    for _ in 1 2 3 4 5; do
        before=$(ls /sys/class/net | sort)
        got=$(complete_line "${!setup}" "$line" | tr '\n' ' ')
        [ "$(ls /sys/class/net | sort)" = "$before" ] && break
    done
    case $pattern in
        @interfaces) want=$before ;;
        @interfaces:*) want=$(grep "^${pattern#@interfaces:}" <<<"$before") ;;
    esac
    want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "[$setup] \"$line\" completes to \"$got\", expected \"$want\""
done

# The option lists of the scripts against what the programs accept.
compare_options() {
    local what=$1 line=$2; shift 2
    local offered accepted
    offered=$(complete_line "$alone" "$line" | sed 's/^-//')
    accepted=$( { option_names "$@"; echo h; [ "$what" = quarlo ] && echo help; true; } | sort -u)
    [ "$offered" = "$accepted" ] ||
        fail "$what: completion offers [$(echo $offered)], the program accepts [$(echo $accepted)]"
}
compare_options quarlo "quarlo -" "$quarlo"
compare_options "quarlo-server serve" "quarlo-server serve -" "$server" serve
compare_options "quarlo-server import candidates" "quarlo-server import candidates f -" "$server" import candidates f
compare_options "quarlo-server import locations" "quarlo-server import locations f -" "$server" import locations f
compare_options "quarlo-server export candidates" "quarlo-server export candidates f.csv -" "$server" export candidates f.csv
compare_options "quarlo-server export locations" "quarlo-server export locations f -" "$server" export locations f
compare_options "quarlo-server scan" "quarlo-server scan -" "$server" scan

finish
