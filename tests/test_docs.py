"""The documentation's snippets run as written, and the typed interface checks."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import _korvane as k

ROOT = pathlib.Path(__file__).resolve().parent.parent


def python_blocks(page: pathlib.Path) -> list[str]:
    return re.findall(r"```python\n(.*?)```", page.read_text(), flags=re.S)


PAGES = [p for p in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))] if python_blocks(p)]


def test_tutorial_is_executed():
    # The guided tour lives in the tutorial; losing its blocks would quietly run nothing.
    assert len(python_blocks(ROOT / "docs" / "tutorial.md")) >= 5


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_page_snippets_run_in_order(page, capsys):
    namespace: dict = {}
    for number, code in enumerate(python_blocks(page), 1):
        exec(compile(code, f"{page.relative_to(ROOT)} snippet {number}", "exec"), namespace)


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


@pytest.mark.parametrize("targets", [["examples"], ["-m", "korvane.cli", "-m", "korvane.plot"]],
                         ids=["examples", "package"])
def test_examples_and_package_type_check_against_stub(tmp_path, targets):
    package = stub_package()
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", *targets],
        cwd=ROOT, env={"MYPYPATH": os.pathsep.join([str(package.parent), str(ROOT / "python")]), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
