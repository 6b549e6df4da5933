"""Every reader opens a malformed file or fails with a clean Python error:
no crash, no hang, no C++ library text, no HDF5 object or identifier left
open, and a child that exits without a word. The files
come from tests/malformed/cases.py; the readers run in child processes, so a
crash fails its own case here instead of ending the test run."""

import pytest

from malformed import cases, runner

pytestmark = pytest.mark.slow  # the sweep of damaged files, each read in a child


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("malformed"))
    return runner.run_cases(cases.build_cases(folder, seed=0, byte_count=150, string_count=60))


def test_every_case_ran(outcomes):
    assert len(outcomes) > 1000


def test_no_crash_hang_or_internal_message(outcomes):
    faults = {f"{name} [{reader}]": (result, fault) for (name, reader), (result, fault) in outcomes.items() if fault}
    assert not faults, "\n".join(f"{case}: {fault} ({result})" for case, (result, fault) in sorted(faults.items()))


@pytest.mark.parametrize("case,message", [
    ("missing.h5sam", r"^read_h5sam\(.*missing\.h5sam\): no such file$"),
    ("directory.h5samd", r"^read_h5samd\(.*directory\.h5samd\): is a directory, not a file$"),
    ("empty-file.h5sam", r"^read_h5sam\(.*\): empty file, not an HDF5 file$"),
    ("text-file.h5samd", r"^read_h5samd\(.*\): not an HDF5 file"),
    ("attr-scanspline-int_array_1000", r"^read_h5sam\(.*\): header attribute 'scanspline' must hold one value, "
                                       r"not 1000 values$"),
    ("attr-scanspline-compound", r"^read_h5sam\(.*\): header attribute 'scanspline' cannot be read: "),
    ("attr-mode-array_type", r"^read_h5sam\(.*\): header attribute 'mode' must hold one value, not an array$"),
    ("data-huge-contiguous", r"^read_h5sam\(.*\): dataset 'data' declares 1099511627776 x 1099511627776 elements"),
    ("labels-huge", r"^read_h5sam\(.*\): dataset 'labels' declares 1125899906842624 elements, more than memory"),
    ("X-strings.h5samd", r"^read_h5samd\(.*\): dataset 'X' does not hold numbers$"),
    # The library's own decoder would go round this heap forever.
    ("strings-free-space-size-0", r"^read_h5sam\(.*\): header attribute 'mode' cannot be read: .*damaged global heap "
                                  r"collection at address \d+: an object of size 0 at offset \d+"),
    ("strings-heap-size-2^63", r"^read_h5sam\(.*\): header attribute 'mode' cannot be read: "),
    # Storage that does not hold what the extent declares: the library would
    # read the wrong bytes, or fill values, as if they were samples.
    ("storage-h5sam-contiguous-size-half", r"^read_h5sam\(.*\): dataset 'data' is damaged: its contiguous storage "
                                           r"holds 120 bytes for the 240 bytes its extent and type declare$"),
    ("storage-h5samd-contiguous-address-undefined.h5samd", r"^read_h5samd\(.*\): dataset 'X' declares 960 bytes but "
                                                          r"stores none of them$"),
    ("storage-h5sam-compact-type-size-7340032", r"^read_h5sam\(.*\): .*size of compact dataset's data buffer"),
])
def test_failures_say_why(outcomes, case, message):
    import re
    reader = "read_h5samd" if case.endswith(".h5samd") else "read_h5sam"
    result = outcomes[(case, reader)][0]
    kind = {"missing.h5sam": "FileMissingError", "directory.h5samd": "NotAFileError"}.get(case, "FileFormatError")
    assert result.startswith(kind + ": ") and re.search(message, result[len(kind) + 2:]), result
