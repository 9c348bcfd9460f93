#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs the quick-start example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/bootstrap.sh"
exec "$ROOT/.venv/bin/python" "$ROOT/examples/quickstart.py" "$@"
