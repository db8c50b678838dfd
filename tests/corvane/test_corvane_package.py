"""The package as installed: version, type information (crv_core's generated stubs, mypy clean on
corvane and the examples), and the documentation's examples (docstrings and the README's tour)."""

import doctest
import importlib
import importlib.metadata
import os
import pathlib
import pkgutil
import re
import subprocess
import sys

import pytest

import corvane
import crv_core

ROOT = pathlib.Path(__file__).resolve().parents[2]
ENGINE_NAMES = ["set_seed", "Tensor", "Op", "Tape", "Layer", "Module", "DataLoader", "Loss",
                "MSELoss", "SoftmaxCrossEntropyLoss", "Regularizer", "L2Regularizer",
                "Optimizer", "SGD", "Adam", "Scheduler", "StepLR", "DenseLayer", "ReLULayer",
                "LeakyReLULayer", "DropoutLayer", "BatchNorm1dLayer", "Conv2dLayer", "JITGraph"]
under_sanitizer = bool(os.environ.get("CRV_UNDER_SANITIZER"))


def test_version_is_the_distributions():
    assert corvane.__version__ == importlib.metadata.version("corvane")


def test_corvane_adds_no_names_to_the_engine():
    assert sorted(n for n in dir(crv_core) if not n.startswith("_")) == sorted(ENGINE_NAMES)


@pytest.mark.skipif(under_sanitizer, reason="the sanitizer run imports its own build, not an installation")
def test_engine_stubs_are_installed_beside_the_extension():
    site = pathlib.Path(corvane.__file__).resolve().parents[1]
    assert list(site.glob("crv_core.*.so"))
    stub = site / "crv_core-stubs" / "__init__.pyi"
    text = stub.read_text()
    for name in ENGINE_NAMES:
        assert re.search(rf"^(class|def) {name}\b", text, re.M), name
    assert "def fast_fit(self, dataloader: DataLoader, val_dataloader: DataLoader | None = None, " \
           "*, epochs: int" in text
    assert (pathlib.Path(corvane.__file__).parent / "py.typed").exists()


TYPED_USE = '''
import numpy as np
import corvane
import crv_core

layer = crv_core.DenseLayer(3, 2)
loader = crv_core.DataLoader(np.zeros((4, 3)), np.zeros((4, 2)), 2)
graph = crv_core.JITGraph(corvane.Sequential(corvane.Dense(3, 2)), crv_core.SGD(), crv_core.MSELoss())
graph.fast_fit(loader, epochs=1, verbose=False)
weights: np.ndarray = layer.parameters()[0].data
history: corvane.History = corvane.Sequential(corvane.Dense(3, 2)).fit(np.zeros((4, 3)), [0, 1, 0, 1], epochs=1)
'''

MISTYPED_USE = '''
import corvane
import crv_core

corvane.Dense("3", 2)
crv_core.JITGraph(crv_core.DenseLayer(3, 2), crv_core.MSELoss(), crv_core.SGD())
corvane.Sequential(corvane.Dense(3, 2)).fit([[1.0]], [0], epochs="2")
'''


@pytest.mark.skipif(under_sanitizer, reason="a static check: nothing of the engine runs")
def test_mypy_is_clean_on_corvane_and_the_examples_and_catches_misuse(tmp_path):
    (tmp_path / "typed_use.py").write_text(TYPED_USE)
    (tmp_path / "mistyped_use.py").write_text(MISTYPED_USE)
    command = [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
               "--cache-dir", str(ROOT / "build" / "mypy-cache"), "--no-error-summary"]
    for targets in (["-p", "corvane"], [str(ROOT / "examples"), str(tmp_path / "typed_use.py")]):
        clean = subprocess.run(command + targets, capture_output=True, text=True, cwd=tmp_path)
        assert clean.returncode == 0, clean.stdout + clean.stderr
    misuse = subprocess.run(command + [str(tmp_path / "mistyped_use.py")],
                            capture_output=True, text=True, cwd=tmp_path)
    lines = misuse.stdout.splitlines()
    assert [int(line.split(":")[1]) for line in lines if ": error:" in line] == [5, 6, 6, 7], \
        misuse.stdout


MODULES = sorted(info.name for info in pkgutil.iter_modules(corvane.__path__)
                 if info.name != "_stubgen")


@pytest.mark.parametrize("name", ["corvane"] + [f"corvane.{m}" for m in MODULES])
def test_docstring_examples_run(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = doctest.testmod(importlib.import_module(name),
                             optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


def test_every_public_name_has_a_docstring_with_an_example():
    missing = [name for name in corvane.__all__ if name != "__version__"
               and ">>>" not in (getattr(corvane, name).__doc__ or "")]
    assert missing == []


def test_the_readme_tour_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    readme = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert len(blocks) >= 6
    namespace = {"__name__": "readme"}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    assert (tmp_path / "digits-loss.png").stat().st_size > 10_000
    assert np_mean(namespace) > 0.95
    assert namespace["fit"]["val_r2"][-1] > 0.9


def np_mean(namespace):
    return float((namespace["labels"] == namespace["y_test"]).mean())
