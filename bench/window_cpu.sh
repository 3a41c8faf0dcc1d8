#!/usr/bin/env bash
# CPU the idle window costs, side by side in one run: the loop paced by
# vertical synchronisation alone (as it was), then the program's paced render
# loop, each on its own private Xvfb with an empty data folder and measured
# over the same length of time; then the paced program with its window
# unmapped (no visible area). Nobody uses the windows meanwhile, so under
# Xvfb's software driver the paced loop runs at its idle rate. Prints
# percentages of one core; asserts nothing.
#
#   bench/window_cpu.sh [build-dir] [seconds]     (default build/release, 20 s)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-20}
cmake --build "$build" --target velquor bench_velquor_unpaced >/dev/null
tmp=$(mktemp -d)
pids=()
# start() runs in a subshell (its caller reads its output), so the pids it
# starts are kept in a file as well.
cleanup() {
  [ -f "$tmp/pids" ] && while read -r p; do pids+=("$p"); done <"$tmp/pids"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts a program copy in its own folder on its own X server; prints its pid.
start() {
  local name=$1 exe=$2 display
  mkdir -p "$tmp/$name/data"
  printf '{\n "accepted": true\n}' >"$tmp/$name/data/vq_settings.json"
  cp "$exe" "$tmp/$name/velquor"
  exec {fd}< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
  read -r -t 20 display <&"$fd"
  echo "$!" >>"$tmp/pids"
  DISPLAY=":$display" "$tmp/$name/velquor" >/dev/null 2>&1 &
  echo "$!" >>"$tmp/pids"
  echo "$! :$display"
}

measure() {  # pid seconds -> percent of one core
  local a b
  a=$(cpu_ticks "$1")
  sleep "$2"
  b=$(cpu_ticks "$1")
  awk -v d=$((b - a)) -v t="$ticks" -v s="$2" 'BEGIN { printf "%.1f", 100 * d / t / s }'
}

# One after the other, so neither takes the other's cores.
read -r unpaced _ < <(start unpaced "$build/bench_velquor_unpaced")
sleep 8  # up and drawing
u1=$(measure "$unpaced" "$seconds")
kill "$unpaced"
read -r paced paced_display < <(start paced "$build/velquor")
sleep 8
p1=$(measure "$paced" "$seconds")
echo "idle window, vertical synchronisation alone: ${u1} % of one core"
echo "idle window, paced loop:                     ${p1} % of one core"
window=$(DISPLAY=$paced_display xdotool search --name '^VELQUOR$' | head -1)
DISPLAY=$paced_display xdotool windowunmap "$window"
sleep 2
h1=$(measure "$paced" "$seconds")
echo "window unmapped (no visible area), paced:    ${h1} % of one core"
