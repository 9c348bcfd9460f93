#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs an example: the quick start, or the
# one named first (bash scripts/example.sh planner --out plan.png). Other arguments
# go to the example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/bootstrap.sh"
name=quickstart
if [ $# -gt 0 ] && [ -f "$ROOT/examples/$1.py" ]; then
    name="$1"
    shift
fi
exec "$ROOT/.venv/bin/python" "$ROOT/examples/$name.py" "$@"
