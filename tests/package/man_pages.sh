#!/usr/bin/env bash
# The man pages render without a warning, and document exactly the options the programs accept,
# each with the default the program reports.
# Usage: man_pages.sh MAN_DIR QUARLO QUARLO_SERVER   (MAN_DIR: the configured pages of the build)
source "$(dirname "$0")/lib.sh"
man_dir=$1 quarlo=$2 server=$3
export LC_ALL=C.UTF-8 MANWIDTH=80

for page in "$man_dir"/quarlo.1 "$man_dir"/quarlo-server.8; do
    [ -s "$page" ] || { fail "$page is missing"; continue; }
    out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$out" ] || fail "groff -ww on $page: $out"
    for form in "$page" "$page.gz"; do
        out=$(man --warnings -l "$form" 2>&1 >/dev/null) || fail "man failed on $form"
        [ -z "$out" ] || fail "man --warnings on $form: $out"
    done
    # Unfilled @NAME@ placeholders would show up in the text.
    if grep -q '@[A-Z_]*@' "$page"; then fail "$page keeps an unfilled placeholder"; fi
done

# The rendered page, one paragraph a line, without the formatting. Every .TP tag is rendered on
# a line of its own behind the marker "@TAG@", so tags and their text can be told apart.
rendered() {
    awk '$0 == ".TP" { print ".PP"; print ".B @TAG@"; tag = 1; next }
         tag { print; print ".br"; tag = 0; next }
         { print }' "$1" > "$scratch/page"
    MANWIDTH=2000 man -l "$scratch/page" 2>/dev/null | col -bx
}

# The options the tags name, without the dash.
documented_options() {
    sed -n 's/^ *@TAG@ //p' | tr ' ,=[]' '\n' | sed -n 's/^-\([A-Za-z][A-Za-z0-9_-]*\)$/\1/p' | sort -u
}

# The text of the paragraph whose tag names -NAME.
paragraph_of() {
    awk -v name="-$1" '
        /^ *@TAG@ / { inside = 0; n = split($0, w, /[ ,=]+/); for (i = 1; i <= n; i++) if (w[i] == name) inside = 1; next }
        /^[A-Z]/ { inside = 0 }
        inside { print }'
}

# PROGRAM_TEXT: rendered page; then the program and its arguments.
check_options() {
    local page_text=$1; shift
    local usage name default text
    usage=$("$@" -h 2>&1 >/dev/null)
    while IFS= read -r line; do
        name=$(sed -n 's/^  -\([A-Za-z0-9_-]*\).*/\1/p' <<<"$line")
        [ -n "$name" ] || continue
        text=$(paragraph_of "$name" <<<"$page_text")
        if [ -z "$text" ]; then
            fail "$* -h lists -$name; its man page does not describe it"
            continue
        fi
        # The help text ends "(default X)" or "(default X; ...)"; the next line holds it for
        # options with a type.
        default=$(awk -v name="$name" '
            found { print; exit } $1 == "-" name { found = 1 }' <<<"$usage" | sed -n 's/.*(default \([^;)]*\)[;)].*/\1/p')
        default=${default#\"}; default=${default%\"}
        if [ -n "$default" ] && ! grep -qF -- "Default: $default" <<<"$text"; then
            fail "-$name: $* reports the default \"$default\"; the man page says: $(grep -o 'Default:.*' <<<"$text" || echo nothing)"
        fi
    done < <(printf '%s\n' "$usage" | grep '^  -')
}

client_text=$(rendered "$man_dir/quarlo.1")
server_text=$(rendered "$man_dir/quarlo-server.8")
check_options "$client_text" "$quarlo"
check_options "$server_text" "$server" serve
check_options "$server_text" "$server" import candidates FILE
check_options "$server_text" "$server" import locations FILE
check_options "$server_text" "$server" export candidates FILE.csv
check_options "$server_text" "$server" export locations FILE
check_options "$server_text" "$server" scan

# And the reverse: nothing documented that the programs no longer accept.
accepted=$( { option_names "$quarlo"; echo h; echo help; } | sort -u)
documented=$(sed -n '/^OPTIONS/,/^INTERACTIVE/p' <<<"$client_text" | documented_options)
extra=$(comm -13 <(echo "$accepted") <(echo "$documented"))
[ -z "$extra" ] || fail "quarlo(1) documents options quarlo does not accept: $extra"

accepted=$( { option_names "$server" serve; option_names "$server" import candidates FILE
              option_names "$server" import locations FILE
              option_names "$server" export candidates FILE.csv; option_names "$server" export locations FILE
              option_names "$server" scan; echo h; } | sort -u)
documented=$(sed -n '/^OPTIONS/,/^ENDPOINTS/p' <<<"$server_text" | documented_options)
extra=$(comm -13 <(echo "$accepted") <(echo "$documented"))
[ -z "$extra" ] || fail "quarlo-server(8) documents options quarlo-server does not accept: $extra"

finish
