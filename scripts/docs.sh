#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and builds the documentation site into build/docs, warnings
# as errors: a docstring numpydoc cannot parse, a broken link between pages or a missing picture fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"
rm -rf build/docs docs/api/generated
# The installed build's docstrings, not the source tree's zelk/, which holds no compiled part.
PYTHONSAFEPATH=1 exec "$ROOT/.venv/bin/python" -m sphinx -W --keep-going -q -b html docs build/docs "$@"
