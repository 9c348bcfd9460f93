#!/usr/bin/env bash
# Builds the extension with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/asan (CMake) and build/asan-site (the installed module), leaving the
# normal .venv build alone, then runs the test suite against it. Arguments go to
# pytest; by default tests marked slow are skipped, as they take too long under
# the sanitizers. Any sanitizer report, in pytest or in a subprocess a test
# starts, fails the run. Unchanged sources are not rebuilt; changed ones are
# rebuilt incrementally.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/bootstrap.sh"
# shellcheck source=scripts/clang.sh
source "$ROOT/scripts/clang.sh"

PY="${ZELK_VENV:-$ROOT/.venv}/bin/python"
BUILD="$ROOT/build/asan"
SITE="$ROOT/build/asan-site"
LOGS="$ROOT/build/asan-logs"

mkdir -p "$ROOT/build"
exec 8>"$ROOT/build/.sanitize.lock"
flock 8

src_stamp="$BUILD/.sources.sha1"
src_hash="$( (cd "$ROOT" && find CMakeLists.txt pyproject.toml src zelk -type f \
        \( -name '*.?pp' -o -name '*.txt' -o -name '*.toml' -o -name '*.py' -o -name '*.pyi' \) -print0 | sort -z | xargs -0 sha1sum
    clang++ --version) | sha1sum | cut -d' ' -f1)"
if [ "$(cat "$src_stamp" 2>/dev/null || true)" != "$src_hash" ] || [ -z "$(ls "$SITE"/_zelk*.so "$SITE"/zelk/_engine*.so 2>/dev/null)" ]; then
    echo "building the sanitized extension in build/asan" >&2
    (cd "$ROOT" && CC=clang CXX=clang++ "$PY" -m pip install --quiet --no-build-isolation --no-deps --upgrade \
        --target "$SITE" \
        -C build-dir="$BUILD" \
        -C cmake.build-type=RelWithDebInfo \
        -C cmake.define.ZELK_SANITIZE=ON \
        .)
    echo "$src_hash" >"$src_stamp"
fi

rm -rf "$LOGS"
mkdir -p "$LOGS"
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD="$ASAN_RUNTIME${LD_PRELOAD:+:$LD_PRELOAD}"
# The interpreter and NumPy are not instrumented and keep memory to the end on
# purpose, so leak detection would report only them.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:log_path=$LOGS/report"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:abort_on_error=1:log_path=$LOGS/report"
# Python objects come from malloc too, so that misuse of them is seen.
export PYTHONMALLOC=malloc
# The sanitized build's zelk, not the source tree's (which holds no compiled part).
export PYTHONSAFEPATH=1

"$PY" - "$SITE" <<'EOF'
import os, sys
import _zelk, zelk._engine, zelk._metrics
site = os.path.realpath(sys.argv[1])
for module in (_zelk, zelk._engine, zelk._metrics):
    if not os.path.realpath(module.__file__).startswith(site + os.sep):
        sys.exit(f"error: imported {module.__file__}, not the sanitized build in {site}")
EOF

# A thread that a failed test leaves running keeps the interpreter from exiting:
# end such a run instead of waiting for CI's own limit.
LIMIT="${ZELK_SANITIZE_TIMEOUT:-1200}"
status=0
# The deselected tests bound the address space to see MemoryError, which cannot work
# here: AddressSanitizer reserves terabytes for its shadow memory at start-up, and its
# operator new reports an out-of-memory error instead of throwing std::bad_alloc.
# Also deselected: the test that the resident size stays flat, which AddressSanitizer's quarantine
# of freed memory makes grow by tens of MB or not, depending on what ran before (the normal run keeps it).
# Left out too: the type checkers, the examples, the scikit-learn estimators and the Dask layer,
# which add no native code path of their own (what zelk and its examples ask of the module,
# tests/zelk covers) and would only spend the time limit on pure Python and worker processes.
(cd "$ROOT" && timeout -k 30 "$LIMIT" "$PY" -m pytest -m "not slow" -p no:cacheprovider \
    --ignore tests/test_typing.py --ignore tests/test_examples.py --ignore tests/zelk_dask --ignore tests/zelk_sklearn \
    --deselect tests/test_module.py::test_parameters_too_large_for_memory_fail_cleanly \
    --deselect tests/test_hardening.py::test_a_rebuild_that_runs_out_of_memory_keeps_the_index \
    --deselect tests/test_leaks.py::test_memory_stays_flat_over_build_query_save_load_delete_cycles "$@") || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "error: the sanitized test run did not end within $LIMIT s" >&2
fi

# pytest captures the standard error of the tests, and a test may hide what a
# subprocess printed; the reports are in files, whoever wrote them.
reports=("$LOGS"/*)
if [ -e "${reports[0]}" ]; then
    for report in "${reports[@]}"; do
        echo "==== sanitizer report: $report" >&2
        cat "$report" >&2
    done
    echo "error: the sanitizers reported ${#reports[@]} problem(s)" >&2
    exit 1
fi
exit "$status"
