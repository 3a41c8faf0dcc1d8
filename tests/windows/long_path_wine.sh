#!/usr/bin/env bash
# A program whose path is 260 characters or more, under Wine: it reads its
# whole path (GetModuleFileNameW's 260-character buffer would cut it inside
# the last folder's name, whose parent exists) and runs in its own folder,
# never in the one above it.
#   long_path_wine.sh path/to/win_instance.exe
# Started by the Linux side: Wine cannot start a program this deep from a
# Windows one (CreateProcessW refuses paths that long), the way a shell can.
set -euo pipefail
helper=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-wine-longpath.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The Windows form of a path: drive Z: is the root of the file system (Wine's
# own winepath answers in a buffer of 260 characters).
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# Folders of 90 characters up to about 200, then one of 120: the exe path is
# over 300 characters and the cut falls inside the last folder's name.
parent=$work
while [ "$(windows_path "$parent" | wc -c)" -lt 200 ]; do
  parent="$parent/$(printf 'p%.0s' $(seq 1 90))"
done
folder="$parent/$(printf 'q%.0s' $(seq 1 120))"
mkdir -p "$folder"
cp "$helper" "$folder/win_instance.exe"
want=$(windows_path "$folder/win_instance.exe")
[ "${#want}" -ge 260 ] || fail "the path is only ${#want} characters"

code=0
(cd "$work" && wine "$folder/win_instance.exe") >"$work/wine.log" 2>&1 || code=$?
[ -f "$parent/args.txt" ] && fail "it ran in the folder above its own: $(tr -d '\0' <"$parent/args.txt")"
[ "$code" -eq 0 ] || fail "exit code $code: $(tail -5 "$work/wine.log")"
[ -f "$folder/args.txt" ] || fail "no args.txt in its own folder"
got=$(sed -n 's/^exe=//p' "$folder/args.txt")
[ "$got" = "$want" ] || fail "its path: '$got', not '$want'"
echo "PASS: a path of ${#want} characters read whole; it ran in its own folder"
