#!/usr/bin/env bash
# Resident memory of the program trading on paper against the local sandbox
# and maker's service, next to a bare window of the same library, driver and
# render loop (bench_bare_window), sampled each minute. The difference is the
# program's own share. Prints a table in MiB; asserts nothing.
#
#   bench/memory.sh [build-dir] [minutes]     (default build/release, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
minutes=${2:-10}
cmake --build "$build" --target velquor velquor-sandbox velquor-vendor bench_bare_window >/dev/null
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

exec {fd}< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
read -r -t 20 display <&"$fd"
pids+=($!)
export DISPLAY=":$display"

mkdir -p "$tmp/maker" "$tmp/sandbox" "$tmp/app/data"
"$build/velquor-vendor" serve --data "$tmp/maker" --rules maker/rules/sandbox_rules.json \
  --keys maker/devkeys >"$tmp/maker.log" 2>&1 &
pids+=($!)
"$build/velquor-sandbox" --scenario sandbox/scenarios/default.json --data "$tmp/sandbox" >"$tmp/sandbox.log" 2>&1 &
pids+=($!)
printf '{\n "accepted": true\n}' >"$tmp/app/data/vq_settings.json"
cp "$build/velquor" "$tmp/app/velquor"
sleep 1
"$tmp/app/velquor" 2>"$tmp/app/err.txt" &
program=$!
pids+=($program)
"$build/bench_bare_window" 2>/dev/null &
bare=$!
pids+=($bare)

rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }

printf '%-7s %12s %12s %12s %8s\n' minute "program MiB" "bare MiB" "own MiB" "fds"
for m in $(seq 0 "$minutes"); do
  [ "$m" -gt 0 ] && sleep 60
  kill -0 "$program" 2>/dev/null || { echo "the program exited"; cat "$tmp/app/err.txt"; exit 1; }
  p=$(rss "$program")
  b=$(rss "$bare")
  printf '%-7s %12s %12s %12s %8s\n' "$m" "$p" "$b" "$(awk -v p="$p" -v b="$b" 'BEGIN { printf "%.1f", p - b }')" "$(fds "$program")"
done
echo "bets in the ledger: $(grep -o '"engine"' "$tmp/app/data/vq_state.json" 2>/dev/null | wc -l)"
