"""Sphinx configuration of the korvane documentation site.

Built by ``scripts/docs.sh`` against the release build (``PYTHONPATH`` holds
``build/release`` and ``python``). The API pages are autosummary's, from the
templates in ``_templates/autosummary``: ``korvane.__all__`` and the members of
its classes and submodules decide which pages there are (``api_pages`` of the
local extension ``_ext/korvane_api.py``, which reads what ``inspect`` cannot
from nanobind's functions). numpydoc validates every public docstring.
"""

from __future__ import annotations

import os
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

import korvane  # noqa: E402
import korvane_api  # noqa: E402

project = "korvane"
copyright = "the korvane developers"
release = version = korvane.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "korvane_api",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "_api.rst", "gallery/*.ipynb", "gallery/*.py", "gallery/*.zip", "gallery/*.md5",
                    "gallery/*.json"]
templates_path = ["_templates"]
root_doc = "index"
default_role = "py:obj"

# Every cross-reference must resolve. The site is built offline, so the
# references into NumPy, matplotlib, Dask and the standard library (type
# annotations, "See Also" entries) have no inventory to resolve against.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|matplotlib|dask|distributed|scipy|xarray|h5py|os|collections|typing|pathlib|"
               r"typing_extensions|tqdm|threadpoolctl|sklearn)(\..*)?"),
    (r"py:.*", r"(Axes|AxesImage|Line2D|Figure)"),  # matplotlib types of korvane.plot's annotations
    (r"py:.*", r"(int|float|str|bool|bytes|dict|list|tuple|object|None|callable|Callable|Any|Sequence|"
               r"Iterable|Mapping|PathLike|ndarray|array_like|optional|default|type|function|"
               r"BaseException|Exception|ValueError|TypeError|IndexError|KeyError|RuntimeError|"
               r"OverflowError|OSError|FileNotFoundError|MemoryError|KeyboardInterrupt|ImportError)"),
    (r"py:.*", r"types\..*"),
]

# autodoc: the docstrings' own order, the signatures nanobind writes on the
# docstrings' first line.
autodoc_member_order = "bysource"
autodoc_docstring_signature = True
autodoc_typehints = "signature"

# autosummary: the API pages, written at every build from the names in
# _api.rst (the package becomes api/index, the native module's underscore
# names api/underscore) and named after the objects' own names (api/SAMScan).
API_PAGES = korvane_api.api_pages()
autosummary_generate = ["_api.rst"]
autosummary_context = {"api": API_PAGES, "underscore_names": korvane_api.underscore_names()}
autosummary_filename_map = {"korvane": "index", "_korvane": "underscore",
                            **{full: full.removeprefix("korvane.") for full in API_PAGES}}

# numpydoc: section checks on every public name (the parameters of native
# functions, which numpydoc cannot read, are checked by korvane_api against
# nanobind's signatures, and those of the others with them); its member
# tables are off (the API pages list the members themselves).
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = {
    "GL08",  # no docstring
    "SS01",  # no summary
    "RT01",  # no Returns section
    "EX01",  # no Examples section
}
# Properties, data and the underscore names are no callables; the underscore
# names keep the docstrings they have and are mapped on one page.
numpydoc_validation_exclude = korvane_api.validation_exclusions()

doctest_global_setup = """
import numpy as np
import korvane as kv
import korvane
"""
doctest_test_doctest_blocks = "default"

sphinx_gallery_conf = {
    "examples_dirs": str(HERE.parent / "examples" / "gallery"),
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "within_subsection_order": "FileNameSortKey",
    "show_memory": False,
    "reference_url": {},
    "min_reported_time": 10,
    "write_computation_times": False,
}

html_theme = "pydata_sphinx_theme"
html_title = "korvane"
html_static_path = ["_static"]
html_favicon = "_static/korvane.svg"
html_logo = "_static/korvane.svg"
html_context = {"default_mode": "light"}
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
}
# The section navigation lists a page's subtree; the user-guide pages at the top have none, so
# they go without the primary sidebar instead of showing an empty one. The API reference and the
# gallery keep it.
html_sidebars = {"**": ["sidebar-nav-bs"], **{page.stem: [] for page in HERE.glob("*.md")}}
html_copy_source = False
html_show_sourcelink = False

myst_enable_extensions = ["colon_fence", "substitution"]
# Facts the pages take from the code: {{ header_attributes }} in file-layouts.md.
myst_substitutions = {"header_attributes": korvane_api.header_attributes()}
myst_heading_anchors = 3

os.environ.setdefault("KORVANE_DOCS", "1")
