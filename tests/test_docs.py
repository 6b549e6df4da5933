"""The documentation's snippets run as written, and the typed interface checks."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _korvane as k
import korvane

pytestmark = pytest.mark.slow  # the docs build, its examples and the type checks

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
        "def from_data(data: numpy.typing.NDArray[numpy.floating | numpy.integer | numpy.bool_] | Sequence[Sequence[int]], header: SAMHeader",
        "def read_h5sam(path: str | os.PathLike[str]) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels",
        "def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[",
    ]:
        assert signature in text


# The type checker reads sources and the stub and loads no native code: the
# sanitized run would repeat the plain one's result, several times slower.
static_check = pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="a type check; the plain run has it")


@static_check
@pytest.mark.parametrize("targets", [["examples"], ["-m", "korvane.cli", "-m", "korvane.plot"]],
                         ids=["examples", "package"])
def test_examples_and_package_type_check_against_stub(tmp_path, targets):
    package = stub_package()
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", *targets],
        cwd=ROOT, env={"MYPYPATH": os.pathsep.join([str(package.parent), str(ROOT / "python")]), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def docs_checks():
    pytest.importorskip("numpydoc")
    pytest.importorskip("sphinx")
    sys.path.insert(0, str(ROOT / "docs" / "_ext"))
    try:
        import korvane_api
    finally:
        sys.path.pop(0)
    return korvane_api


SAMPLE = '''
def sample(a, b=1, *rest, scale=2.0, **options):
    """DOC"""
    return a
'''

COMPLETE = """Add numbers.

Parameters
----------
a, b : int
    Numbers.
*rest
    More.
scale : float
    Scale.
**options
    Options.

Returns
-------
int
    The sum.

Examples
--------
>>> 1
1
"""


@pytest.mark.parametrize("change, problem", [
    (lambda d: d, None),
    (lambda d: d.replace("a, b : int", "a : int"), "parameters not in the Parameters section: b"),
    (lambda d: d.replace("scale : float", "scales : float"), "do not exist: scales"),
    (lambda d: d.replace("Returns\n-------\nint\n    The sum.\n", ""), "RT01"),
    (lambda d: d[:d.index("Examples")], "EX01"),
    (lambda d: "\n" + d[d.index("Parameters"):], "SS01"),
], ids=["complete", "missing-entry", "unknown-entry", "no-returns", "no-examples", "no-summary"])
def test_docstring_checks_of_the_docs_build(tmp_path, change, problem):
    """A function documented with the site's settings: numpydoc's checks and the parameters' check warn."""
    pytest.importorskip("numpydoc")
    settings = docs_settings("numpydoc_validation_checks")
    source = tmp_path / "source"
    source.mkdir()
    (source / "sample.py").write_text(SAMPLE.replace("DOC", change(COMPLETE)))
    (source / "conf.py").write_text(
        f"import sys\nsys.path[:0] = [{str(source)!r}, {str(ROOT / 'docs' / '_ext')!r}]\n"
        "extensions = ['sphinx.ext.autodoc', 'korvane_api']\n"
        f"numpydoc_validation_checks = {settings['numpydoc_validation_checks']!r}\n")
    (source / "index.rst").write_text("Page\n====\n\n.. autofunction:: sample.sample\n")
    result = subprocess.run(
        [sys.executable, "-m", "sphinx", "-q", "-b", "dummy", str(source), str(tmp_path / "out")],
        env=dict(os.environ), capture_output=True, text=True)  # the sanitized build needs its preload
    assert result.returncode == 0, result.stderr
    if problem is None:
        assert "WARNING" not in result.stderr, result.stderr
    else:
        assert problem in result.stderr, result.stderr


def test_docstring_checks_read_native_signatures():
    # Native functions have no inspect.signature: the parameters come from nanobind's records.
    checks = docs_checks()
    assert checks.signature_parameters(k.preprocessing.lp) == ["data", "cutoff", "fs"]
    assert checks.signature_parameters(k.SAMScan.zgate) == ["threshold", "length", "offset", "inplace"]
    # Overloads pool their names; a return annotation that is no Python (dtype=int8) does not hide them.
    assert checks.signature_parameters(k.SAMScan.scan) == ["index", "line", "col"]
    doc = k.preprocessing.lp.__doc__.split("\n", 2)[2]  # without nanobind's signature line
    assert checks.parameter_problems(k.preprocessing.lp, doc.split("\n")) == []
    without_fs = re.sub(r"\nfs : float\n    [^\n]*", "", doc)
    assert checks.parameter_problems(k.preprocessing.lp, without_fs.split("\n")) == [
        "parameters not in the Parameters section: fs"]


