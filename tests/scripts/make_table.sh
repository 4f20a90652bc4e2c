#!/bin/bash
# scripts/locations/make-table: the table of a small fixture of the airport data is exactly the
# expected one (city overrides, a parenthesised district dropped, a city from the airport's name
# where the data names none, every region word, rounding, sorting, escapes), and what must stop
# a refresh does: a tarball that is not the pinned one, a stale override, a code twice.
set -u
here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../scripts/locations/make-table"
fixture="$here/locations"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

"$script" -airports "$fixture/airports.json" -overrides "$fixture/cities.tsv" -out-table "$work/table.json"
check "the fixture's table is the expected one" cmp "$work/table.json" "$fixture/expected.json"
diff "$fixture/expected.json" "$work/table.json" || true

# Each case: a name, the overrides, the airports (a file under $work), what the error must say.
printf 'NRT\tTokyo\nKUL\tKuala Lumpur\n' >"$work/stale.tsv"
python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); json.dump(a+[a[0]], open(sys.argv[2],"w"))' \
  "$fixture/airports.json" "$work/twice.json"
printf 'NRT Tokyo\n' >"$work/spaces.tsv"
while IFS='|' read -r name overrides airports expect; do
  rm -f "$work/out.json"
  "$script" -airports "$airports" -overrides "$overrides" -out-table "$work/out.json" 2>"$work/err.txt"
  status=$?
  check "$name: fails" test "$status" = 1
  check "$name: says \"$expect\"" grep -qF "$expect" "$work/err.txt"
  check "$name: writes nothing" test ! -e "$work/out.json"
done <<CASES
an override for a code the data lacks|$work/stale.tsv|$fixture/airports.json|the overrides name codes the data set lacks: KUL
a code twice in the data|$fixture/cities.tsv|$work/twice.json|NRT appears twice in the data set
an override line without a tab|$work/spaces.tsv|$fixture/airports.json|expected CODE<TAB>City
CASES

# A package tarball that is not the pinned one is refused before it is read.
mkdir -p "$work/package/data" "$work/out"
cp "$fixture/airports.json" "$work/package/data/airports.json"
tar -czf "$work/other.tgz" -C "$work" package/data/airports.json
"$script" -tarball "$work/other.tgz" -out "$work/out" 2>"$work/err.txt"
check "another tarball: fails" test $? = 1
check "another tarball: names the pinned hash" grep -qF "not the pinned" "$work/err.txt"
check "another tarball: writes nothing" test -z "$(ls -A "$work/out")"

[ "$failures" = 0 ] || { echo "$failures checks failed"; exit 1; }
