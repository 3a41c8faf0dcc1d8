#!/usr/bin/env bash
# scripts/windows-deps against stand-in tools (apt, dpkg, the cross compiler,
# cmake and make, each a few lines that write what the real one would and log
# what it was asked): the cache key names the source versions actually
# fetched and the installed mingw-w64 packages; one build runs at a time; a
# set appears under its key whole or not at all, and its CMake files name the
# folder it ends up in.
#   windows_deps_test.sh <source folder>
set -u
src=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

stub="$work/stub"   # what the stand-ins read: versions, missing sources, toolchain
bin="$work/bin"
mkdir -p "$stub/versions" "$bin"
export STUB="$stub" STUB_LOG="$work/tools.log" STUB_DELAY=0

tool() { cat >"$bin/$1"; chmod +x "$bin/$1"; }
tool apt-cache <<'EOF'
#!/usr/bin/env bash
[ "$1" = showsrc ] && [ -f "$STUB/versions/$2" ] || exit 0
while read -r v; do printf 'Package: %s\nVersion: %s\n\n' "$2" "$v"; done <"$STUB/versions/$2"
EOF
tool apt-get <<'EOF'
#!/usr/bin/env bash
want=${@: -1}
grep -qxF "$want" "$STUB/missing" 2>/dev/null && { echo "E: Failed to fetch $want" >&2; exit 100; }
echo "fetch $want" >>"$STUB_LOG"
touch "${want%%=*}_stub.dsc"
EOF
tool dpkg-source <<'EOF'
#!/usr/bin/env bash
echo "unpack $(basename "$PWD")" >>"$STUB_LOG"
d=${@: -1}
mkdir -p "$d/backends" "$d/single_include/nlohmann"
for f in LICENSE LICENSE.txt LICENSE.md LICENSE.MIT COPYING httplib.h zlib.h zconf.h imgui.h imgui.cpp \
  backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp single_include/nlohmann/json.hpp; do
  echo "$f" >"$d/$f"
done
printf '#!/usr/bin/env bash\nfor a; do case $a in --prefix=*) echo "${a#--prefix=}" >.prefix;; esac; done\n' >"$d/Configure"
chmod +x "$d/Configure"
EOF
tool x86_64-w64-mingw32-g++-posix <<'EOF'
#!/usr/bin/env bash
echo "x86_64-w64-mingw32-g++-posix (GCC) 12-posix"
EOF
tool x86_64-w64-mingw32-gcc-posix <<'EOF'
#!/usr/bin/env bash
touch stub.o
EOF
tool x86_64-w64-mingw32-ar <<'EOF'
#!/usr/bin/env bash
touch "$2"
EOF
tool dpkg-query <<'EOF'
#!/usr/bin/env bash
cat "$STUB/mingw"
EOF
tool make <<'EOF'
#!/usr/bin/env bash
prefix=$(cat .prefix)
case " $* " in
  *" build_libs "*) echo "build openssl" >>"$STUB_LOG"; sleep "$STUB_DELAY" ;;
  *" install_dev "*) mkdir -p "$prefix/lib/pkgconfig"; touch "$prefix/lib/libcrypto.a"
                     echo "prefix=$prefix" >"$prefix/lib/pkgconfig/libcrypto.pc" ;;
esac
EOF
tool cmake <<'EOF'
#!/usr/bin/env bash
# cmake -S <pkg>/src[/build/cmake] -B dir -D...PREFIX=..  |  cmake --build dir  |  cmake --install dir
case $1 in
  -S) name=$(basename "${2%/src*}"); mkdir -p "$4"; echo "$name" >"$4/.name"
      for a; do case $a in -DCMAKE_INSTALL_PREFIX=*) echo "${a#*=}" >"$4/.prefix";; esac; done ;;
  --build) name=$(cat "$2/.name"); echo "build $name" >>"$STUB_LOG"; sleep "$STUB_DELAY"
           ! grep -qxF "$name" "$STUB/fail-build" 2>/dev/null ;;
  --install) name=$(cat "$2/.name"); prefix=$(cat "$2/.prefix"); mkdir -p "$prefix/lib/cmake/$name"
             echo "set(LINK \"$prefix/lib/libz.a\")" >"$prefix/lib/cmake/$name/${name}Config.cmake" ;;
esac
EOF

for p in zlib libzstd openssl curl glfw3 googletest imgui nlohmann-json3 cpp-httplib; do echo "1.0-1" >"$stub/versions/$p"; done
printf '3.0.22-1~deb12u2\n3.0.20-1~deb12u2\n' >"$stub/versions/openssl"
printf 'ii gcc-mingw-w64-x86-64-posix 12.2.0-14+deb12u1+25.2+b1\nii mingw-w64-x86-64-dev 10.0.0-3\n' >"$stub/mingw"

# One run with a cache folder of its own: its standard output to $work/out,
# its error output to $work/err; the exit code is returned.
deps() { PATH="$bin:$PATH" XDG_CACHE_HOME="$work/cache$1" "$src/scripts/windows-deps" >"$work/out" 2>"$work/err"; }
builds() { grep -c '^build ' "$STUB_LOG" 2>/dev/null || echo 0; }
cache_entries() { ls -A "$work/cache$1/velquor-windows" 2>/dev/null | grep -vxF .lock | sort | tr '\n' ' '; }

