#!/usr/bin/env bash
# Time from process start to the first frame on screen, with a long-running
# user's data (a 10,000-bet state file and a 2 MB activity log) and with an
# empty data folder, on a private Xvfb. Prints the median and the spread of
# the runs in milliseconds; asserts nothing.
#
#   bench/startup.sh [build-dir] [runs]     (default build/release, 7 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-7}
cmake --build "$build" --target bench_velquor_probe bench_bare_window bench_ledger >/dev/null
tmp=$(mktemp -d)
xpid=""
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

exec {fd}< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
read -r -t 20 display <&"$fd"
xpid=$!
export DISPLAY=":$display"

prepare() {  # folder bets log-bytes
  mkdir -p "$1/data"
  if [ "$2" -gt 0 ]; then "$build/bench_ledger" --write "$1" "$2" "$3" >/dev/null; fi
  printf '{\n "accepted": true\n}' >"$1/data/vq_settings.json"
  cp "$build/bench_velquor_probe" "$1/velquor"
}

# One start: the process is started right after the clock is read and marks
# on standard error when it reaches each step (main, ledger loaded, display
# open, window made, interface ready, first frame); then it is closed and
# waited for. Prints the milliseconds from the start to each mark.
marks=("main" "ledger loaded" "display open" "window made" "interface ready" "first frame")
one_run() {
  local dir=$1 t0 pid
  : >"$dir/err.txt"
  t0=$(date +%s.%N)
  "$dir/velquor" 2>"$dir/err.txt" &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q '^first frame at ' "$dir/err.txt" && break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -q '^first frame at ' "$dir/err.txt" || { echo "no first frame in 15 s" >&2; return 1; }
  local out=() m v
  for m in "${marks[@]}"; do
    v=$(sed -n "s/^$m at //p" "$dir/err.txt" | head -1)
    out+=("$(awk -v a="$t0" -v b="${v:-$t0}" 'BEGIN { printf "%.0f", (b - a) * 1000 }')")
  done
  echo "${out[*]}"
}

report() {  # label folder
  local rows=()
  one_run "$2" >/dev/null  # a first start warms the file cache and the driver
  for _ in $(seq 1 "$runs"); do rows+=("$(one_run "$2")"); done
  printf '%s\n' "${rows[@]}" | awk -v label="$1" -v names="$(IFS=,; echo "${marks[*]}")" '
    function median(col,   n, i, j, t, v) {
      n = 0
      for (i = 1; i <= NR; i++) v[++n] = cell[i, col]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return v[int((n + 1) / 2)]
    }
    { for (c = 1; c <= NF; c++) cell[NR, c] = $c; cols = NF
      if (NR == 1 || $NF < lo) lo = $NF
      if (NR == 1 || $NF > hi) hi = $NF }
    END {
      printf "%-40s first frame: median %5d ms   (min %d, max %d, %d runs)\n", label, median(cols), lo, hi, NR
      split(names, name, ",")
      for (c = 1; c < cols; c++) printf "    %-20s median %5d ms after start\n", name[c] ":", median(c)
    }'
}

prepare "$tmp/full" 10000 2097152
prepare "$tmp/empty" 0 0
echo "state file: $(stat -c %s "$tmp/full/data/vq_state.json") bytes, activity log: $(stat -c %s "$tmp/full/data/vq_log.txt") bytes"
report "10,000 bets and a 2 MB activity log:" "$tmp/full"
report "empty data folder:" "$tmp/empty"
# The same window, fonts and render loop with an empty page and nothing else:
# what the window library and the OpenGL driver take on their own.
mkdir -p "$tmp/bare"
cp "$build/bench_bare_window" "$tmp/bare/velquor"
report "bare window (library and driver alone):" "$tmp/bare"
