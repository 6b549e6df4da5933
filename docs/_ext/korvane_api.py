"""What the documentation needs to know about nanobind's functions.

The API pages are autosummary's, written from the templates in
``docs/_templates/autosummary`` (``conf.py`` names the pages); the docstrings
are checked by numpydoc's validation. nanobind's functions are no Python
functions, which both tools read through ``inspect``; this extension gives
them what ``inspect`` cannot:

- which names a class or module documents, as methods, attributes or
  functions, and the signatures and summaries in autosummary's tables
  (autosummary takes a nanobind static method or module function for data):
  :func:`api_pages` and the :class:`Autosummary` directive;
- the parameters of a native callable, from the signatures nanobind records,
  checked against the docstring's Parameters section (numpydoc's own
  parameter checks see no signature there, so this check does it for every
  callable): :func:`parameter_problems`;
- the signatures as the package shows them (``korvane.SAMScan``, not
  ``_korvane.SAMScan``).

It also gives the pages two tables taken from the code: the underscore names
with their public twins (from the module's record of its operations) and the
header attributes of the file-layouts page.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pkgutil
import re
import sys
from typing import Any

from numpydoc.docscrape import NumpyDocString
from sphinx.ext import autosummary
from sphinx.util import logging

import _korvane
import korvane

logger = logging.getLogger(__name__)

PACKAGE = "korvane"
# Submodules that are the command line, not an API: documented on their own page.
NOT_API = {"cli", "__main__"}


def _is_exception(obj: Any) -> bool:
    return inspect.isclass(obj) and issubclass(obj, BaseException)


def _is_property(obj: Any) -> bool:
    return isinstance(obj, property) or type(obj).__name__ in {"nb_static_property", "getset_descriptor",
                                                                "member_descriptor"}


def _submodules() -> dict[str, Any]:
    """The package's submodules: the native ones in ``__all__`` and the Python files."""
    found = {name: getattr(korvane, name) for name in korvane.__all__
             if inspect.ismodule(getattr(korvane, name, None))}
    for info in pkgutil.iter_modules(korvane.__path__):
        if not info.name.startswith("_") and info.name not in NOT_API:
            found[info.name] = importlib.import_module(f"{PACKAGE}.{info.name}")
    for name, module in found.items():
        # The native submodules are attributes; registering them lets autodoc import them by name.
        sys.modules.setdefault(f"{PACKAGE}.{name}", module)
    return dict(sorted(found.items()))


def _module_functions(module: Any) -> list[str]:
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n, v in vars(module).items()
                 if callable(v) and getattr(v, "__module__", None) == module.__name__ or type(v).__name__ == "nb_func"]
    return [n for n in names if not n.startswith("_")]


def api_pages() -> dict[str, dict[str, Any]]:
    """One entry per API page, by the documented object's full name, in the index's order.

    Each gives the page's ``kind`` ("class", "exception", "function" or
    "module") and the names it documents: a class's own ``methods`` and
    ``attributes`` in registration order (``properties`` among them), a
    module's ``members`` (``classes`` among them).
    """
    pages: dict[str, dict[str, Any]] = {}
    for name in dict.fromkeys(korvane.__all__):
        obj = getattr(korvane, name)
        if name.startswith("_") or inspect.ismodule(obj):
            continue
        if _is_exception(obj):
            pages[f"{PACKAGE}.{name}"] = {"kind": "exception"}
        elif inspect.isclass(obj):
            own = {n: v for n, v in vars(obj).items() if not n.startswith("_")}
            pages[f"{PACKAGE}.{name}"] = {
                "kind": "class",
                "methods": [n for n, v in own.items() if callable(v) and not _is_property(v)],
                "attributes": [n for n, v in own.items() if not callable(v) or _is_property(v)],
                "properties": [n for n, v in own.items() if _is_property(v)]}
        elif callable(obj):
            pages[f"{PACKAGE}.{name}"] = {"kind": "function"}
    for name, module in _submodules().items():
        members = _module_functions(module)
        pages[f"{PACKAGE}.{name}"] = {
            "kind": "module", "members": members,
            "classes": [m for m in members if inspect.isclass(getattr(module, m))]}
    return pages


