"""The API reference pages of korvane, generated from the code, and the checks of its docstrings.

At ``builder-inited`` this writes ``api/generated/*.rst``: one page per public
class, function and submodule of ``korvane`` (from ``korvane.__all__``, the
classes' own members and the package's submodules), and one page that maps
the underscore names to the public ones. Nothing is listed by hand, so a new
public name gets its page on the next build.

At ``autodoc-process-docstring`` it checks every public callable's docstring:
"Parameters" (every parameter of the signature, none other), "Returns",
"Raises" and "Examples" sections. numpydoc's own validation
(``numpydoc_validation_checks``) runs beside it; it cannot see the parameters
of the native functions (they have no ``inspect.signature``), so the
parameters are taken here from the signatures nanobind records.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pathlib
import pkgutil
import re
import sys
from dataclasses import dataclass, field
from typing import Any

from numpydoc.docscrape import NumpyDocString
from sphinx.util import logging

import _korvane
import korvane

logger = logging.getLogger(__name__)

PACKAGE = "korvane"
# Submodules that are the command line, not an API: documented on their own page.
NOT_API = {"cli", "__main__"}

# The underscore names that have a public twin calling the same operation, as the module records them.
TWINS = {f"{r.owner}.{twin}": f"{r.owner}.{r.name}" for r in _korvane._operations
         for twin in (r.copy, r.in_place) if twin}


def _is_exception(obj: Any) -> bool:
    return inspect.isclass(obj) and issubclass(obj, BaseException)


def _is_property(obj: Any) -> bool:
    return isinstance(obj, property) or type(obj).__name__ in {"nb_static_property", "getset_descriptor",
                                                                "member_descriptor"}


@dataclass
class Page:
    name: str  # the dotted name under korvane, e.g. "SAMScan" or "io"
    kind: str  # "class", "exception", "function" or "module"
    obj: Any
    methods: list[str] = field(default_factory=list)
    attributes: list[str] = field(default_factory=list)
    functions: list[str] = field(default_factory=list)


def _own_members(cls: type) -> tuple[list[str], list[str]]:
    """Public methods and attributes defined by the class itself, in registration order."""
    methods, attributes = [], []
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        (methods if callable(value) and not _is_property(value) else attributes).append(name)
    return methods, attributes


def _submodules() -> dict[str, Any]:
    """The package's submodules: the native ones in ``__all__`` and the Python files."""
    found = {name: getattr(korvane, name) for name in korvane.__all__
             if inspect.ismodule(getattr(korvane, name, None))}
    for info in pkgutil.iter_modules(korvane.__path__):
        if info.name.startswith("_") or info.name in NOT_API:
            continue
        found[info.name] = importlib.import_module(f"{PACKAGE}.{info.name}")
    for name, module in found.items():
        # The native submodules are attributes; registering them lets autodoc import them by name.
        sys.modules.setdefault(f"{PACKAGE}.{name}", module)
    return found


def _module_functions(module: Any) -> list[str]:
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n, v in vars(module).items()
                 if not n.startswith("_") and (callable(v) and getattr(v, "__module__", None) == module.__name__
                                               or type(v).__name__ == "nb_func")]
    return [n for n in names if not n.startswith("_")]


def public_pages() -> list[Page]:
    pages = []
    for name in dict.fromkeys(korvane.__all__):
        obj = getattr(korvane, name)
        if name.startswith("_") or inspect.ismodule(obj):
            continue
        if _is_exception(obj):
            pages.append(Page(name, "exception", obj))
        elif inspect.isclass(obj):
            methods, attributes = _own_members(obj)
            pages.append(Page(name, "class", obj, methods, attributes))
        elif callable(obj):
            pages.append(Page(name, "function", obj))
    for name, module in sorted(_submodules().items()):
        pages.append(Page(name, "module", module, functions=_module_functions(module)))
    return pages


