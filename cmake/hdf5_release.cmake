# The HDF5 korvane builds against, defined once. CMakeLists.txt includes this
# file; scripts/setup.sh runs it as a script (`cmake -P`) to learn the same
# release, Debian source package and install prefix.
#
# The set-up builds that release from Debian's source package into a per-user
# cache (thread-safe, C and C++ API, shared). KORVANE_HDF5_PREFIX moves the
# cache; HDF5_ROOT or HDF5_DIR point a build at any other installed 1.14.
set(KORVANE_HDF5_RELEASE 1.14.6)
set(KORVANE_HDF5_DEBIAN_VERSION 1.14.6+repack-2)
set(KORVANE_HDF5_DEBIAN_SUITE sid)

if(DEFINED ENV{KORVANE_HDF5_PREFIX} AND NOT "$ENV{KORVANE_HDF5_PREFIX}" STREQUAL "")
  set(KORVANE_HDF5_PREFIX "$ENV{KORVANE_HDF5_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(KORVANE_HDF5_PREFIX "$ENV{XDG_CACHE_HOME}/korvane/hdf5-${KORVANE_HDF5_RELEASE}-threadsafe")
else()
  set(KORVANE_HDF5_PREFIX "$ENV{HOME}/.cache/korvane/hdf5-${KORVANE_HDF5_RELEASE}-threadsafe")
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # Shell-readable lines for the set-up script.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "hdf5_release=${KORVANE_HDF5_RELEASE}\nhdf5_debian_version=${KORVANE_HDF5_DEBIAN_VERSION}\nhdf5_debian_suite=${KORVANE_HDF5_DEBIAN_SUITE}\nhdf5_prefix=${KORVANE_HDF5_PREFIX}")
endif()
