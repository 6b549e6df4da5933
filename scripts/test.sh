#!/usr/bin/env bash
# Every test: C++ (ctest) and Python (pytest), first on the release build,
# then on the AddressSanitizer/UndefinedBehaviorSanitizer build.
#   scripts/test.sh             full run (what CI runs), then the docs site and the wheel check
#   scripts/test.sh --quick     release build only and no test marked slow, for day-to-day work
#   extra arguments after --quick/-- go to pytest (e.g. -k header; -m slow for the slow ones)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
[ "${1:-}" = "--" ] && shift

echo "== include floors"
python3 scripts/check_layers.py
if ((quick)); then scripts/setup.sh; else scripts/setup.sh --asan; fi

run_suite() {  # run_suite <build dir> [env assignments...]
  local dir=$1; shift
  echo "== C++ tests ($dir)"
  env "$@" .venv/bin/ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" | tail -n 3
  test "${PIPESTATUS[0]}" -eq 0
  echo "== Python tests ($dir)"
  # pytest exits non-zero when it collects no tests, so an empty run fails too.
  env PYTHONPATH="$root/$dir:$root/python" "$@" .venv/bin/python -m pytest -q -p no:cacheprovider tests "${pytest_args[@]}"
}

pytest_args=("$@")
# A later -m given by the caller wins over this one.
if ((quick)); then pytest_args=(-m "not slow" "${pytest_args[@]}"); fi
run_suite build/release
if ((!quick)); then
  # The interpreter does not link libstdc++; preloading it beside the ASan
  # runtime lets ASan find the real __cxa_throw it intercepts.
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  run_suite build/asan \
    LD_PRELOAD="$preload" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi
if ((!quick)); then
  # The documentation site: built warning-free, its examples run, checked in a headless browser.
  scripts/docs.sh --no-setup
fi
if ((!quick)); then
  # The installable package, once per run: wheel, fresh virtualenv, command line, stubs.
  scripts/wheel_check.sh
fi
echo "== all tests passed"