def validation_exclusions() -> set[str]:
    """Names numpydoc's validation skips: data, exceptions, the underscore names.

    The underscore names keep the docstrings they have and are mapped on one
    page; a module's named tuples are data that functions return.
    """
    excluded = {r"\._", rf"^{PACKAGE}\.__version__$"}
    for full, page in api_pages().items():
        if page["kind"] == "exception":
            excluded.add(rf"^{re.escape(full)}(\..*)?$")
        for member in page.get("attributes", []):
            excluded.add(rf"^{re.escape(full)}\.{re.escape(member)}$")
        for member in page.get("classes", []):
            excluded.add(rf"^{re.escape(full)}\.{member}(\..*)?$")
    return excluded


# ----------------------------------------------------------------- the underscore names


def _first_sentence(obj: Any) -> str:
    signatures = getattr(obj, "__nb_signature__", None)
    doc = signatures[0][1] if signatures else inspect.getdoc(obj)
    paragraphs = [p for p in (doc or "").split("\n\n") if p.strip()]
    text = " ".join(paragraphs[0].split()) if paragraphs else ""
    return text.replace("|", r"\|").replace("*", r"\*").replace("`", "")


def underscore_names() -> list[tuple[str, str, str]]:
    """(underscore name, a reference to its public twin, what it does) for every underscore callable of the module."""
    twins = {f"{r.owner}.{twin}": f"{r.owner}.{r.name}" for r in _korvane._operations
             for twin in (r.copy, r.in_place) if twin}
    owners = [(n, getattr(korvane, n)) for n in korvane.__all__ if inspect.isclass(getattr(korvane, n))
              and not _is_exception(getattr(korvane, n))]
    owners += [(n, m) for n, m in _submodules().items() if getattr(m, "__name__", "").startswith("_korvane")]
    rows = []
    for owner_name, owner in owners:
        for name, value in vars(owner).items():
            if name.startswith("_") and not name.startswith("__") and callable(value):
                key = f"{owner_name}.{name}"
                role = "meth" if inspect.isclass(owner) else "func"
                twin = f":{role}:`~{PACKAGE}.{twins[key]}`" if key in twins else "(none: used by korvane itself)"
                rows.append((key, twin, _first_sentence(value) or " "))
    return rows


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


# ----------------------------------------------------------------- native signatures


def _native(obj: Any) -> Any:
    """The object that holds nanobind's signatures (a class's constructor), or None."""
    if inspect.isclass(obj):
        obj = vars(obj).get("__init__")
    return obj if hasattr(obj, "__nb_signature__") else None


def native_parameters(obj: Any) -> list[str] | None:
    """Parameter names of a native callable, from nanobind's records (all overloads); None if not native."""
    native = _native(obj)
    if native is None:
        return None
    names: list[str] = []
    for signature, *_ in native.__nb_signature__:
        text = re.sub(r"\\\d+", "None", signature.split("\n")[0])
        # Only the names matter: return annotations such as numpy.ndarray[dtype=int8] are no Python.
        text = re.sub(r"\)\s*->.*$", ")", re.sub(r"^def\s+\w+", "def f", text.strip()))
        arguments = ast.parse(text + ": pass").body[0].args  # type: ignore[attr-defined]
        listed = [a.arg for a in arguments.posonlyargs + arguments.args + arguments.kwonlyargs]
        listed += ["*" + a.arg for a in [arguments.vararg] if a] + ["**" + a.arg for a in [arguments.kwarg] if a]
        names += [n for n in listed if n not in names and n not in {"self", "cls"}]
    return names


def signature_parameters(obj: Any) -> list[str] | None:
    """Parameter names of a callable, from nanobind's records or ``inspect.signature``; None if it has none."""
    names = native_parameters(obj)
    if names is not None:
        return names
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    stars = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [stars.get(p.kind, "") + p.name for p in signature.parameters.values() if p.name not in {"self", "cls"}]


