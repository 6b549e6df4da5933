#!/usr/bin/env bash
# Idempotent set-up: system packages, virtualenv, pinned Python packages and
# the builds. Quick when everything is already in place.
#   scripts/setup.sh            release build
#   scripts/setup.sh --asan     release build and the ASan/UBSan build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

apt_packages=(g++ libhdf5-dev libdeflate-dev pkg-config gemmi-dev libgtest-dev ccache)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
have=$(cat .venv/.requirements.sha256 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  echo "setup: installing pinned Python packages"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > .venv/.requirements.sha256
fi

# ccache keys on paths relative to the checkout, so clones and worktrees share
# their compiled objects.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build() {  # build <dir> <cmake options...>
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
      -DPython_EXECUTABLE="$root/.venv/bin/python" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  fi
  local log="$dir/last-build.log"
  if ! .venv/bin/cmake --build "$dir" -- -j"$(nproc)" >"$log" 2>&1; then
    cat "$log"
    echo "setup: the build in $dir failed" >&2
    return 1
  fi
  grep -E -A3 "warning:" "$log" || true
}

build build/release -DCMAKE_BUILD_TYPE=Release
if [ "${1:-}" = "--asan" ]; then
  build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DKORVANE_SANITIZE=ON
fi
