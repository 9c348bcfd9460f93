#!/usr/bin/env bash
# Creates .venv with CPython 3.12 and the pinned dependencies, then builds and
# installs the extension. Safe to run repeatedly: unchanged inputs are skipped and
# the CMake build directory is kept, so a rebuild only compiles what changed.
#
#   bash scripts/bootstrap.sh                 # everything of requirements/dev.txt: tests, benchmarks, types, docs
#   bash scripts/bootstrap.sh run [EXTRA...]  # what running the examples needs: the build, NumPy, the examples'
#                                             # extra, and the extras named (dask, numba, sklearn)
#
# Every version comes from requirements/dev.txt (and build.txt), the one list of pins. Each step it
# takes says so in one line on stderr.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ZELK_VENV:-$ROOT/.venv}"
MODE="${1:-dev}"
[ $# -gt 0 ] && shift

. "$ROOT/scripts/find_python.sh"

say() { echo "zelk: $*" >&2; }

# The packages of each extra of the run mode, as named in requirements/dev.txt.
extra_packages() {
    case "$1" in
        examples) echo tqdm Levenshtein english-words matplotlib ;;
        dask) echo 'dask[distributed]' distributed ;;
        numba) echo numba llvmlite ;;
        sklearn) echo scikit-learn scipy ;;
        *) echo "bootstrap.sh: unknown extra '$1' (examples, dask, numba, sklearn)" >&2; exit 2 ;;
    esac
}

# The pinned line of each package named, from the requirements files.
pins() {
    local name line
    for name in "$@"; do
        line="$(awk -F'==' -v want="$(echo "$name" | tr '[:upper:]' '[:lower:]')" 'tolower($1) == want { print; exit }' \
            "$ROOT/requirements/dev.txt")"
        if [ -z "$line" ]; then
            echo "bootstrap.sh: no pinned version of $name in requirements/dev.txt" >&2
            exit 1
        fi
        echo "$line"
    done
}

case "$MODE" in
    dev) [ $# -eq 0 ] || { echo "bootstrap.sh: dev takes no extras" >&2; exit 2; } ;;
    run)
        packages=(numpy)
        for extra in examples "$@"; do
            read -ra named <<<"$(extra_packages "$extra")"
            packages+=("${named[@]}")
        done
        run_pins="$(pins "${packages[@]}")"
        ;;
    *) echo "bootstrap.sh: unknown mode '$MODE' (dev, or run with extras)" >&2; exit 2 ;;
esac

find_python312() {
    if [ -n "${ZELK_PYTHON:-}" ]; then
        echo "$ZELK_PYTHON"
    elif ! find_python 3.12; then
        echo "error: CPython 3.12 not found (tried pyenv and python3.12 on PATH; set ZELK_PYTHON)" >&2
        exit 1
    fi
}

# One build at a time per checkout: concurrent runs would share the build directory.
mkdir -p "$ROOT/build"
exec 9>"$ROOT/build/.bootstrap.lock"
flock 9

PY312="$(find_python312)"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    say "creating the environment $VENV (CPython 3.12: $PY312)"
    rm -rf "$VENV"
    "$PY312" -m venv "$VENV"
fi
PY="$VENV/bin/python"

# The full set's stamp: the hash of every requirements file. A run set is a part of it, so a
# current full install serves the run mode too; each run set installed keeps a line of its own.
dev_stamp="$VENV/.requirements.sha1"
run_stamps="$VENV/.requirements-run.sha1"
dev_hash="$(cat "$ROOT"/requirements/*.txt | sha1sum | cut -d' ' -f1)"
if [ "$(cat "$dev_stamp" 2>/dev/null || true)" != "$dev_hash" ]; then
    if [ "$MODE" = dev ]; then
        say "installing the pinned build, test, benchmark, type-checking and documentation tools (minutes, the first time)"
        "$PY" -m pip install --quiet --upgrade pip
        "$PY" -m pip install --quiet -r "$ROOT/requirements/dev.txt"
        echo "$dev_hash" >"$dev_stamp"
    else
        run_hash="$( (cat "$ROOT/requirements/build.txt"; echo "$run_pins") | sha1sum | cut -d' ' -f1)"
        if ! grep -qx "$run_hash" "$run_stamps" 2>/dev/null; then
            say "installing the build tools and what the examples use: $(echo "$run_pins" | sed 's/==.*//' | paste -sd' ')"
            # shellcheck disable=SC2086  # one pin per word
            "$PY" -m pip install --quiet -r "$ROOT/requirements/build.txt" $run_pins
            echo "$run_hash" >>"$run_stamps"
        fi
    fi
fi

src_stamp="$VENV/.sources.sha1"
src_hash="$(cd "$ROOT" && find CMakeLists.txt pyproject.toml src zelk -type f \( -name '*.?pp' -o -name '*.txt' -o -name '*.toml' -o -name '*.py' -o -name '*.pyi' -o -name py.typed \) -print0 \
    | sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1)"
if [ "$(cat "$src_stamp" 2>/dev/null || true)" != "$src_hash" ] || ! "$PY" -P -c 'import _zelk, zelk._engine, zelk._metrics' 2>/dev/null; then
    say "building and installing zelk into $VENV (a minute or two, the first time)"
    (cd "$ROOT" && "$PY" -m pip install --quiet --no-build-isolation --no-deps .)
    echo "$src_hash" >"$src_stamp"
fi
