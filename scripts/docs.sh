#!/usr/bin/env bash
# The documentation site: built with warnings as errors (nitpicky
# cross-references, the docstring section checks), its docstring examples run
# (doctest), then checked in headless Chromium (pictures, console, search);
# screenshots in build/docs-screens/.
#   scripts/docs.sh               set up (once), build and check
#   scripts/docs.sh --no-setup    the same after the caller's own set-up (scripts/test.sh)
# The site is in build/docs/html.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ "${1:-}" = "--no-setup" ]; then shift; else scripts/setup.sh; fi
export PYTHONPATH="$root/build/release:$root/python" MPLBACKEND=Agg
start=$SECONDS
sphinx=(.venv/bin/python -m sphinx -W --keep-going -n -q -d build/docs/doctrees -j 1)

echo "== docs: HTML"
# A fresh environment: the docstrings live in the module, which Sphinx does not watch.
"${sphinx[@]}" -E -b html docs build/docs/html
echo "== docs: docstring examples"
"${sphinx[@]}" -b doctest docs build/docs/doctest | tail -n 4
test "${PIPESTATUS[0]}" -eq 0
echo "== docs: headless browser"
.venv/bin/python scripts/check_docs_site.py build/docs/html build/docs-screens
echo "docs: built and checked in $((SECONDS - start)) s"
