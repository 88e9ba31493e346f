#!/usr/bin/env bash
# run_fuzz.sh <target> <fuzz build dir> <seconds>
# Configures and builds the clang fuzz build when needed, then runs one target for a fixed
# time on its seed corpus. Fails on any crash, leak, sanitizer report or timeout.
set -euo pipefail
target=$1
build=$2
seconds=$3
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$build"
# Several fuzz tests may start at once; one of them builds at a time.
exec 9>"$build/.lock"
flock 9
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" --target "fuzz_$target" -j 4
flock -u 9

corpus="$build/corpus/$target"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
seeds=()
[[ -d "$here/corpus/$target" ]] && seeds+=("$here/corpus/$target")
dict=()
[[ -f "$here/$target.dict" ]] && dict+=("-dict=$here/$target.dict")

# New inputs go to the build's corpus; the seeds in the source tree are only read.
exec "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
  "${dict[@]}" "$corpus" "${seeds[@]}"
