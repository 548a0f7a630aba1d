#!/usr/bin/env bash
# The sample model tools/models/cube.kxm: its recipe writes it again byte for
# byte, and qb_model_info shows on it what the README says.
set -euo pipefail
recipe=$1
tool=$2
sample=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$recipe" "$dir/cube.kxm" || fail "the recipe exited $?"
cmp "$dir/cube.kxm" "$sample" || fail "the committed sample is not the recipe's output"

"$tool" "$sample" > "$dir/out" || fail "qb_model_info exited $?"
expected="vertices 24
indices 36
array 0 288
array 1 288
array 2 absent
array 3 absent
array 4 absent
array 5 absent
array 6 absent
bounds -0.5 -0.5 -0.5 0.5 0.5 0.5
index range 0 23
indices past vertices 0
status exact"
[ "$(cat "$dir/out")" = "$expected" ] || fail "output:
$(cat "$dir/out")"

set +e
"$recipe" > /dev/null 2>&1
usage=$?
"$recipe" "$dir/no/such/folder/cube.kxm" 2> /dev/null
unwritable=$?
set -e
[ $usage = 2 ] || fail "a wrong call exited $usage"
[ $unwritable = 1 ] || fail "an unwritable file exited $unwritable"
echo "sample model: all checks passed"
