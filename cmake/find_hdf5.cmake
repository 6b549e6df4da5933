# Finds HDF5 1.14 with its C++ API and defines the target HDF5::HDF5.
# Where it looks, in order: HDF5_ROOT / HDF5_DIR (variables or environment),
# the set-up's prefix (KORVANE_HDF5_PREFIX), then pkg-config (hdf5 and
# hdf5_cpp, as distributions install 1.14). A build that finds none of them
# stops with one message that says how to get it.
function(_korvane_hdf5_missing found_what)
  message(FATAL_ERROR
    "korvane needs HDF5 1.14 with its C++ API (${found_what}).\n"
    "  - scripts/setup.sh builds it once into ${KORVANE_HDF5_PREFIX}, where this build looks by default;\n"
    "  - or point HDF5_ROOT (the install prefix) or HDF5_DIR (its CMake package folder) at an installed 1.14,\n"
    "    e.g. `HDF5_ROOT=/opt/hdf5-1.14 pip install .`;\n"
    "  - or make `pkg-config hdf5 hdf5_cpp` report a 1.14 (PKG_CONFIG_PATH).")
endfunction()

macro(korvane_find_hdf5)
  set(_explicit FALSE)
  if(HDF5_ROOT OR HDF5_DIR OR DEFINED ENV{HDF5_ROOT} OR DEFINED ENV{HDF5_DIR})
    set(_explicit TRUE)
  elseif(EXISTS "${KORVANE_HDF5_PREFIX}/include/H5Cpp.h")
    set(HDF5_ROOT "${KORVANE_HDF5_PREFIX}")
    set(_explicit TRUE)
  endif()

  if(_explicit)
    find_package(HDF5 COMPONENTS C CXX)
    if(NOT HDF5_FOUND)
      _korvane_hdf5_missing("none found at HDF5_ROOT/HDF5_DIR")
    endif()
    set(_version "${HDF5_VERSION}")
  else()
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(KORVANE_PC_HDF5 QUIET IMPORTED_TARGET hdf5>=1.14 hdf5_cpp>=1.14)
    endif()
    if(NOT KORVANE_PC_HDF5_FOUND)
      _korvane_hdf5_missing("not at ${KORVANE_HDF5_PREFIX}, no HDF5_ROOT/HDF5_DIR, none through pkg-config")
    endif()
    add_library(HDF5::HDF5 INTERFACE IMPORTED)
    target_link_libraries(HDF5::HDF5 INTERFACE PkgConfig::KORVANE_PC_HDF5)
    set(_version "${KORVANE_PC_HDF5_hdf5_VERSION}")
  endif()

  if(_version VERSION_LESS 1.14 OR NOT _version VERSION_LESS 1.15)
    _korvane_hdf5_missing("found ${_version}")
  endif()
  message(STATUS "korvane: HDF5 ${_version}")
endmacro()
