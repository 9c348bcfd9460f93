#!/usr/bin/env bash
# Fuzzes the index file reader: builds the two libFuzzer targets of the core with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz, writes the seed
# corpus (files saved from small and deep trees), replays every input kept in
# tests/fuzz/crashes with both, then runs both side by side for the given number of
# seconds (default 120; one core each) and prints how many inputs each executed: the
# heavy target uses every index it reads, the read-only one only reads and checks, and
# so gets through far more (shorter) inputs. A failing input is saved in
# tests/fuzz/crashes and fails the script. The two share the working corpus, which
# stays in build/fuzz/corpus between runs.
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
"$VENV/bin/cmake" --build "$BUILD" --target fuzz_index_file fuzz_index_file_read write_seed_corpus >/dev/null
HEAVY="$BUILD/tests/core/fuzz_index_file"
READ="$BUILD/tests/core/fuzz_index_file_read"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The targets keep their scratch files here, in memory where there is such a file
# system: writing a file per input to a disk costs more than reading it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR="/dev/shm/zelk-fuzz-$$"
else
    export TMPDIR="$BUILD/tmp-$$"
fi
trap 'rm -rf "$TMPDIR"' EXIT
rm -rf "$BUILD/seeds"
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
    for fuzzer in "$HEAVY" "$READ"; do
        if ! "$fuzzer" "${kept[@]}" >"$BUILD/replay.log" 2>&1; then
            cat "$BUILD/replay.log" >&2
            echo "error: a kept input still fails $(basename "$fuzzer")" >&2
            exit 1
        fi
    done
fi

touch "$BUILD/.fuzz-started"
# The read-only target keeps inputs short and records no allocation stacks (a finding
# is replayed with them): that is most of its speed.
run() {
    local fuzzer="$1" log="$2"
    shift 2
    "$fuzzer" "$BUILD/corpus" "$BUILD/seeds" "$ROOT/tests/fuzz/seeds" \
        -dict="$ROOT/tests/fuzz/index_file.dict" \
        -max_total_time="$DURATION" \
        -timeout=30 \
        -artifact_prefix="$CRASHES/" \
        -print_final_stats=1 \
        "$@" >"$log" 2>&1
}
run "$HEAVY" "$BUILD/fuzz.log" &
heavy_pid=$!
ASAN_OPTIONS="$ASAN_OPTIONS:malloc_context_size=0" run "$READ" "$BUILD/fuzz-read.log" -max_len=1024 &
read_pid=$!
heavy_status=0
read_status=0
wait "$heavy_pid" || heavy_status=$?
wait "$read_pid" || read_status=$?

executed() {
    sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1
}
heavy_executed="$(executed "$BUILD/fuzz.log")"
read_executed="$(executed "$BUILD/fuzz-read.log")"
failed=0
for outcome in "heavy:$heavy_status:$BUILD/fuzz.log:$heavy_executed" "read-only:$read_status:$BUILD/fuzz-read.log:$read_executed"; do
    IFS=: read -r name status log count <<<"$outcome"
    if [ "$status" -ne 0 ]; then
        tail -n 80 "$log" >&2
        echo "error: the $name fuzzer failed (exit status $status) after ${count:-an unknown number of} inputs" >&2
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    show_new_failures
    exit 1
fi
corpus="$(find "$BUILD/corpus" -type f | wc -l)"
echo "fuzz: executed ${heavy_executed:-?} inputs with the heavy target and ${read_executed:-?} with the" \
    "read-only one in ${DURATION} s without a failure (working corpus: $corpus files)"
