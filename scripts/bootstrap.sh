#!/usr/bin/env bash
# Creates .venv with CPython 3.12 and the pinned dependencies, then builds and
# installs the extension. Safe to run repeatedly: unchanged inputs are skipped and
# the CMake build directory is kept, so a rebuild only compiles what changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ZELK_VENV:-$ROOT/.venv}"

. "$ROOT/scripts/find_python.sh"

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
    rm -rf "$VENV"
    "$PY312" -m venv "$VENV"
fi
PY="$VENV/bin/python"

req_stamp="$VENV/.requirements.sha1"
req_hash="$(cat "$ROOT"/requirements/*.txt | sha1sum | cut -d' ' -f1)"
if [ "$(cat "$req_stamp" 2>/dev/null || true)" != "$req_hash" ]; then
    "$PY" -m pip install --quiet --upgrade pip
    "$PY" -m pip install --quiet -r "$ROOT/requirements/dev.txt"
    echo "$req_hash" >"$req_stamp"
fi

src_stamp="$VENV/.sources.sha1"
src_hash="$(cd "$ROOT" && find CMakeLists.txt pyproject.toml src zelk -type f \( -name '*.?pp' -o -name '*.txt' -o -name '*.toml' -o -name '*.py' -o -name '*.pyi' -o -name py.typed \) -print0 \
    | sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1)"
if [ "$(cat "$src_stamp" 2>/dev/null || true)" != "$src_hash" ] || ! "$PY" -c 'import _zelk, zelk._engine, zelk._metrics' 2>/dev/null; then
    (cd "$ROOT" && "$PY" -m pip install --quiet --no-build-isolation --no-deps .)
    echo "$src_hash" >"$src_stamp"
fi
