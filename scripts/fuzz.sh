#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of
# seconds (default 60), all at once, each from a copy of its seed corpus so the
# runs do not grow the tree. Exits non-zero when any target finds a crash, a
# broken check, a leak, a slow input or runs out of memory.
#
#   scripts/fuzz.sh [seconds]
#
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz), FUZZ_WORK (work folder,
# kept afterwards; default a new folder under /tmp), FUZZ_TARGETS (names without
# the fuzz_ prefix; default all five), FUZZ_JOBS (build parallelism, default 3).
set -u

seconds="${1:-60}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
work="${FUZZ_WORK:-$(mktemp -d /tmp/lumeko-fuzz-XXXXXX)}"
targets="${FUZZ_TARGETS:-compile_netlist compile_graph overlay_json overlay_flatbuf catalogue}"

# Per-target options: input size caps keep a compile to milliseconds; the compile
# targets run without entropic scheduling, whose bookkeeping over the large
# instrumented library costs more than the compile itself.
options() {
    case "$1" in
        compile_netlist) echo "-max_len=2048 -entropic=0 -dict=$repo/fuzz/compile_netlist.dict" ;;
        compile_graph) echo "-max_len=2048 -entropic=0" ;;
        overlay_json | catalogue) echo "-max_len=4096" ;;
        overlay_flatbuf) echo "-max_len=2048" ;;
        *) echo "unknown target $1" >&2; exit 2 ;;
    esac
}

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DLUMEKO_FUZZ=ON -DLUMEKO_BUILD_TESTS=OFF \
        -DLUMEKO_BUILD_BENCH=OFF -DLUMEKO_BUILD_EXAMPLES=OFF "-DLUMEKO_COMPONENTS=compiler-interface;compiler" || exit 2
fi
build_targets=""
for t in $targets; do build_targets="$build_targets fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$build" -j"${FUZZ_JOBS:-3}" --target $build_targets || exit 2

echo "fuzzing for ${seconds}s each in $work"
pids=""
for t in $targets; do
    dir="$work/$t"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    cp "$repo/fuzz/corpus/fuzz_$t/"* "$dir/corpus/"
    # Each target's temporary folders (output handles, netlist files) stay in its work folder.
    # shellcheck disable=SC2046
    (cd "$dir" && TMPDIR="$dir/tmp" timeout --kill-after=30 $((seconds + 300)) "$build/fuzz/fuzz_$t" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/" $(options "$t") "$dir/corpus" >"$dir/log" 2>&1
     echo $? >"$dir/rc") &
    pids="$pids $!"
done
# shellcheck disable=SC2086
wait $pids

status=0
passed=0
failed=0
for t in $targets; do
    dir="$work/$t"
    rc="$(cat "$dir/rc" 2>/dev/null || echo 99)"
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')"
    printf '%-16s rc=%-3s runs=%s\n' "$t" "$rc" "${runs:-?}"
    if [ "$rc" = 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        status=1
        grep -m3 -E 'ERROR|FUZZ CHECK FAILED|SUMMARY|Test unit written' "$dir/log" | sed 's/^/    /'
        ls "$dir/artifacts" | sed "s|^|    artifact: $dir/artifacts/|"
    fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
