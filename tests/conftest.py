import atexit
import importlib.metadata
import pathlib
import runpy
import shutil
import sys
import tempfile

import pytest


def _register_entry_points_of_the_source_tree():
    """The tests import korvane from the source tree, where no installed
    metadata declares its entry points; a metadata folder on sys.path gives
    them as an installed wheel would, so ``engine="korvane"`` finds the
    xarray backend. Nothing is done where korvane is installed."""
    try:
        importlib.metadata.distribution("korvane")
        return
    except importlib.metadata.PackageNotFoundError:
        pass
    import tomllib

    root = pathlib.Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())
    version = runpy.run_path(str(root / "python" / "korvane" / "_version.py"))["__version__"]
    folder = pathlib.Path(tempfile.mkdtemp(prefix="korvane-metadata-"))
    atexit.register(shutil.rmtree, folder, True)
    info = folder / f"korvane-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: korvane\nVersion: {version}\n")
    groups = project["project"].get("entry-points", {})
    (info / "entry_points.txt").write_text("".join(
        f"[{group}]\n" + "".join(f"{name} = {target}\n" for name, target in points.items()) + "\n"
        for group, points in groups.items()))
    sys.path.append(str(folder))


_register_entry_points_of_the_source_tree()


@pytest.fixture
def tmp_file(tmp_path):
    """Factory for paths inside the test's temporary folder."""
    return lambda name: str(tmp_path / name)
