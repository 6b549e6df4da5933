"""Write the patterns that nanobind's stub generator applies to the `_korvane` stub.

    python stub_patterns.py MODULE_DIR OUTPUT

A public transform returns a new object, or None with ``inplace=True``; the
stub gives it two overloads so that type checkers tell the two apart. They are
derived from the operations the module records (``_korvane._operations``) and
from each one's registered signature, so a new transform gets its overloads
without an edit here.
"""

from __future__ import annotations

import pathlib
import sys

# Patterns that are no operation's.
FIXED = r"""# The io functions name the module's classes in their signatures; the
# submodule stub imports them.
_korvane.io.__prefix__:
    \from _korvane import SAMDataset, SAMHeader, SAMLabels
    \from collections.abc import Sequence
    import numpy
    import numpy.typing

_korvane\.SAMHeader\._fields$:
    _fields: tuple[str, ...]

_korvane\._operations$:
    _operations: tuple[tuple[str, str, str | None, str | None, bool], ...]
"""


SWITCH = "inplace: bool = False"


def _with_inplace(signature: str, inplace: bool) -> str:
    """One overload's signature: ``inplace`` as a literal, and its result."""
    head, result = signature.replace("typing.Literal", "Literal").split(" -> ")
    if not inplace:
        return head.replace(SWITCH, "inplace: Literal[False] = False") + " -> " + result.removesuffix(" | None")
    # Keyword-only without a default: a required parameter cannot follow defaults.
    before, after = head.split(SWITCH)
    star = "" if ", *," in before else "*, "
    return before + star + "inplace: Literal[True]" + after + " -> None"


def overloads(owner: str, name: str, signature: str) -> str:
    """The pattern that replaces a transform's stub entry by its two overloads."""
    if signature.count(SWITCH) != 1 or not signature.endswith(" | None"):
        raise SystemExit(f"{owner}.{name}: no `{SWITCH}` and optional result in {signature!r}")
    return (f"_korvane\\.{owner}\\.{name}$:\n"
            "    \\from typing import Literal\n"
            "    @overload\n"
            f"    {_with_inplace(signature, False)}:\n"
            "        \\doc\n"
            "    @overload\n"
            f"    {_with_inplace(signature, True)}: ...\n")


def patterns(module) -> str:
    entries = [FIXED]
    for record in module._operations:
        if record.inplace:
            function = getattr(getattr(module, record.owner), record.name)
            (signature, *_), = function.__nb_signature__
            entries.append(overloads(record.owner, record.name, signature))
    return "\n".join(entries)


def main() -> None:
    module_dir, output = sys.argv[1:]
    sys.path.insert(0, module_dir)
    import _korvane

    text = patterns(_korvane)
    path = pathlib.Path(output)
    # An unchanged file keeps its time stamp, so the stub is not regenerated for nothing.
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


if __name__ == "__main__":
    main()
