#!/usr/bin/env bash
# qb_model_info on a small model written here: a triangle of three vertices
# with a normal array (flag 1) and three indices, then the same file one byte
# short, and a missing name.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
u32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x00\\x00"; }
f32() { printf "$1"; }
{
  u32 3; u32 3; u32 1; u32 0; u32 0; u32 0; u32 0; u32 0
  # Array 0: (0, 0, 0), (1, 0, 0), (0, 2, -1) as f32.
  f32 '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
  f32 '\x00\x00\x80\x3f\x00\x00\x00\x00\x00\x00\x00\x00'
  f32 '\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x80\xbf'
  # Array 1: 36 bytes of normals.
  f32 '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x3f'
  f32 '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x3f'
  f32 '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x3f'
  u32 0; u32 2; u32 5
} > "$dir/tri.kxm"
[ "$(stat -c %s "$dir/tri.kxm")" = 116 ] || fail "the model is $(stat -c %s "$dir/tri.kxm") bytes"

"$tool" "$dir/tri.kxm" > "$dir/out" || fail "exited $?"
expected="vertices 3
indices 3
array 0 36
array 1 36
array 2 absent
array 3 absent
array 4 absent
array 5 absent
array 6 absent
bounds 0 0 -1 1 2 0
index range 0 5
indices past vertices 1
status exact"
[ "$(cat "$dir/out")" = "$expected" ] || fail "output:
$(cat "$dir/out")"

head -c 115 "$dir/tri.kxm" > "$dir/short.kxm"
set +e
"$tool" "$dir/short" > "$dir/out"
status=$?
set -e
[ $status = 1 ] || fail "a short model exited $status"
grep -qx 'bad size of input model' "$dir/out" || fail "no size message"
grep -qx 'status refused' "$dir/out" || fail "not refused"

set +e
"$tool" "$dir/missing" > "$dir/out"
status=$?
"$tool" > /dev/null 2>&1
usage=$?
set -e
[ $status = 1 ] || fail "a missing model exited $status"
grep -qx 'status unreadable' "$dir/out" || fail "not unreadable"
[ $usage = 2 ] || fail "a wrong call exited $usage"
echo "qb_model_info: all checks passed"
