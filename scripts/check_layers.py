#!/usr/bin/env python3
"""Fails when a source file includes a header from a higher floor.

The folders of src/ are floors: a file may include headers of its own floor
and of the floors below it, never of one above. External headers are held
to the same rule where a floor must not know them (HDF5 only from io, the
binding library and Python only from bindings).
"""
import pathlib
import re
import sys

FLOORS = ["base", "dsp", "core", "io", "bindings"]
# External headers and the lowest floor allowed to include them.
EXTERNAL = {r"H5Cpp\.h|hdf5\.h|H5[A-Za-z]*public\.h": "io", r"nanobind/|Python\.h": "bindings"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h"}:
            continue
        floor = path.relative_to(src).parts[0]
        if floor not in FLOORS:
            yield f"{path}: folder {floor!r} is not a known floor {FLOORS}"
            continue
        level = FLOORS.index(floor)
        for header in INCLUDE.findall(path.read_text()):
            top = header.split("/")[0]
            if top in FLOORS and FLOORS.index(top) > level:
                yield f"{path}: {floor} includes {header} from the higher floor {top}"
            for pattern, lowest in EXTERNAL.items():
                if re.match(pattern, header) and FLOORS.index(lowest) > level:
                    yield f"{path}: {floor} includes {header}, allowed from {lowest} up"


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    found = list(violations(src))
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
