"""Build-time helper: writes the type stubs of the two extension modules (not imported at run
time).

    python _stubgen.py OUTPUT_DIR MODULE_DIR

runs pybind11-stubgen on the freshly built modules in MODULE_DIR (crv_core, and corvane/_native
below it) and writes OUTPUT_DIR/crv_core-stubs/__init__.pyi, a PEP 561 stub-only package that
type checkers find beside the installed extension, and OUTPUT_DIR/corvane/_native.pyi, installed
into the package. The modules are imported from MODULE_DIR in this process (an installed corvane
must not stand in for the one being built, and the build environment's own path must stay).
pybind11's signatures need a few repairs to be valid, precise stubs, made here on the generated
text:

- matrices: arguments accept anything NumPy converts (ArrayLike); results and the tensor views
  are float32 arrays (NDArray[float32]);
- arguments that accept None (a graph's regularizer, validation loader and scheduler) say so;
- fast_fit's `epochs` has no default although it follows one: two overloads express the call
  forms (positional after val_dataloader, or by keyword);
- unnamed arguments (arg0, arg1) are positional-only;
- the element types of parameters() and named_parameters(), and register_module returning the
  very layer it was given.
"""

from __future__ import annotations

import importlib
import re
import sys
import tempfile
import types
from pathlib import Path

MATRIX = "numpy.ndarray[tuple[M, N], numpy.dtype[numpy.float32]]"
ARRAY_IN = "numpy.typing.ArrayLike"
ARRAY_OUT = "numpy.typing.NDArray[numpy.float32]"


def _split_params(params: str) -> list[str]:
    """Splits a parameter list at the commas outside brackets."""
    parts: list[str] = []
    depth = 0
    current = ""
    for char in params:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def _repair_def(line: str) -> list[str]:
    """Repairs one `def` line; may return several lines (overloads)."""
    match = re.match(r"^(\s*)def (\w+)\((.*)\) -> (.*):$", line)
    if not match:
        return [line]
    indent, name, params_text, result = match.groups()
    params = [p.replace(MATRIX, ARRAY_IN) for p in _split_params(params_text)]
    result = result.replace(MATRIX, ARRAY_OUT)
    params = [re.sub(r"^(\w+): (\w+) = None$", r"\1: \2 | None = None", p) for p in params]
    if name == "set_scheduler":
        params = [re.sub(r"^scheduler: Scheduler$", "scheduler: Scheduler | None", p) for p in params]
    if name in ("parameters",) and result == "list":
        result = "list[Tensor]"
    if name == "named_parameters" and result == "dict":
        result = "dict[str, Tensor]"
    if name == "register_module":
        params = [re.sub(r"^layer: Layer$", "layer: _LayerT", p) for p in params]
        result = "_LayerT"
    positional_only = [i for i, p in enumerate(params) if re.match(r"^arg\d+\b", p)]
    if positional_only:
        params.insert(positional_only[-1] + 1, "/")

    def render(ps: list[str]) -> str:
        return f"{indent}def {name}({', '.join(ps)}) -> {result}:"

    # A parameter without a default after one with a default (fast_fit's epochs): one overload
    # passes it positionally (the earlier ones without defaults), the other by keyword.
    defaulted = ["=" in p for p in params]
    late = [i for i, p in enumerate(params)
            if p not in ("/", "*") and not defaulted[i] and any(defaulted[:i])]
    if not late:
        return [render(params)]
    positional = [re.sub(r" = .*$", "", p) if i < late[0] else p for i, p in enumerate(params)]
    by_keyword = params[:late[0]] + ["*"] + params[late[0]:]
    return [f"{indent}@typing.overload", render(positional) + " ...",
            f"{indent}@typing.overload", render(by_keyword)]


def repair(text: str, module: str) -> str:
    lines = []
    for line in text.splitlines():
        if re.match(r"^[MN] = typing\.TypeVar", line):
            continue
        if line.startswith("import numpy"):
            lines.append(line)
            lines.append("import numpy.typing")
            continue
        if line.startswith("import typing") and module == "crv_core":
            lines.append(line)
            lines.append('_LayerT = typing.TypeVar("_LayerT", bound="Layer")')
            continue
        attribute = re.match(r"^(\s+\w+): " + re.escape(MATRIX) + "$", line)
        if attribute:
            lines.append(f"{attribute.group(1)}: {ARRAY_OUT}")
            continue
        if module == "corvane._native":
            # Layers that combine tensors take them all as positional arguments.
            line = line.replace("*args)", "*args: crv_core.Tensor)")
        lines.extend(_repair_def(line))
    repaired = "\n".join(lines) + "\n"
    if "tuple[M, N]" in repaired or re.search(r"\b[MN]\b\]", repaired):
        raise SystemExit("stub repair left unresolved matrix annotations")
    return repaired


def _load_built_modules(module_dir: Path) -> None:
    """Imports crv_core and corvane._native from the build tree, ahead of anything installed."""
    sys.path.insert(0, str(module_dir))
    # The package's Python files are not in the build tree: a bare package object holds the
    # built extension module.
    package = types.ModuleType("corvane")
    package.__path__ = [str(module_dir / "corvane")]
    sys.modules["corvane"] = package
    importlib.import_module("crv_core")
    importlib.import_module("corvane._native")


def _stub_text(module: str, scratch: str) -> str:
    import pybind11_stubgen

    pybind11_stubgen.main([module, "--numpy-array-use-type-var", "--exit-code", "-o", scratch])
    return (Path(scratch, *module.split(".")).with_suffix(".pyi")).read_text(encoding="utf-8")


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    out_dir, module_dir = Path(sys.argv[1]), Path(sys.argv[2])
    _load_built_modules(module_dir)
    with tempfile.TemporaryDirectory() as scratch:
        core = _stub_text("crv_core", scratch)
        native = _stub_text("corvane._native", scratch)
    (out_dir / "crv_core-stubs").mkdir(parents=True, exist_ok=True)
    (out_dir / "crv_core-stubs" / "__init__.pyi").write_text(repair(core, "crv_core"), encoding="utf-8")
    (out_dir / "corvane").mkdir(parents=True, exist_ok=True)
    (out_dir / "corvane" / "_native.pyi").write_text(repair(native, "corvane._native"), encoding="utf-8")


if __name__ == "__main__":
    main()