def docs_settings(*names):
    """Settings of the site's conf.py, read without running it (they are literals)."""
    import ast

    tree = ast.parse((ROOT / "docs" / "conf.py").read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and getattr(node.targets[0], "id", None) in names:
            found[node.targets[0].id] = ast.literal_eval(node.value)
    assert set(found) == set(names)
    return found


@pytest.mark.parametrize("reference, resolves", [
    (":func:`korvane.sample`", True),
    (":func:`korvane.sampel`", False),
    ("`korvane.sampel`", False),  # the default role resolves Python objects too
    (":class:`korvane.Sample`", False),
    (":class:`numpy.ndarray`", True),  # outside references the offline build cannot resolve are let through
], ids=["resolved", "misspelt", "default-role", "wrong-name", "ignored-outside"])
def test_broken_cross_reference_fails_the_docs_build(tmp_path, reference, resolves):
    pytest.importorskip("sphinx")
    settings = docs_settings("nitpicky", "nitpick_ignore_regex", "default_role")
    source = tmp_path / "source"
    source.mkdir()
    (source / "conf.py").write_text("".join(f"{name} = {value!r}\n" for name, value in settings.items()))
    (source / "index.rst").write_text(
        f"Page\n====\n\n.. py:function:: korvane.sample()\n\n   A function.\n\nSee {reference}.\n")
    result = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-n", "-q", "-b", "dummy", str(source),
         str(tmp_path / "out")], env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True)
    if resolves:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "reference target not found" in result.stderr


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
    image = scan.image("max")
    smooth = kv.preprocessing.normalize(np.zeros((2, 4)), "zscore")
    # Arrays of any real dtype are taken where the runtime takes them.
    kv.SAMScan.from_data(np.zeros((6, 40)), scan.header)
    kv.SAMScan.from_data(np.zeros((6, 40), np.int16), scan.header)
    kv.SAMScan.from_data([[0] * 40] * 6, scan.header)
    scan.set_labels(np.zeros(6, np.int64), ["healthy"])
    kv.io.write_h5sam("a.h5sam", np.zeros((6, 40), np.int8), scan.header, scan.samlabels)
    kv.welch(np.zeros(64), fs=1e6)
    kv.stft(np.zeros((2, 64), np.int8), nperseg=16)
    kv.preprocessing.lp(np.zeros((2, 64), np.float64), cutoff=1e6, fs=10e6)
    kv.preprocessing.medfilt(np.ones((2, 8), np.int32), kernel_size=3)
"""


MODE_MISTAKES = [
    ('scan.downsample(2, "avg")', "downsample"),
    ('scan.cscan("energy")', "cscan"),
    ('ds.preprocess("highpass")', "preprocess"),
    ('ds.preprocess("normalize", mode="l2")', "preprocess"),
    ('scan.mirror("z")', "mirror"),
    ('scan.image("rms")', "image"),
    ('kv.preprocessing.normalize(np.zeros((2, 4)), "l2")', "normalize"),
]


@static_check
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
    config.write_text("[mypy]\n[mypy-_korvane.*]\nignore_errors = True\n[mypy-PyQt6.*]\nfollow_imports = skip\nfollow_imports_for_stubs = True\n")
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


def stub_functions(package):
    """Every function of the stub package: qualified name -> list of ast.FunctionDef (one per overload)."""
    found = {}
    for path in package.glob("*.pyi"):
        prefix = "" if path.stem == "__init__" else path.stem + "."
        tree = ast.parse(path.read_text())
        for node in tree.body:
            items = [(node, "")] if isinstance(node, ast.FunctionDef) else []
            if isinstance(node, ast.ClassDef):
                items = [(item, node.name + ".") for item in node.body if isinstance(item, ast.FunctionDef)]
            for item, owner in items:
                found.setdefault(prefix + owner + item.name, []).append(item)
    return found


def runtime_functions():
    """Every native function with its registered signature texts."""
    owners = [("", k), ("preprocessing.", k.preprocessing), ("utils.", k.utils), ("io.", k.io)]
    owners += [(c.__name__ + ".", c) for c in (k.SAMHeader, k.SAMLabels, k.SAMScan, k.SAMDataset)]
    for prefix, owner in owners:
        for name, value in vars(owner).items():
            if isinstance(value, property):
                continue
            if hasattr(value, "__nb_signature__"):
                # Default values nanobind renders itself come as \\0, \\1, ... and the values.
                yield prefix + name, [re.sub(r"\\(\d+)", lambda m: repr(defaults[int(m.group(1))]), text)
                                      for text, _, defaults in value.__nb_signature__]


def shape(function):
    """Names, kinds and default texts of a parameter list, and annotations with module prefixes removed."""
    args = function.args
    plain = re.compile(r"\b(collections\.abc|typing|numpy\.typing|_korvane(\.(io|utils|preprocessing))?)\.")
    def text(node):
        return None if node is None else plain.sub("", ast.unparse(node))
    defaults = [None] * (len(args.posonlyargs + args.args) - len(args.defaults)) + list(args.defaults)
    positional = [(a.arg, "positional", text(d), text(a.annotation))
                  for a, d in zip(args.posonlyargs + args.args, defaults)]
    keyword = [(a.arg, "keyword", text(d), text(a.annotation)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return positional + keyword, text(function.returns)


# Functions the stub gives two overloads, one for each value of `inplace`.
INPLACE_OVERLOADS = {f"{r.owner}.{r.name}" for r in k._operations if r.inplace}


def test_registered_signatures_agree_with_the_stub():
    """Every registered signature text (generated or written with nb::sig) is what the stub says."""
    stub = stub_functions(stub_package())
    checked = 0
    for name, texts in runtime_functions():
        if name.split(".")[-1] in ("__repr__", "__getstate__", "__setstate__", "__deepcopy__", "__copy__",
                                   "__reduce__", "__eq__", "__ne__", "__hash__"):
            continue
        assert name in stub, name
        if any("ndarray[" in text for text in texts):
            continue  # NumPy types that nanobind renders itself; the stub generator translates them
        runtime = [shape(ast.parse(text + ": ...").body[0]) for text in texts]
        stubbed = [shape(f) for f in stub[name]]
        if name in INPLACE_OVERLOADS:
            # The registered signature with inplace: Literal[False] and the new object as its result, then
            # inplace: Literal[True] (keyword-only, required) with None.
            (params, returns), = runtime
            (copy_params, copy_returns), (in_place_params, in_place_returns) = stubbed
            assert [p[:3] for p in copy_params] == [p[:3] for p in params], name
            assert [p[3] for p in copy_params[:-1]] == [p[3] for p in params[:-1]], name
            assert copy_params[-1][3] == "Literal[False]" and copy_returns == returns.removesuffix(" | None"), name
            assert [p for p in in_place_params if p[0] != "inplace"] == copy_params[:-1], name
            assert in_place_params[-1] == ("inplace", "keyword", None, "Literal[True]"), name
            assert in_place_returns == "None", name
        else:
            assert stubbed == runtime, name
        checked += 1
    assert checked > 100


def docstring_text(obj):
    """The docstring as the docs build reads it: without nanobind's signature lines."""
    signatures = getattr(obj, "__nb_signature__", None)
    text = signatures[0][1] if signatures else inspect.getdoc(obj)
    return (text or "").split("\n")


