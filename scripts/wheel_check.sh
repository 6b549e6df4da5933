#!/usr/bin/env bash
# The package as a user gets it.
#  1. scripts/wheels.sh: one wheel for each supported Python (cp310, cp311,
#     and one abi3 wheel for 3.12 and later), built through ccache and
#     repaired with auditwheel (HDF5, libdeflate and the OpenMP runtime travel
#     inside under mangled names, with the manylinux tag this machine's glibc
#     allows); each installed into a fresh virtualenv of every Python it
#     serves, outside the checkout, and run where the HDF5 build and the
#     checkout are hidden (a private mount namespace): import, the korvane
#     command on real files, a threaded call, the xarray entry point, and
#     mypy --strict on a small user script against the stubs. Python 3.9 is
#     refused by pip.
#  2. Build the sdist and configure it against HDF5 given by HDF5_ROOT, by
#     HDF5_DIR and by pkg-config, and without one (the one message).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
eval "$(.venv/bin/cmake -P cmake/hdf5_release.cmake)"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-wheel-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf build/wheel-check
mkdir -p build/wheel-check

scripts/wheels.sh "$work/wheels"
cp "$work"/wheels/repaired/*/korvane-*.whl build/wheel-check/  # kept for a look after the run

echo "== sdist"
.venv/bin/python -m build -q --sdist --no-isolation -o "$work/sdist" . >/dev/null
sdist=$(ls "$work"/sdist/korvane-*.tar.gz)
tar -tzf "$sdist" > "$work/sdist.txt"
grep -q "/cmake/hdf5_release.cmake$" "$work/sdist.txt" && grep -q "/LICENSE$" "$work/sdist.txt" ||
  { echo "wheel_check: the sdist lacks cmake/ or LICENSE" >&2; exit 1; }
if grep -E "/(build|\.venv)/" "$work/sdist.txt"; then echo "wheel_check: the sdist carries build output" >&2; exit 1; fi
tar -xzf "$sdist" -C "$work/sdist"
src=("$work"/sdist/korvane-*/)
# The sdist configures against an HDF5 1.14 found each way a user may give it,
# and stops with the one message when there is none (the compile itself is
# the wheel's, above).
configure() {  # configure <name> <env assignments...>
  local name=$1; shift
  env -u HDF5_ROOT -u HDF5_DIR -u PKG_CONFIG_PATH KORVANE_HDF5_PREFIX=/nonexistent "$@" \
    .venv/bin/cmake -S "${src[0]}" -B "$work/configure-$name" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" -DKORVANE_BUILD_TESTS=OFF > "$work/configure-$name.log" 2>&1
}
hdf5_cmake_dir=$(dirname "$(ls "$hdf5_prefix"/cmake/hdf5-config.cmake "$hdf5_prefix"/share/cmake/hdf5-config.cmake \
  "$hdf5_prefix"/lib/cmake/hdf5*/hdf5-config.cmake 2>/dev/null | head -1)")
for way in "root HDF5_ROOT=$hdf5_prefix" "dir HDF5_DIR=$hdf5_cmake_dir" "pkgconfig PKG_CONFIG_PATH=$hdf5_prefix/lib/pkgconfig"; do
  name=${way%% *}
  configure "$name" "${way#* }" || { cat "$work/configure-$name.log"; echo "wheel_check: the sdist does not configure with ${way#* }" >&2; exit 1; }
  grep -q "korvane: HDF5 $hdf5_release" "$work/configure-$name.log"
  echo "sdist configures against HDF5 $hdf5_release given by ${way#* }"
done
if configure none; then echo "wheel_check: the sdist configured without any HDF5" >&2; exit 1; fi
grep -q "korvane needs HDF5 1.14 with its C++ API" "$work/configure-none.log"
echo "without HDF5 the sdist stops with: $(grep -m1 "korvane needs HDF5" "$work/configure-none.log" | sed 's/^ *//')"
echo "== wheel check passed"
