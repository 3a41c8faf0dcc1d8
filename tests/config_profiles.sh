#!/usr/bin/env bash
# Configuration profiles: production stops with a clear message unless the
# vendor URL and both keys are given; with them it configures and writes the
# real hosts into the generated header; sandbox writes loopback URLs. A
# production build never carries a development key, neither given directly
# nor left in the cache of a folder configured as sandbox before.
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

dev_rules=$(tr -d '\n' < "$src/maker/devkeys/rules_key.b64")
dev_maker=$(tr -d '\n' < "$src/maker/devkeys/maker_public.b64")
own=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=

# Given directly: either development key stops the configuration. (Folders
# configured above are reused: a reconfiguration takes a fraction of a second.)
for keys in "-DVELQUOR_RULES_KEY=$dev_rules -DVELQUOR_MAKER_PUBLIC_KEY=$own" \
            "-DVELQUOR_RULES_KEY=$own -DVELQUOR_MAKER_PUBLIC_KEY=$dev_maker"; do
  # shellcheck disable=SC2086
  out=$(cmake -S "$src" -B "$work/prod-missing" -DVELQUOR_PROFILE=production -DVELQUOR_BUILD_TESTS=OFF \
    -DVELQUOR_VENDOR_URL=https://vendor.example $keys 2>&1)
  if [ $? -eq 0 ]; then echo "production configured with a development key ($keys)"; fail=1; fi
  echo "$out" | grep -q "cannot use the development keys" || { echo "no message for a development key: $out"; fail=1; }
done

# The same key bytes written another way (no padding, other unused low bits,
# blanks) are refused before any comparison: only the canonical form passes.
# The development keys written so never reach a production header.
noncanonical() {
  local k=$1 last
  last=${k:42:1}
  case $2 in
    unpadded) printf '%s' "${k%=}" ;;
    lowbits)  printf '%s' "${k:0:42}$(printf '%s' "$last" | tr 'AEIMQUYcgkosw048' 'BFJNRVZdhlptx159')=" ;;
    blank)    printf '%s' " $k" ;;
    inner)    printf '%s' "${k:0:20} ${k:20}" ;;
  esac
}
for form in unpadded lowbits blank inner; do
  for which in rules maker; do
    r=$own; m=$own
    [ $which = rules ] && r=$(noncanonical "$dev_rules" $form)
    [ $which = maker ] && m=$(noncanonical "$dev_maker" $form)
    out=$(cmake -S "$src" -B "$work/prod-missing" -DVELQUOR_PROFILE=production -DVELQUOR_BUILD_TESTS=OFF \
      -DVELQUOR_VENDOR_URL=https://vendor.example "-DVELQUOR_RULES_KEY=$r" "-DVELQUOR_MAKER_PUBLIC_KEY=$m" 2>&1)
    if [ $? -eq 0 ]; then echo "production configured with the development $which key written $form"; fail=1; fi
    echo "$out" | grep -q "must be the canonical base64 of 32 bytes" ||
      { echo "no canonical-form message for the $which key written $form: $out"; fail=1; }
  done
done
# Another key that is not canonical is refused with the same message.
out=$(cmake -S "$src" -B "$work/prod-missing" -DVELQUOR_PROFILE=production -DVELQUOR_BUILD_TESTS=OFF \
  -DVELQUOR_VENDOR_URL=https://vendor.example -DVELQUOR_RULES_KEY=${own%=} -DVELQUOR_MAKER_PUBLIC_KEY=$own 2>&1)
if [ $? -eq 0 ]; then echo "production configured with an unpadded key"; fail=1; fi
echo "$out" | grep -q "VELQUOR_RULES_KEY must be the canonical base64" || { echo "no message for an unpadded key: $out"; fail=1; }

# A sandbox folder reconfigured as production keeps no development key from
# its cache: without the maker's keys it stops; with one of them given, the
# other is still missing.
switch="$work/sandbox"
out=$(cmake -S "$src" -B "$switch" -DVELQUOR_PROFILE=production -DVELQUOR_VENDOR_URL=https://vendor.example 2>&1)
if [ $? -eq 0 ]; then echo "sandbox folder reconfigured as production kept the development keys"; fail=1; fi
echo "$out" | grep -q "needs VELQUOR_RULES_KEY" || { echo "no message after the switch: $out"; fail=1; }
out=$(cmake -S "$src" -B "$switch" -DVELQUOR_RULES_KEY=$own 2>&1)
if [ $? -eq 0 ]; then echo "production kept the development maker key of the sandbox"; fail=1; fi
echo "$out" | grep -q "needs VELQUOR_MAKER_PUBLIC_KEY" || { echo "no message for the maker key: $out"; fail=1; }
if cmake -S "$src" -B "$switch" -DVELQUOR_MAKER_PUBLIC_KEY=$own >/dev/null 2>&1; then
  h="$switch/generated/velquor_config.h"
  grep -q "$dev_rules" "$h" && { echo "development rules key in a production header"; fail=1; }
  grep -q "$dev_maker" "$h" && { echo "development maker key in a production header"; fail=1; }
  grep -q 'kIsProduction = 1' "$h" || { echo "switched folder not production"; fail=1; }
else
  echo "switched folder with the maker's keys did not configure"; fail=1
fi

[ $fail -eq 0 ] && echo "config profiles: ok"
exit $fail
