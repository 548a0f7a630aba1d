#!/usr/bin/env bash
# One run of qb_menu_preview on the all-types sample and one on a text panel:
# the exit status, a few CSV lines, the picture's size and a background pixel.
set -euo pipefail
tool=$1 png_pixel=$2 sample=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$tool" "$sample" --hover 1,16,0 --csv "$dir/menu.csv" --png "$dir/menu.png" --px 4 || fail "menu run exited $?"
# Bounds 31.1 by 21.05 units at 4 pixels a unit; the corner lies outside the
# menu's panel: opaque black.
grep -qx 'menu,-13.5500002,8.52499962,27.1000004,17.0499992,-15.5500002,10.5249996,31.1000004,21.0499992,123,50,19,0' \
  "$dir/menu.csv" || fail "menu line: $(head -1 "$dir/menu.csv")"
grep -qx 'node,0,1,-13.5500002,8.52499962,27.1000004,17.0499992' "$dir/menu.csv" || fail "root node line"
grep -q '^widget,16,3,2,' "$dir/menu.csv" || fail "widget 16 line"
[ "$(grep -c '^glyph,' "$dir/menu.csv")" = 123 ] || fail "glyph records"
[ "$("$png_pixel" "$dir/menu.png" 1 1)" = "125 85 0 0 0 255" ] || fail "background pixel"

# A wrong call: usage and exit 2.
set +e
"$tool" "$sample" --px 0 2>"$dir/usage"
status=$?
set -e
[ $status = 2 ] || fail "a wrong call exited $status"
grep -q '^usage: qb_menu_preview' "$dir/usage" || fail "no usage line"

# What the records cannot hold is refused with its line: eight icons of a row.
printf 'menu unit=1\n# a comment\niconrow icons=1,2,3,4,5,6,7,8\n' > "$dir/bad.menu"
set +e
"$tool" "$dir/bad.menu" 2>"$dir/refused" >/dev/null
status=$?
set -e
[ $status = 1 ] || fail "a refused menu exited $status"
grep -qx 'menu file line 3: cannot take icons=1,2,3,4,5,6,7,8' "$dir/refused" || fail "refusal: $(cat "$dir/refused")"

"$tool" --panel "abc|de" --csv "$dir/panel.csv" --png "$dir/panel.png" || fail "panel run exited $?"
grep -qx 'panel,-1.75,1.125,3.5,2.25,-4.25,3.625,8.5,7.25,5' "$dir/panel.csv" || fail "panel line: $(head -1 "$dir/panel.csv")"
[ "$(grep -c '^texvertex,' "$dir/panel.csv")" = 100 ] || fail "panel vertices"
[ "$("$png_pixel" "$dir/panel.png" 0 0)" = "34 29 0 0 0 255" ] || fail "panel background pixel"
echo "qb_menu_preview: all checks passed"