def public_callables(checks):
    """(dotted name, kind, object) of every callable the API reference documents."""
    for full, page in checks.api_pages().items():
        owner = getattr(korvane, full.split(".", 1)[1])
        yield full, page["kind"], owner
        for method in page.get("methods", []):
            yield f"{full}.{method}", "method", getattr(owner, method)
        for member in page.get("members", []):
            value = getattr(owner, member)
            yield f"{full}.{member}", "class" if inspect.isclass(value) else "function", value


def docstring_problems(checks, obj, kind, lines):
    """What a public callable's docstring lacks: summary, Parameters naming every parameter, Returns, an example."""
    from numpydoc.docscrape import NumpyDocString

    if kind == "exception":
        return []
    doc = NumpyDocString("\n".join(lines))
    problems = checks.parameter_problems(obj, lines)
    if not doc["Summary"]:
        problems.append("no summary")
    if inspect.isclass(obj) and hasattr(obj, "_fields"):
        pass  # a named tuple that functions return: its fields are its Attributes
    elif kind != "class" and not doc["Returns"] and not doc["Yields"]:
        problems.append("no Returns section")
    if ">>>" not in "\n".join(doc["Examples"]):
        problems.append("no example to run")
    return problems


def test_every_public_callable_has_a_complete_docstring():
    """Summary, Parameters naming every parameter, Returns and a runnable example, for each public name."""
    checks = docs_checks()
    problems, seen = [], 0
    for name, kind, obj in public_callables(checks):
        seen += 1
        lines = docstring_text(obj)
        if not "".join(lines).strip():
            problems.append(f"{name}: no docstring")
        elif kind != "module":
            problems += [f"{name}: {p}" for p in docstring_problems(checks, obj, kind, lines)]
    assert problems == []
    assert seen > 100  # the walk reached the classes' methods and the submodules' functions


def test_file_layouts_page_gives_each_header_attribute_its_stored_type(tmp_path):
    """The page's header attributes are written from the fields; here they meet a file as h5py reads it."""
    h5py = pytest.importorskip("h5py")
    import numpy as np

    assert "{{ header_attributes }}" in (ROOT / "docs" / "file-layouts.md").read_text()
    documented = {}
    for group in docs_checks().header_attributes().split("; "):
        names, kind = re.fullmatch(r"(.*) \((.*)\)", group).groups()
        documented.update({name.strip("` "): kind for name in names.split(",")})
    path = tmp_path / "one.h5sam"
    k.SAMScan.from_data(np.zeros((1, 4), np.int8), k.SAMHeader(1, 1, 4, 100.0, 0, 25.0)).to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        attributes = f["header"].attrs
        stored = {}
        for name in attributes:
            dtype = attributes.get_id(name).dtype
            info = h5py.check_string_dtype(dtype)
            stored[name] = ("variable-length UTF-8 strings" if info and info.encoding == "utf-8" and info.length is None
                            else {"int64": "int64", "float64": "float64", "uint8": "uint8 0/1"}.get(dtype.name, dtype.name))
    assert documented == stored