def parameter_problems(obj: Any, lines: list[str]) -> list[str]:
    """Where a callable's Parameters section and its signature disagree.

    numpydoc's own checks of the parameters (PR01, PR02) read them with
    ``inspect.signature``, which a native callable does not answer; this one
    reads nanobind's records, and Python's signature for the rest.
    """
    parameters = signature_parameters(obj)
    if parameters is None or inspect.isclass(obj) and hasattr(obj, "_fields"):
        return []  # a named tuple's fields are its Attributes
    documented = [n.strip() for p in NumpyDocString("\n".join(lines))["Parameters"] for n in p.name.split(",")]
    if any(re.fullmatch(r"arg\d*", p) for p in parameters):
        return []  # positional-only parameters without names: any name documents them
    missing = [p for p in parameters if p not in documented and p.lstrip("*") not in documented]
    unknown = [d for d in documented if d not in parameters and f"*{d}" not in parameters
               and f"**{d}" not in parameters]
    return ([f"parameters not in the Parameters section: {', '.join(missing)}"] if missing else []) + (
        [f"Parameters section names parameters that do not exist: {', '.join(unknown)}"] if unknown else [])


def _is_public(name: str) -> bool:
    return not any(part.startswith("_") for part in name.split("."))


def _package_names(line: str) -> str:
    """The native submodules' docstrings name the classes as the package shows them."""
    return re.sub(r":(class|meth|attr):`(SAM[A-Za-z]+)", r":\1:`~korvane.\2", line)


def native_docstring(app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    lines[:] = [_package_names(line) for line in lines]
    if "\nOverloaded function.\n" in (getattr(obj, "__nb_signature__", None) and obj.__doc__ or ""):
        # nanobind numbers the overloads' docstrings one after another unless they are the same text.
        logger.warning("docstring of %s: its overloads carry different docstrings; give every overload the same "
                       "one", name, type="korvane", subtype="docstring", location=name)
    if _is_public(name) and what in {"function", "method", "class"}:
        problems = parameter_problems(obj, lines)
        if problems:
            logger.warning("docstring of %s: %s", name, "; ".join(problems), type="korvane", subtype="docstring",
                           location=name)


def native_signature(app: Any, what: str, name: str, obj: Any, options: Any, signature: str | None,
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

    fixed = fix(signature), fix(return_annotation)
    if _native(obj) is None and fixed == (signature, return_annotation):
        return None  # numpydoc's turn
    return fixed


class Autosummary(autosummary.Autosummary):
    """autosummary's table, with the signatures and summaries of nanobind's static methods and module
    functions: autosummary takes them for data, whose signature and docstring it does not show."""

    def get_items(self, names: list[str]) -> list[tuple[str, str | None, str, str]]:
        items = []
        for display, signature, summary, real in super().get_items(names):
            obj = autosummary.import_by_name(real)[1]
            if type(obj).__name__ == "nb_func":
                _, doc, *_ = obj.__nb_signature__[0]
                if signature is not None:  # None: the table shows no signatures
                    first = obj.__doc__.split("\n")[0]
                    signature = autosummary.mangle_signature(first[first.index("("):],
                                                             max_chars=max(10, 50 - len(display)))
                summary = autosummary.extract_summary([_package_names(line) for line in (doc or "").split("\n")],
                                                      self.state.document.settings)
            items.append((display, signature, summary, real))
        return items


def setup(app: Any) -> dict[str, Any]:
    app.setup_extension("numpydoc")
    app.setup_extension("sphinx.ext.autosummary")
    app.add_directive("autosummary", Autosummary, override=True)
    # Before numpydoc's own listeners (priority 500): the docstring is checked as written, and of the
    # signatures the listeners return, the first counts.
    app.connect("autodoc-process-docstring", native_docstring, priority=400)
    app.connect("autodoc-process-signature", native_signature, priority=400)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