def validation_exclusions() -> set[str]:
    """Names numpydoc's validation skips: properties, exceptions, the underscore names."""
    excluded = {r"\._", r"^korvane\.__version__$"}
    for page in public_pages():
        if page.kind == "exception":
            excluded.add(rf"^{PACKAGE}\.{re.escape(page.name)}(\..*)?$")
        for attribute in page.attributes:
            excluded.add(rf"^{PACKAGE}\.{re.escape(page.name)}\.{re.escape(attribute)}$")
        if page.kind == "module":
            for member in page.functions:
                value = getattr(page.obj, member)
                if inspect.isclass(value):  # named tuples: their fields are data
                    excluded.add(rf"^{PACKAGE}\.{page.name}\.{member}(\..*)?$")
    return excluded


# ----------------------------------------------------------------- pages


def _title(text: str) -> str:
    return f"{text}\n{'=' * len(text)}\n"


def _summary_table(entries: list[str]) -> str:
    if not entries:
        return ""
    return "\n.. autosummary::\n\n" + "".join(f"   {e}\n" for e in entries) + "\n"


def _class_page(page: Page) -> str:
    text = [_title(page.name), f".. currentmodule:: {PACKAGE}\n\n", f".. autoclass:: {page.name}\n"]
    if page.kind == "exception":
        text.append("   :show-inheritance:\n")
    text.append("\n")
    if page.methods:
        text.append(".. rubric:: Methods\n" + _summary_table([f"~{page.name}.{m}" for m in page.methods]))
    if page.attributes:
        text.append(".. rubric:: Attributes\n" + _summary_table([f"~{page.name}.{a}" for a in page.attributes]))
    for method in page.methods:
        text.append(f".. automethod:: {page.name}.{method}\n\n")
    for attribute in page.attributes:
        kind = "autoproperty" if _is_property(vars(page.obj)[attribute]) else "autoattribute"
        text.append(f".. {kind}:: {page.name}.{attribute}\n\n")
    return "".join(text)


def _function_page(page: Page) -> str:
    return _title(page.name) + f".. currentmodule:: {PACKAGE}\n\n.. autofunction:: {page.name}\n"


def _module_page(page: Page) -> str:
    full = f"{PACKAGE}.{page.name}"
    text = [_title(full), f".. automodule:: {full}\n   :no-members:\n\n", f".. currentmodule:: {full}\n\n"]
    text.append(_summary_table(page.functions))
    for name in page.functions:
        value = getattr(page.obj, name)
        if inspect.isclass(value):
            text.append(f".. autoclass:: {name}\n   :members:\n\n")
        else:
            text.append(f".. autofunction:: {name}\n\n")
    return "".join(text)


def _first_sentence(obj: Any) -> str:
    doc = inspect.getdoc(obj) or ""
    paragraphs = [p for p in doc.split("\n\n") if p.strip()]
    # nanobind puts the signature(s) first.
    while paragraphs and re.match(r"^\w+\(.*\)", paragraphs[0].strip()) and "\n" not in paragraphs[0].strip():
        paragraphs.pop(0)
    text = " ".join(paragraphs[0].split()) if paragraphs else ""
    return text.replace("|", r"\|").replace("*", r"\*").replace("`", "")


def _underscore_page() -> str:
    rows = []
    owners = [(n, getattr(korvane, n)) for n in korvane.__all__ if inspect.isclass(getattr(korvane, n))
              and not _is_exception(getattr(korvane, n))]
    owners += [(n, m) for n, m in sorted(_submodules().items()) if type(m).__module__ == "builtins"
               and getattr(m, "__name__", "").startswith("_korvane")]
    for owner_name, owner in owners:
        for name, value in vars(owner).items():
            if not name.startswith("_") or name.startswith("__"):
                continue
            key = f"{owner_name}.{name}"
            twin = TWINS.get(key)
            kind = "meth" if inspect.isclass(owner) else "func"
            public = f":{kind}:`~{PACKAGE}.{twin}`" if twin else "(none: used by korvane itself)"
            rows.append((f"``{key}``", public, _first_sentence(value) or " "))
    header = ("Underscore names\n================\n\n"
              "The native module ``_korvane`` also has the underscore names below, which existing code uses.\n"
              "Each one with a public twin calls the same operation as its twin; new code calls the public\n"
              "name. They keep their docstrings (``help()`` shows them); this page maps them.\n\n"
              ".. list-table::\n   :header-rows: 1\n   :widths: 30 25 45\n\n"
              "   * - underscore name\n     - public name\n     - what it does\n")
    body = "".join(f"   * - {a}\n     - {b}\n     - {c}\n" for a, b, c in rows)
    return header + body


