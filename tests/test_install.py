"""Installing as a user does: `pip install .` and `pip install <sdist>`, each into a fresh virtual
environment that sees nothing of this one (no system site-packages), with pip's build isolation
and its configured index; then a fit from the installed package.

Each install compiles the extension from scratch (minutes), so these tests are not part of the
default run: `python -m pytest -m install tests/test_install.py` runs them, and so does CI
(.ci/run)."""

import json
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
pytestmark = pytest.mark.install

# Run by the installed interpreter, away from the source tree.
FIT = """
import importlib.metadata as metadata, json, sys
import numpy as np
import corvane, crv_core

rng = np.random.default_rng(0)
X = rng.normal(size=(256, 4))
y = (X[:, 0] + X[:, 1] > 0).astype(int)
corvane.set_seed(0)
model = corvane.Sequential(corvane.Dense(4, 16), corvane.ReLU(), corvane.Dense(16, 2))
history = model.fit(X, y, epochs=30, optimizer=corvane.Adam(0.02), verbose=0, seed=0)
files = [str(path) for path in metadata.files("corvane")]
print(json.dumps({
    "prefix": sys.prefix, "corvane": corvane.__file__, "crv_core": crv_core.__file__,
    "kernels": corvane.engine_info(), "accuracy": float(np.mean(model.predict_labels(X) == y)),
    "first_loss": history["loss"][0], "last_loss": history["loss"][-1],
    "license": metadata.metadata("corvane")["License-Expression"],
    "license_file": any(name.endswith("licenses/LICENSE") for name in files),
    "stubs": any(name.startswith("crv_core-stubs/") for name in files),
}))
"""


def run(*command, cwd=None):
    done = subprocess.run([str(part) for part in command], cwd=cwd, capture_output=True,
                          text=True)
    assert done.returncode == 0, f"{command}\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run(sys.executable, "-m", "build", "--sdist", "--outdir", out, ROOT)
    (archive,) = out.glob("corvane-*.tar.gz")
    return archive


def test_the_sdist_holds_what_a_build_needs_and_no_build_output(sdist):
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in ("pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md",
                   "python/corvane/__init__.py", "python/corvane/_stubgen.py",
                   "src/kernels/kernels.cpp", "src/modules/crv_core.cpp",
                   "src/modules/corvane_native.cpp"):
        assert needed in names
    assert not any(name.startswith("build/") or "__pycache__" in name for name in names)


@pytest.mark.parametrize("source", ["tree", "sdist"])
def test_pip_install_into_a_fresh_environment_then_fit(source, sdist, tmp_path):
    venv = tmp_path / "venv"
    run(getattr(sys, "_base_executable", sys.executable), "-m", "venv", venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--disable-pip-version-check",
        ROOT if source == "tree" else sdist, cwd=tmp_path)
    report = json.loads(run(python, "-c", FIT, cwd=tmp_path))
    for key in ("corvane", "crv_core"):
        assert report[key].startswith(report["prefix"]) and report["prefix"] == str(venv)
    assert report["last_loss"] < report["first_loss"] / 2 and report["accuracy"] > 0.9
    assert report["kernels"]
    assert report["license"] == "MIT" and report["license_file"] and report["stubs"]
