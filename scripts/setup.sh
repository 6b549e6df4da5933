#!/usr/bin/env bash
# Idempotent set-up: system packages, virtualenv, pinned Python packages and
# the builds. Quick when everything is already in place.
#   scripts/setup.sh            release build
#   scripts/setup.sh --asan     release build and the ASan/UBSan build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

apt_packages=(g++ zlib1g-dev libdeflate-dev pkg-config gemmi-dev libgtest-dev ccache chromium chromium-driver strace
  xvfb xauth libgl1 libegl1 libgl1-mesa-dri libxkbcommon-x11-0 libdbus-1-3 libfontconfig1 libxcb-cursor0 libxcb-icccm4
  libxcb-keysyms1 libxcb-render-util0 libxcb-image0 libxcb-shape0 libxcb-randr0 libxcb-xinerama0 libxcb-xkb1)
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

# HDF5 1.14 (Debian's source package, built once per machine into a cache
# shared by every checkout; release, package and prefix are defined once, in
# cmake/hdf5_release.cmake). Debian bookworm ships only 1.10.
# Thread-safe, as Debian builds it: files are read and written from several
# threads at once once the interpreter lock is released (the library then
# serialises its own calls); HDF5 calls that combination with the C++ API
# "unsupported", hence the second switch.
eval "$(.venv/bin/cmake -P cmake/hdf5_release.cmake)"

build_hdf5() {
  local sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  local sources=/etc/apt/sources.list.d/korvane-$hdf5_debian_suite-src.sources
  if [ ! -f "$sources" ]; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: $hdf5_debian_suite" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | "${sudo_cmd[@]}" tee "$sources" >/dev/null
  fi
  # Refresh only the source index of that entry, keeping every other list.
  "${sudo_cmd[@]}" apt-get update -qq -o Dir::Etc::SourceList="$sources" -o Dir::Etc::SourceParts=/nonexistent \
    -o APT::Get::List-Cleanup=0
  local work
  work=$(mktemp -d)
  (cd "$work" && apt-get source --download-only -qq "hdf5=$hdf5_debian_version" 2>&1 | grep -v unsandboxed || true)
  tar -xf "$work"/hdf5_*.orig.tar.* -C "$work"
  local src=("$work"/hdf5-"$hdf5_release"*/)
  .venv/bin/cmake -S "${src[0]}" -B "$work/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$hdf5_prefix" -DBUILD_SHARED_LIBS=ON \
    -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF -DHDF5_BUILD_CPP_LIB=ON -DHDF5_BUILD_HL_LIB=OFF \
    -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_UTILS=OFF \
    -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_DOC=OFF -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF \
    -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO -DHDF5_ENABLE_THREADSAFE=ON -DALLOW_UNSUPPORTED=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; return 1; }
  .venv/bin/cmake --build "$work/build" -- -j"$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; return 1; }
  rm -rf "$hdf5_prefix.partial"
  # Installed aside and moved in whole, so a broken build never looks complete;
  # the files that name the prefix (pkg-config) name the final one.
  .venv/bin/cmake --install "$work/build" --prefix "$hdf5_prefix.partial" >/dev/null
  mv "$hdf5_prefix.partial" "$hdf5_prefix"
  rm -rf "$work"
}

if [ ! -f "$hdf5_prefix/include/H5Cpp.h" ]; then
  mkdir -p "$(dirname "$hdf5_prefix")"
  # One build per machine, even when several checkouts set up at once.
  exec 9>"$hdf5_prefix.lock"
  flock 9
  if [ ! -f "$hdf5_prefix/include/H5Cpp.h" ]; then
    echo "setup: building HDF5 $hdf5_release into $hdf5_prefix (once)"
    build_hdf5
  fi
  exec 9>&-
fi

# ccache keys on paths relative to the checkout, so clones and worktrees share
# their compiled objects.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build() {  # build <dir> <cmake options...>
  local dir=$1; shift
  # A tree configured against another HDF5 is configured afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "HDF5_ROOT:[A-Z]*=$hdf5_prefix" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
      -DPython_EXECUTABLE="$root/.venv/bin/python" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      -DHDF5_ROOT="$hdf5_prefix" "$@" >/dev/null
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
