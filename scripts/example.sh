#!/usr/bin/env bash
# Sets up what running the examples needs (see bootstrap.sh) and runs an example: the quick start, or the
# one named first (bash scripts/example.sh planner --out plan.png). Other arguments
# go to the example. A first argument that names no example is an error, listing
# the examples (the files of examples/, without the modules they share, _*.py).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name=quickstart
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    case "$1" in
        _* | *[!A-Za-z0-9_]*) known=no ;;
        *) if [ -f "$ROOT/examples/$1.py" ]; then known=yes; else known=no; fi ;;
    esac
    if [ "$known" = no ]; then
        names=()
        for file in "$ROOT"/examples/[!_]*.py; do
            names+=("$(basename "$file" .py)")
        done
        echo "example.sh: there is no example '$1'; the examples are: ${names[*]}" >&2
        exit 2
    fi
    name="$1"
    shift
fi
# The examples' extra, and the extra an example needs beyond it: the test and benchmark tools are
# not needed to run one (scripts/test.sh installs them).
case "$name" in
    sharded_words) extras=(dask) ;;
    numba_metric | keyboard_typos) extras=(numba) ;;
    globe_clusters) extras=(sklearn) ;;
    *) extras=() ;;
esac
bash "$ROOT/scripts/bootstrap.sh" run "${extras[@]}"
exec "$ROOT/.venv/bin/python" "$ROOT/examples/$name.py" "$@"
