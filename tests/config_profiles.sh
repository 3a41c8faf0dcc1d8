#!/usr/bin/env bash
# Configuration profiles: production stops with a clear message unless the
# vendor URL and both keys are given; with them it configures and writes the
# real hosts into the generated header; sandbox writes loopback URLs.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

out=$(cmake -S "$src" -B "$work/prod-missing" -DVELQUOR_PROFILE=production -DVELQUOR_BUILD_TESTS=OFF 2>&1)
if [ $? -eq 0 ]; then echo "production without keys configured"; fail=1; fi
echo "$out" | grep -q "The production profile needs VELQUOR_VENDOR_URL" || { echo "no clear message: $out"; fail=1; }

out=$(cmake -S "$src" -B "$work/prod-nokey" -DVELQUOR_PROFILE=production -DVELQUOR_BUILD_TESTS=OFF \
  -DVELQUOR_VENDOR_URL=https://vendor.example 2>&1)
if [ $? -eq 0 ]; then echo "production without rules key configured"; fail=1; fi
echo "$out" | grep -q "needs VELQUOR_RULES_KEY" || { echo "no message for the rules key"; fail=1; }

if cmake -S "$src" -B "$work/prod" -DVELQUOR_PROFILE=production -DVELQUOR_BUILD_TESTS=OFF \
    -DVELQUOR_VENDOR_URL=https://vendor.example \
    -DVELQUOR_RULES_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
    -DVELQUOR_MAKER_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= >/dev/null 2>&1; then
  h="$work/prod/generated/velquor_config.h"
  grep -q 'kGatewayUrl = "https://gateway.polymarket.us"' "$h" || { echo "production gateway wrong"; fail=1; }
  grep -q 'kApiUrl = "https://api.polymarket.us"' "$h" || { echo "production api wrong"; fail=1; }
  grep -q 'kPriceFeedUrl = "https://api.exchange.coinbase.com"' "$h" || { echo "production feed wrong"; fail=1; }
  grep -q 'kIsProduction = 1' "$h" || { echo "production flag wrong"; fail=1; }
else
  echo "production with all values did not configure"; fail=1
fi

if cmake -S "$src" -B "$work/sandbox" -DVELQUOR_BUILD_TESTS=OFF >/dev/null 2>&1; then
  h="$work/sandbox/generated/velquor_config.h"
  grep -q 'kGatewayUrl = "http://127.0.0.1:' "$h" || { echo "sandbox gateway not loopback"; fail=1; }
  grep -q 'kIsProduction = 0' "$h" || { echo "sandbox flag wrong"; fail=1; }
  grep -q "kRulesKey = \"$(tr -d '\n' < "$src/maker/devkeys/rules_key.b64")\"" "$h" || { echo "sandbox rules key not the development key"; fail=1; }
else
  echo "sandbox profile did not configure"; fail=1
fi

[ $fail -eq 0 ] && echo "config profiles: ok"
exit $fail
