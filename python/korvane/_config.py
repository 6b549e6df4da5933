"""What this installation of korvane runs on: versions, libraries, threads."""

from __future__ import annotations

import os
import platform
import sys
from typing import Any

import numpy

import _korvane


def config() -> dict[str, Any]:
    """The build and run-time configuration as a dictionary (what ``show_config`` prints)."""
    from . import __version__

    libs = _korvane._library_info()
    date = int(libs["openmp_date"])
    return {
        "korvane": __version__,
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "python_executable": sys.executable,
        "module": {"file": _korvane.__file__, "abi": _module_abi(_korvane.__file__)},
        "numpy": numpy.__version__,
        "hdf5": {
            "version": libs["hdf5_version"],
            "threadsafe": bool(libs["hdf5_threadsafe"]),
            "library": libs["hdf5_path"],
        },
        "libdeflate": {"version": libs["libdeflate_version"], "library": libs["libdeflate_path"]},
        "openmp": {"version": _openmp_release(date), "runtime": libs["openmp_path"]},
        "threads": _korvane.get_num_threads(),
    }


def _module_abi(path: str) -> str:
    # The import system chose the file by this part of its name: "abi3" for
    # the one module of every Python from 3.12 on (the stable ABI), else the
    # interpreter it was built for ("cpython-311-x86_64-linux-gnu").
    parts = os.path.basename(path).split(".")
    return parts[1] if len(parts) == 3 else "unknown"


def _module_line(abi: str) -> str:
    if abi == "abi3":
        return "abi3 (stable ABI: one module for this and every later Python)"
    return abi


def _openmp_release(date: int) -> str:
    # The compiler names the OpenMP release it implements by that release's date.
    releases = {201107: "3.1", 201307: "4.0", 201511: "4.5", 201811: "5.0", 202011: "5.1", 202111: "5.2"}
    return releases.get(date, str(date)) if date else "none"


def summary() -> str:
    """One line: korvane's version with its HDF5, libdeflate, OpenMP and threads."""
    c = config()
    safety = "thread-safe" if c["hdf5"]["threadsafe"] else "not thread-safe"
    return (f"korvane {c['korvane']} (HDF5 {c['hdf5']['version']} {safety}, libdeflate {c['libdeflate']['version']}, "
            f"OpenMP {c['openmp']['version']}, {c['threads']} threads)")


def show_config(file: Any = None) -> None:
    """Print the versions and libraries korvane runs on.

    Shows korvane's version, the Python that runs it (its version and
    executable, and the interpreter or stable ABI the native module was built
    for), NumPy, the HDF5 release and whether it
    is thread-safe, the libdeflate and OpenMP runtime in use (with the files
    they were loaded from) and the number of threads of the row loops, in the
    way ``numpy.show_config()`` does. Useful in bug reports.

    Parameters
    ----------
    file : file-like, optional
        Where to print (default ``sys.stdout``).

    Returns
    -------
    None

    Raises
    ------
    AttributeError
        If ``file`` has no ``write`` method.

    Examples
    --------
    >>> import korvane as kv
    >>> kv.show_config()  # doctest: +ELLIPSIS
    korvane: ...
    """
    out = sys.stdout if file is None else file
    c = config()
    lines = [
        f"korvane: {c['korvane']}",
        f"python: {c['python']}",
        f"  executable: {c['python_executable'] or '(unknown)'}",
        f"  module: {_module_line(c['module']['abi'])}",
        f"    file: {c['module']['file']}",
        f"numpy: {c['numpy']}",
        f"hdf5: {c['hdf5']['version']} ({'thread-safe' if c['hdf5']['threadsafe'] else 'not thread-safe'})",
        f"  library: {c['hdf5']['library'] or '(linked in)'}",
        f"libdeflate: {c['libdeflate']['version']}",
        f"  library: {c['libdeflate']['library'] or '(linked in)'}",
        f"openmp: {c['openmp']['version']}",
        f"  runtime: {c['openmp']['runtime'] or '(linked in)'}",
        f"threads: {c['threads']}",
    ]
    print("\n".join(lines), file=out)