# --- A newest source the mirror lacks --------------------------------------------
echo "openssl=3.0.22-1~deb12u2" >"$stub/missing"
deps 1 || bad "run with an older OpenSSL source failed: $(cat "$work/err")"
older=$(cat "$work/out")
grep -qF "WARNING: openssl 3.0.22-1~deb12u2 could not be fetched; using the older source 3.0.20-1~deb12u2" \
  "$work/err" || bad "no word about the older OpenSSL source: $(cat "$work/err")"
grep -qxF "openssl 3.0.20-1~deb12u2" "$older/VERSIONS" 2>/dev/null || bad "VERSIONS of $older does not name 3.0.20"
# The installed CMake files name the folder the set ended up in.
grep -qF "\"$older/lib/libz.a\"" "$older/lib/cmake/curl/curlConfig.cmake" 2>/dev/null ||
  bad "curl's CMake file names another folder: $(cat "$older/lib/cmake/curl/curlConfig.cmake" 2>&1)"
grep -qxF "prefix=$older" "$older/lib/pkgconfig/libcrypto.pc" 2>/dev/null || bad "libcrypto.pc names another folder"
n=$(builds)
unpacked=$(grep -c '^unpack ' "$STUB_LOG")
# Still missing: the same set, no second build (nor unpacking), and the same
# word again.
deps 1 || bad "second run failed"
[ "$(cat "$work/out")" = "$older" ] || bad "second run printed $(cat "$work/out"), not $older"
[ "$(builds)" = "$n" ] || bad "second run built again"
[ "$(grep -c '^unpack ' "$STUB_LOG")" = "$unpacked" ] || bad "second run unpacked the sources again"
grep -qF "WARNING: openssl 3.0.22" "$work/err" || bad "second run said nothing about the older OpenSSL source"
# Once the mirror has it, the newest source is built: the older set is not
# taken for it.
rm "$stub/missing"
deps 1 || bad "run with every newest source failed: $(cat "$work/err")"
newest=$(cat "$work/out")
[ "$newest" != "$older" ] || bad "the set built from OpenSSL 3.0.20 was used for 3.0.22"
grep -qxF "openssl 3.0.22-1~deb12u2" "$newest/VERSIONS" 2>/dev/null || bad "VERSIONS of $newest does not name 3.0.22"
grep -q WARNING "$work/err" && bad "a warning although every newest source was fetched: $(cat "$work/err")"
n=$(builds)
deps 1 && [ "$(cat "$work/out")" = "$newest" ] && [ "$(builds)" = "$n" ] || bad "the newest set was not reused"

# --- Another version of a mingw-w64 package: another set --------------------------
sed -i 's/mingw-w64-x86-64-dev 10.0.0-3/mingw-w64-x86-64-dev 10.0.0-4/' "$stub/mingw"
deps 1 || bad "run after a mingw-w64 upgrade failed"
[ "$(cat "$work/out")" != "$newest" ] || bad "a set built with mingw-w64-x86-64-dev 10.0.0-3 was used with 10.0.0-4"
[ "$(builds)" -gt "$n" ] || bad "no build after a mingw-w64 upgrade"

# --- Two runs at once: one build, and no half-built set under a key ---------------
: >"$STUB_LOG"
export STUB_DELAY=1
deps 2 &
pids+=($!)
first=$!
for _ in $(seq 1 100); do grep -q '^build openssl' "$STUB_LOG" 2>/dev/null && break; sleep 0.1; done
(PATH="$bin:$PATH" XDG_CACHE_HOME="$work/cache2" "$src/scripts/windows-deps" >"$work/out2" 2>"$work/err2") &
pids+=($!)
second=$!
# While it builds, no folder but the build's own is in the cache.
sleep 1
entries=$(cache_entries 2)
case "$entries" in
  ".build-"*" ") ;;
  *) bad "while building, the cache holds: $entries" ;;
esac
wait "$first" || bad "first of two runs failed: $(cat "$work/err")"
wait "$second" || bad "second of two runs failed: $(cat "$work/err2")"
pids=()
[ "$(cat "$work/out")" = "$(cat "$work/out2")" ] || bad "two runs at once printed different folders"
[ "$(builds)" = 5 ] || bad "two runs at once built $(builds) libraries, not one set of 5"
grep -qF "another build of the libraries runs; waiting for it" "$work/err2" || bad "the second run did not say it waits"
[ "$(cache_entries 2)" = "$(basename "$(cat "$work/out")") " ] || bad "cache after the build: $(cache_entries 2)"

# --- A build that fails half-way leaves nothing under a key -----------------------
export STUB_DELAY=0
echo glfw3 >"$stub/fail-build"
deps 3 && bad "a failing GLFW build reported success"
grep -qF "GLFW failed" "$work/err" || bad "no message for the failing GLFW build: $(cat "$work/err")"
[ -z "$(cache_entries 3)" ] || bad "a failed build left: $(cache_entries 3)"
rm "$stub/fail-build"
deps 3 && [ -f "$(cat "$work/out")/.complete" ] || bad "the build after a failed one did not complete"

[ $fail -eq 0 ] && echo "windows-deps: ok"
exit $fail
