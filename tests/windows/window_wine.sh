#!/usr/bin/env bash
# The Windows program's window under Wine on a private X server: velquor.exe,
# copied into a folder named with accents and CJK characters, opens its
# 1500 x 940 "VELQUOR" window, draws the dashboard (the header band's pixels
# in a screenshot), and closing the window the way a window manager asks ends
# it with exit code 0 and the state file written.
#   window_wine.sh path/to/velquor.exe
set -euo pipefail
exe=$1
src="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-wine-window.XXXXXX")
xvfb_pid="" prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/wine.log" ] && tail -30 "$work/wine.log" >&2; exit 1; }

cc -O1 -o "$work/x_close" "$src/tests/xtools/x_close.c" -lX11

folder="$work/Velquor $(printf '\xc3\xa9t\xc3\xa9 \xe4\xba\xa4\xe6\x98\x93')"
mkdir -p "$folder/data"
cp "$exe" "$folder/velquor.exe"
printf '{\n "accepted": true\n}' >"$folder/data/vq_settings.json"

# A private X server; -displayfd picks a free display number.
Xvfb -displayfd 8 -screen 0 1600x1000x24 -nolisten tcp 8>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"

(cd "$work" && exec wine "$folder/velquor.exe") >"$work/wine.log" 2>&1 &
prog_pid=$!

win=""
for _ in $(seq 1 240); do
  win=$(xdotool search --name '^VELQUOR$' 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  kill -0 "$prog_pid" 2>/dev/null || fail "velquor.exe ended before its window showed"
  sleep 0.5
done
[ -n "$win" ] || fail "no VELQUOR window within 120 s"

# Wine draws no frame without a window manager: the X window is the client area.
geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "1500x940" ] || fail "window geometry $geometry, not 1500x940"

# The header band: blue, brightest at the left, over the dark page; taken
# once the first frames are drawn.
pixel() { convert "$work/shot.png" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:; }
ok=""
for _ in $(seq 1 120); do
  import -window "$win" "$work/shot.png" 2>/dev/null || true
  if [ -s "$work/shot.png" ]; then
    read -r r g b <<<"$(pixel 200 8)"
    if [ "$b" -gt 100 ] && [ "$b" -gt $((r + 60)) ]; then ok=1; break; fi
  fi
  sleep 0.5
done
[ -n "$ok" ] || fail "no header band drawn (pixel 200,8 is $r $g $b)"
read -r r2 g2 b2 <<<"$(pixel 1100 70)"
[ "$b" -gt $((b2 + 30)) ] || fail "header band not brightest at the left ($r $g $b against $r2 $g2 $b2)"
# The amber paper badge beside the tabs.
amber=$(convert "$work/shot.png" -crop 160x24+940+26 +repage \
  -fx "(r > 200/255 && g > 150/255 && b < 120/255) ? 1 : 0" -format "%[fx:int(mean * w * h + 0.5)]" info:)
[ "$amber" -gt 100 ] || fail "no PAPER MONEY badge ($amber amber pixels)"

"$work/x_close" VELQUOR || fail "x_close found no VELQUOR window"
code=""
for _ in $(seq 1 120); do
  if ! kill -0 "$prog_pid" 2>/dev/null; then
    set +e; wait "$prog_pid"; code=$?; set -e
    prog_pid=""
    break
  fi
  sleep 0.5
done
[ -n "$code" ] || fail "velquor.exe still runs 60 s after its window was asked to close"
[ "$code" -eq 0 ] || fail "velquor.exe ended with exit code $code"
state="$folder/data/vq_state.json"
[ -s "$state" ] || fail "no state file written"
head -c 1 "$state" | grep -q '{' || fail "state file does not hold a JSON object"
echo "PASS: window $geometry drawn (header $r $g $b, badge $amber px), closed with exit code 0, state file $(wc -c <"$state") bytes"
