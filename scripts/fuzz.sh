#!/usr/bin/env bash
# Fuzzes the index file reader: builds the libFuzzer target of the core with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz, writes the seed
# corpus (files saved from small and deep trees), replays every input kept in
# tests/fuzz/crashes, then fuzzes for the given number of seconds (default 120) and
# prints how many inputs it executed. A failing input is saved in tests/fuzz/crashes
# and fails the script. The working corpus stays in build/fuzz/corpus between runs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DURATION="${1:-120}"
case "$DURATION" in
    '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

# CMake and Ninja come from the project's environment.
bash "$ROOT/scripts/bootstrap.sh"
# shellcheck source=scripts/clang.sh
source "$ROOT/scripts/clang.sh"
VENV="${ZELK_VENV:-$ROOT/.venv}"
BUILD="$ROOT/build/fuzz"
CRASHES="$ROOT/tests/fuzz/crashes"

mkdir -p "$ROOT/build"
exec 8>"$ROOT/build/.fuzz.lock"
flock 8

if [ ! -f "$BUILD/build.ninja" ]; then
    CC=clang CXX=clang++ "$VENV/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZELK_SANITIZE=ON -DZELK_CORE_TESTS=ON >/dev/null
fi
"$VENV/bin/cmake" --build "$BUILD" --target fuzz_index_file write_seed_corpus >/dev/null
FUZZER="$BUILD/tests/core/fuzz_index_file"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The target keeps its scratch files here; a crashed run leaves them behind.
export TMPDIR="$BUILD/tmp"
rm -rf "$BUILD/seeds" "$TMPDIR"
mkdir -p "$BUILD/seeds" "$BUILD/corpus" "$TMPDIR"
"$BUILD/tests/core/write_seed_corpus" "$BUILD/seeds"

show_new_failures() {
    local file
    for file in "$CRASHES"/*; do
        case "$(basename "$file")" in README.md) continue ;; esac
        if [ "$file" -nt "$BUILD/.fuzz-started" ]; then
            echo "failing input saved as ${file#"$ROOT"/}; base64 of it:" >&2
            base64 -w 0 "$file" >&2
            echo >&2
        fi
    done
}

kept=()
for file in "$CRASHES"/*; do
    case "$(basename "$file")" in README.md) continue ;; esac
    kept+=("$file")
done
if [ "${#kept[@]}" -gt 0 ]; then
    echo "fuzz: replaying ${#kept[@]} kept input(s) from tests/fuzz/crashes" >&2
    if ! "$FUZZER" "${kept[@]}" >"$BUILD/replay.log" 2>&1; then
        cat "$BUILD/replay.log" >&2
        echo "error: a kept input still fails" >&2
        exit 1
    fi
fi

touch "$BUILD/.fuzz-started"
status=0
"$FUZZER" "$BUILD/corpus" "$BUILD/seeds" "$ROOT/tests/fuzz/seeds" \
    -dict="$ROOT/tests/fuzz/index_file.dict" \
    -max_total_time="$DURATION" \
    -timeout=30 \
    -artifact_prefix="$CRASHES/" \
    -print_final_stats=1 \
    >"$BUILD/fuzz.log" 2>&1 || status=$?
executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz.log" | tail -n 1)"
if [ "$status" -ne 0 ]; then
    tail -n 80 "$BUILD/fuzz.log" >&2
    show_new_failures
    echo "error: the fuzzer failed (exit status $status) after ${executed:-an unknown number of} inputs" >&2
    exit 1
fi
corpus="$(find "$BUILD/corpus" -type f | wc -l)"
echo "fuzz: executed ${executed:-?} inputs in ${DURATION} s without a failure (working corpus: $corpus files)"
