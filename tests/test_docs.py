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


@pytest.mark.parametrize("targets", [["examples"], ["-m", "korvane.cli", "-m", "korvane.plot"]],
                         ids=["examples", "package"])
def test_examples_and_package_type_check_against_stub(tmp_path, targets):
    package = stub_package()
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", *targets],
        cwd=ROOT, env={"MYPYPATH": os.pathsep.join([str(package.parent), str(ROOT / "python")]), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


GOOD_MODES = """
import numpy as np
import korvane as kv

def use(scan: kv.SAMScan, ds: kv.SAMDataset) -> None:
    scan.downsample(2, "mean", inplace=True)
    scan.mirror("x", inplace=True)
    picture = scan.cscan("power")
    ds.preprocess("normalize", mode="zscore")
    ds.preprocess("savgol", window_length=7, polyorder=3)
    freqs, psd = kv.welch(np.zeros((2, 64), np.float32), fs=1e6)
"""


MODE_MISTAKES = [
    ('scan.downsample(2, "avg")', "downsample"),
    ('scan.cscan("rms")', "cscan"),
    ('ds.preprocess("highpass")', "preprocess"),
    ('ds.preprocess("normalize", mode="l2")', "preprocess"),
    ('scan.mirror("z")', "mirror"),
]


def test_stub_modes_are_literals(tmp_path):
    """A script with correct modes checks under --strict; each wrong mode is caught on its line."""
    package = stub_package()
    good = tmp_path / "good.py"
    good.write_text(GOOD_MODES)
    bad = tmp_path / "bad.py"
    bad.write_text(GOOD_MODES + "".join(f"    {mistake}\n" for mistake, _ in MODE_MISTAKES))
    env = {"MYPYPATH": os.pathsep.join([str(package.parent), str(ROOT / "python")]), "PATH": "/usr/bin:/bin"}
    # Strict on the user's script; the stub is checked as an installed one is (not at all).
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-_korvane.*]\nignore_errors = True\n")
    check = [sys.executable, "-m", "mypy", "--strict", "--config-file", str(config), "--cache-dir",
             str(tmp_path / "cache"), "--no-error-summary"]
    result = subprocess.run([*check, str(good)], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    result = subprocess.run([*check, str(bad)], env=env, capture_output=True, text=True)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    first_line = GOOD_MODES.count("\n") + 1
    for offset, (mistake, name) in enumerate(MODE_MISTAKES):
        assert any(f"bad.py:{first_line + offset}: error:" in e and f'"{name}"' in e for e in errors), (mistake,
                                                                                                       result.stdout)
    assert len(errors) == len(MODE_MISTAKES), result.stdout
