#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs the test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"
# The tests, and every Python they start, import the installed build rather than the source tree's
# zelk/, which holds no compiled part: no script or working directory goes ahead of site-packages.
export PYTHONSAFEPATH=1
exec "$ROOT/.venv/bin/python" -m pytest "$@"
