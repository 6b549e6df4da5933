"""The README's snippets run as written, and the typed interface checks."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import _korvane as k

ROOT = pathlib.Path(__file__).resolve().parent.parent


def readme_snippets():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def test_readme_snippets_run_in_order(capsys):
    snippets = readme_snippets()
    assert len(snippets) >= 5
    namespace: dict = {}
    for number, code in enumerate(snippets, 1):
        exec(compile(code, f"README.md snippet {number}", "exec"), namespace)


def stub_package():
    package = pathlib.Path(k.__file__).with_name("_korvane")
    if not (package / "__init__.pyi").exists():
        pytest.skip("this build has no generated stub")
    return package


def test_stub_and_marker_beside_module():
    package = stub_package()
    assert (package / "py.typed").exists()
    text = "".join(p.read_text() for p in package.glob("*.pyi"))
    for signature in [
        "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader",
        "def read_h5sam(path: str | os.PathLike[str]) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels",
        "def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[",
    ]:
        assert signature in text
    # The stub widens path arguments to os.PathLike; the registered text stays as written.
    assert k.io.read_h5sam.__doc__.startswith(
        "read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels")


def test_examples_type_check_against_stub(tmp_path):
    package = stub_package()
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         str(ROOT / "examples")],
        env={"MYPYPATH": os.pathsep.join([str(package.parent), str(ROOT / "python")]), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
