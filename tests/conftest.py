import atexit
import importlib.metadata
import pathlib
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

    project = tomllib.loads((pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
    folder = pathlib.Path(tempfile.mkdtemp(prefix="korvane-metadata-"))
    atexit.register(shutil.rmtree, folder, True)
    info = folder / f"korvane-{project['project']['version']}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: korvane\nVersion: {project['project']['version']}\n")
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
