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
cmake --build "$build" --target bench_velquor_probe bench_ledger >/dev/null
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

# One start: the process is started right after the clock is read, and reports
# the clock at its first frame; then it is closed and waited for.
one_run() {
  local dir=$1 t0 mark pid
  : >"$dir/err.txt"
  t0=$(date +%s.%N)
  "$dir/velquor" 2>"$dir/err.txt" &
  pid=$!
  for _ in $(seq 1 300); do
    mark=$(sed -n 's/^first frame at //p' "$dir/err.txt")
    [ -n "$mark" ] && break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$mark" ] || { echo "no first frame in 15 s" >&2; return 1; }
  awk -v a="$t0" -v b="$mark" 'BEGIN { printf "%.0f\n", (b - a) * 1000 }'
}

report() {  # label folder
  local times=()
  one_run "$2" >/dev/null  # a first start warms the file cache and the driver
  for _ in $(seq 1 "$runs"); do times+=("$(one_run "$2")"); done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$1" '
    { v[NR] = $1 } END { printf "%-46s median %5d ms   (min %d, max %d, %d runs)\n", label, v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}

prepare "$tmp/full" 10000 2097152
prepare "$tmp/empty" 0 0
echo "state file: $(stat -c %s "$tmp/full/data/vq_state.json") bytes, activity log: $(stat -c %s "$tmp/full/data/vq_log.txt") bytes"
report "10,000 bets and a 2 MB activity log:" "$tmp/full"
report "empty data folder:" "$tmp/empty"