def _index_page(pages: list[Page]) -> str:
    groups = [("Classes", "class"), ("Functions", "function"), ("Exceptions", "exception"),
              ("Submodules", "module")]
    text = ["API reference\n=============\n\n",
            "Every public name of the ``korvane`` package, generated from the code: "
            "``import korvane as kv`` gives the classes, the functions and the native submodules; "
            "the Python submodules are imported by name (``from korvane import plot``).\n\n",
            f".. currentmodule:: {PACKAGE}\n\n"]
    for title, kind in groups:
        names = [p for p in pages if p.kind == kind]
        if not names:
            continue
        if kind == "module":
            text.append(".. currentmodule:: None\n\n")
        text.append(f"{title}\n{'-' * len(title)}\n")
        entries = [(f"{PACKAGE}.{p.name}" if kind == "module" else p.name) for p in names]
        text.append(_summary_table(entries))
    text.append("Underscore names\n----------------\n\n:doc:`underscore`: the older names and their public twins.\n\n")
    text.append(".. toctree::\n   :hidden:\n\n" + "".join(f"   {p.name}\n" for p in pages) + "   underscore\n")
    return "".join(text)


def _write(path: pathlib.Path, text: str) -> None:
    # Unchanged pages keep their time stamps, so incremental builds stay incremental.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def write_pages(app: Any) -> None:
    folder = pathlib.Path(app.srcdir) / "api"
    folder.mkdir(exist_ok=True)
    pages = public_pages()
    writers = {"class": _class_page, "exception": _class_page, "function": _function_page, "module": _module_page}
    wanted = {"index.rst", "underscore.rst"}
    for page in pages:
        _write(folder / f"{page.name}.rst", writers[page.kind](page))
        wanted.add(f"{page.name}.rst")
    _write(folder / "index.rst", _index_page(pages))
    _write(folder / "underscore.rst", _underscore_page())
    for stale in folder.glob("*.rst"):
        if stale.name not in wanted:
            stale.unlink()


# ----------------------------------------------------------------- file layouts

# The HDF5 type of a header attribute, by the Python type of its field.
HEADER_ATTRIBUTE_TYPES = {int: "int64", float: "float64", bool: "uint8 0/1", str: "variable-length UTF-8 strings"}


def header_attributes() -> str:
    """The header attributes of a .h5sam file grouped by stored type, in file order.

    Written from the header's own fields (their properties are registered in
    file order), so a new field is on the file-layouts page without an edit.
    """
    header = korvane.SAMHeader()
    names = [n for n in vars(korvane.SAMHeader) if n in korvane.SAMHeader._fields]
    groups: dict[type, list[str]] = {kind: [] for kind in HEADER_ATTRIBUTE_TYPES}
    for name in names:
        groups[type(getattr(header, name))].append(f"`{name}`")
    return "; ".join(f"{', '.join(fields)} ({HEADER_ATTRIBUTE_TYPES[kind]})" for kind, fields in groups.items()
                     if fields)


# ----------------------------------------------------------------- checks


