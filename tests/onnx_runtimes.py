"""ONNX files run by other onnxruntime releases than the one installed: for each opset tested,
the oldest release the package index offers that runs it, and the newest.

Each release lives in a virtual environment of its own (with the NumPy it was built for),
made once under ``/var/cache/corvane/onnxruntime-venvs`` where that is writable, else
``build/onnxruntime-venvs`` (or ``$CORVANE_ONNXRUNTIME_VENVS``), and reused; the
files and inputs go to it through a folder, and its outputs come back the same way. A release
the index does not offer, or an index that cannot be reached, skips the test with pip's reason.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
RUNNER = Path(__file__).resolve().parent / "onnx_runtime_runner.py"

# The newest opset each onnxruntime release runs (onnxruntime's compatibility table); releases
# after these run every opset tested here.
MAX_OPSET = {(1, 10): 15, (1, 11): 16, (1, 12): 17, (1, 13): 17, (1, 14): 18, (1, 15): 19,
             (1, 16): 19, (1, 17): 20, (1, 18): 21, (1, 19): 21, (1, 20): 21}
# Releases before 1.19 were built against NumPy 1 and fail to import beside NumPy 2.
NUMPY_2_FROM = (1, 19)
OPSETS = (13, 17, 21)

RUNTIMES = pytest.mark.parametrize("release, opset", [
    (release, opset) for opset in OPSETS for release in ("oldest", "newest")])


def _key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in re.findall(r"\d+", version)[:3])


def _pip(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check",
                           *arguments], capture_output=True, text=True, env=_clean_env())


def _clean_env() -> dict[str, str]:
    """This process's environment without what points interpreters at our build (a sanitizer
    run preloads its runtime and puts its build first on the path): the runtimes load only
    their own packages."""
    return {key: value for key, value in os.environ.items()
            if key not in ("LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC", "PYTHONHOME")
            and not key.startswith(("ASAN_", "UBSAN_", "LSAN_"))}


_offered: list[str] | None = None


def offered() -> list[str]:
    """onnxruntime's releases for this interpreter on the index, newest first."""
    global _offered
    if _offered is None:
        result = _pip("index", "versions", "onnxruntime")
        found = re.search(r"Available versions: (.*)", result.stdout)
        if result.returncode != 0 or found is None:
            pytest.skip(f"the package index lists no onnxruntime: "
                        f"{(result.stderr or result.stdout).strip().splitlines()[-1:]}")
        _offered = sorted((v.strip() for v in found.group(1).split(",")), key=_key, reverse=True)
    return _offered


def release_for(release: str, opset: int) -> str:
    versions = offered()
    if release == "newest":
        return versions[0]
    runs = [v for v in versions if MAX_OPSET.get(_key(v)[:2], opset) >= opset]
    if not runs:
        pytest.skip(f"the index offers no onnxruntime that runs opset {opset}")
    return runs[-1]


def default_venvs() -> Path:
    """Beside the arm64 root where this machine keeps it (so that fresh clones reuse the
    releases, some 200 MB each), else in the build folder."""
    cache = Path("/var/cache/corvane")
    if os.access(cache if cache.exists() else cache.parent, os.W_OK):
        return cache / "onnxruntime-venvs"
    return ROOT / "build" / "onnxruntime-venvs"


def runtime(release: str, opset: int) -> Path:
    """The interpreter of a virtual environment holding onnxruntime's `release` ("oldest":
    the oldest that runs `opset`; "newest"), made when missing."""
    version = release_for(release, opset)
    base = Path(os.environ.get("CORVANE_ONNXRUNTIME_VENVS", default_venvs()))
    folder = base / f"onnxruntime-{version}"
    python = folder / "bin" / "python"
    ready = folder / ".ready"
    if ready.exists():
        return python
    base.mkdir(parents=True, exist_ok=True)
    made = subprocess.run([sys.executable, "-m", "venv", "--clear", str(folder)],
                          capture_output=True, text=True, env=_clean_env())
    if made.returncode != 0:
        pytest.skip(f"cannot make a virtual environment: {made.stderr.strip()}")
    numpy = "numpy<2" if _key(version)[:2] < NUMPY_2_FROM else "numpy"
    installed = subprocess.run([str(python), "-m", "pip", "install", "-q",
                                "--disable-pip-version-check", f"onnxruntime=={version}", numpy],
                               capture_output=True, text=True, env=_clean_env())
    if installed.returncode != 0:
        pytest.skip(f"onnxruntime {version} cannot be installed: "
                    f"{installed.stderr.strip().splitlines()[-1:]}")
    ready.write_text(version)
    return python


def run(python: Path, exports: dict[str, tuple[object, dict[str, np.ndarray]]],
        folder: Path) -> dict[str, list[np.ndarray]]:
    """Each model of `exports` (name -> (ONNX proto, inputs)) run by the runtime of `python`:
    name -> its outputs, in the graph's order."""
    for name, (proto, feed) in exports.items():
        (folder / f"{name}.onnx").write_bytes(proto.SerializeToString())  # type: ignore[attr-defined]
        np.savez(folder / f"{name}.inputs.npz", **feed)
    result = subprocess.run([str(python), str(RUNNER), str(folder)], capture_output=True,
                            text=True, env=_clean_env())
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["version"] == python.parent.parent.name.removeprefix("onnxruntime-")
    outputs = {}
    for name in exports:
        with np.load(folder / f"{name}.outputs.npz") as stored:
            outputs[name] = [stored[key] for key in report["outputs"][name]]
    return outputs