def _nanobind_parameters(func: Any) -> list[str] | None:
    signatures = getattr(func, "__nb_signature__", None)
    if signatures is None:
        return None
    names: list[str] = []
    for signature, *_ in signatures:
        text = re.sub(r"\\\d+", "None", signature.split("\n")[0])
        text = re.sub(r"^def\s+\w+", "def f", text.strip())
        # Only the names matter: return annotations such as numpy.ndarray[dtype=int8] are no Python.
        text = re.sub(r"\)\s*->.*$", ")", text)
        try:
            tree = ast.parse(text + ": pass")
        except SyntaxError:
            return None
        arguments = tree.body[0].args  # type: ignore[attr-defined]
        listed = [a.arg for a in arguments.posonlyargs + arguments.args + arguments.kwonlyargs]
        if arguments.vararg:
            listed.append("*" + arguments.vararg.arg)
        if arguments.kwarg:
            listed.append("**" + arguments.kwarg.arg)
        names += [n for n in listed if n not in names and n not in {"self", "cls"}]
    return names


def signature_parameters(obj: Any) -> list[str] | None:
    """Parameter names of a callable, from nanobind's records or ``inspect.signature``."""
    target = obj.__init__ if inspect.isclass(obj) and hasattr(obj.__init__, "__nb_signature__") else obj
    names = _nanobind_parameters(target)
    if names is not None:
        return names
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    stars = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [stars.get(p.kind, "") + p.name for p in signature.parameters.values() if p.name not in {"self", "cls"}]


def _documented(doc: NumpyDocString) -> list[str]:
    names = []
    for parameter in doc["Parameters"]:
        names += [n.strip() for n in parameter.name.split(",") if n.strip()]
    return names


def docstring_problems(obj: Any, what: str, lines: list[str]) -> list[str]:
    """What the docstring of a public callable lacks; empty when it is complete."""
    if what == "exception" or _is_exception(obj):
        return [] if "\n".join(lines).strip() else ["no docstring"]
    text = "\n".join(lines)
    try:
        doc = NumpyDocString(text)
    except Exception as error:  # numpydoc reports the parse error itself
        return [f"the docstring does not parse: {error}"]
    problems = []
    if inspect.isclass(obj) and hasattr(obj, "_fields"):
        # A named tuple that functions return: its fields are its Attributes, it raises nothing.
        return [] if doc["Examples"] else ["no Examples section"]
    parameters = signature_parameters(obj)
    documented = _documented(doc)
    if parameters:
        if not doc["Parameters"]:
            problems.append("no Parameters section")
        missing = [p for p in parameters if not re.fullmatch(r"arg\d*", p) and p not in documented and p.lstrip("*") not in documented]
        if missing and doc["Parameters"]:
            problems.append("parameters not in the Parameters section: " + ", ".join(missing))
    if parameters and any(re.fullmatch(r"arg\d*", p) for p in parameters):
        parameters = None  # positional-only parameters without names: any name documents them
    if parameters is not None:
        unknown = [p for p in documented if p not in parameters and f"*{p}" not in parameters
                   and f"**{p}" not in parameters]
        if unknown:
            problems.append("Parameters section names parameters that do not exist: " + ", ".join(unknown))
    if what != "class" and not doc["Returns"] and not doc["Yields"]:
        problems.append("no Returns section")
    if not doc["Raises"]:
        problems.append("no Raises section")
    if not doc["Examples"]:
        problems.append("no Examples section")
    elif ">>>" not in "\n".join(doc["Examples"]):
        problems.append("the Examples section has no example to run")
    return problems


def _is_public(name: str) -> bool:
    return name.startswith(PACKAGE + ".") and not any(part.startswith("_") for part in name.split(".")[1:])


def merge_overloads(obj: Any) -> list[str] | None:
    """One numpydoc docstring for a native function with several overloads.

    nanobind joins the overloads' docstrings into one text that repeats its
    sections; the page shows the first overload's text with the parameters,
    errors and examples of all of them.
    """
    signatures = getattr(obj, "__nb_signature__", None)
    if not signatures or len(signatures) < 2:
        return None
    docs = [NumpyDocString(doc or "") for _, doc, *_ in signatures]
    merged = docs[0]
    seen = {p.name for p in merged["Parameters"]}
    for other in docs[1:]:
        for parameter in other["Parameters"]:
            if parameter.name not in seen:
                merged["Parameters"].append(parameter)
                seen.add(parameter.name)
        for section in ("Raises", "Examples"):
            if not merged[section] and other[section]:
                merged[section] = other[section]
    return str(merged).split("\n")


def check_docstring(app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    # The native submodules' docstrings name the classes as the package shows them.
    lines[:] = [re.sub(r":(class|meth|attr):`(SAM[A-Za-z]+)", r":\1:`~korvane.\2", line) for line in lines]
    if what in {"function", "method"}:
        merged = merge_overloads(obj)
        if merged is not None:
            lines[:] = merged
    if what not in {"function", "method", "class", "exception"} or not _is_public(name):
        return
    problems = docstring_problems(obj, what, lines)
    if problems:
        logger.warning("docstring of %s: %s", name, "; ".join(problems), type="korvane", subtype="docstring",
                       location=name)


def clean_signature(app: Any, what: str, name: str, obj: Any, options: Any, signature: str | None,
                    return_annotation: str | None) -> tuple[str | None, str | None] | None:
    """The native classes are documented under ``korvane``, not ``_korvane``; NumPy's and the
    standard library's types show their last name (``NDArray[float32]``, ``Sequence``), which
    keeps the array signatures readable."""
    def fix(text: str | None) -> str | None:
        if text is None:
            return None
        text = re.sub(r"\b_korvane\.", "korvane.", text)
        text = re.sub(r"(?<![\w.~])(numpy|collections\.abc)\.", r"~\1.", text)
        return re.sub(r"(?<![\w.])(SAMHeader|SAMLabels|SAMScan|SAMDataset)\b", r"korvane.\1", text)

    return fix(signature), fix(return_annotation)


def _numpydoc_sees_native_parameters() -> None:
    """numpydoc's own parameter checks (PR01, PR02), with the native functions' parameters."""
    from numpydoc import validate

    plain = validate.Validator.signature_parameters

    def parameters(self: Any) -> tuple[str, ...]:
        names = signature_parameters(self.obj) if hasattr(self.obj, "__nb_signature__") or (
            inspect.isclass(self.obj) and hasattr(self.obj.__init__, "__nb_signature__")) else None
        if names is None:
            return plain.fget(self)
        if any(re.fullmatch(r"arg\d*", n) for n in names):
            return tuple(self.doc_parameters)  # unnamed positional-only parameters
        return tuple(names)

    validate.Validator.signature_parameters = property(parameters)


def _overload_safe(handler: Any) -> Any:
    def run(app: Any, what: str, name: str, obj: Any, *rest: Any) -> Any:
        if merge_overloads(obj) is not None:
            return None  # nanobind writes the overloads' signatures itself
        return handler(app, what, name, obj, *rest)

    return run


def _native_functions_as_routines() -> None:
    """The native functions in the summary tables, as functions and methods.

    nanobind's functions are not Python functions, and its static methods are
    plain function objects in the class namespace, not descriptors, so
    autosummary takes them for attributes: the tables then show the
    docstring's signature line where the summary belongs.
    """
    from sphinx.ext import autosummary

    plain = autosummary._get_documenter

    def object_type(obj: Any, parent: Any) -> Any:
        if type(obj).__name__ == "nb_func":
            return "method" if inspect.isclass(parent) else "function"
        return plain(obj, parent)

    autosummary._get_documenter = object_type


def setup(app: Any) -> dict[str, Any]:
    app.setup_extension("numpydoc")
    _numpydoc_sees_native_parameters()
    for listener in list(app.events.listeners.get("autodoc-process-signature", [])):
        if getattr(listener.handler, "__module__", "").startswith("numpydoc"):
            app.disconnect(listener.id)
            app.connect("autodoc-process-signature", _overload_safe(listener.handler), priority=listener.priority)
    _native_functions_as_routines()
    app.connect("builder-inited", write_pages)
    # Before numpydoc (priority 500) rewrites the docstring into reST.
    app.connect("autodoc-process-docstring", check_docstring, priority=400)
    app.connect("autodoc-process-signature", clean_signature)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
