"""The kernel objects compiled per instruction set: which one is loaded, how CRV_ISA forces a lower
one, and that every set this CPU runs computes the same training within float tolerance.

Each case runs in a child interpreter, since the object is chosen once, at import."""

import ctypes
import json
import os
import platform
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import crv_core as crv
from corvane._native import kernels
from test_hostile_inputs import under_sanitizer

HERE = os.path.dirname(os.path.abspath(__file__))
MACHINE = platform.machine().lower()

if MACHINE in ("aarch64", "arm64"):
    SETS = ["armv8-a"]
    # What the set needs: the floating-point unit and NEON (Linux's HWCAP_FP and HWCAP_ASIMD).
    NEEDED_FLAGS = {"armv8-a": {"fp", "asimd"}}
else:
    SETS = ["x86-64", "avx2", "avx512"]  # narrowest first
    NEEDED_FLAGS = {
        "x86-64": set(),
        "avx2": {"avx2", "fma", "bmi1", "bmi2", "f16c", "movbe"},
        "avx512": {"avx2", "fma", "bmi1", "bmi2", "f16c", "movbe",
                   "avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
    }


def cpu_flags():
    """What this CPU offers, read independently of the engine: x86's /proc/cpuinfo flags; on
    arm64 the kernel's hardware capabilities (an emulator's /proc/cpuinfo may describe the
    host), or macOS's sysctl."""
    if MACHINE in ("aarch64", "arm64"):
        if sys.platform == "darwin":
            neon = subprocess.run(["sysctl", "-n", "hw.optional.neon"], capture_output=True,
                                  text=True).stdout.strip()
            return {"fp", "asimd"} if neon == "1" else set()
        libc = ctypes.CDLL(None)
        libc.getauxval.restype = ctypes.c_ulong
        hwcap = libc.getauxval(16)  # AT_HWCAP
        return {name for bit, name in [(0, "fp"), (1, "asimd")] if hwcap >> bit & 1}
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def runnable_sets():
    flags = cpu_flags()
    return [s for s in SETS if NEEDED_FLAGS[s] <= flags]


def child(code, isa, timeout=300):
    env = dict(os.environ)
    if isa is None:
        env.pop("CRV_ISA", None)
    else:
        env["CRV_ISA"] = isa
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=HERE,
                          capture_output=True, text=True, timeout=timeout)


pytestmark = pytest.mark.skipif(kernels()["instruction_set"] not in SETS,
                                reason="the kernel sets of x86-64 and arm64")


@pytest.mark.parametrize("isa", [None] + SETS)
def test_the_widest_runnable_set_loads_unless_a_lower_one_is_requested(isa):
    result = child("import json, corvane._native as native; print(json.dumps(native.kernels()))", isa)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    best = runnable_sets()[-1]
    # A set this CPU lacks falls back to its best instead of failing.
    expected = best if isa is None or isa not in runnable_sets() else isa
    assert info["best"] == best
    assert info["requested"] == isa
    assert info["instruction_set"] == expected
    assert info["path"].endswith(os.path.join("_crv_core_kernels", expected + ".so"))
    assert os.path.isfile(info["path"])


@pytest.mark.parametrize("isa", ["sse9", "AVX2", "native"])
def test_an_unknown_instruction_set_fails_the_import_with_the_known_names(isa):
    result = child("import crv_core", isa)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError:")
    assert "CRV_ISA" in last and repr(isa) in last
    assert all(name in last for name in SETS)


# A seeded training touching every kernel of the table: products both libxsmm and Eigen compute
# (wide and 10-column outputs, transposed operands in the backward pass), the convolution's patch
# copies, ReLU and leaky ReLU, bias, Adam and SGD, L2; then predict.
TRAINING = """
    import json, sys
    import numpy as np
    import crv_core as crv
    from corvane._native import kernels

    class Net(crv.Module):
        def __init__(self):
            super().__init__()
            self.conv = self.register_module("conv", crv.Conv2dLayer(2, 4, 8, 8, 3, 1, 1))
            self.act1 = self.register_module("act1", crv.LeakyReLULayer(0.1))
            self.fc1 = self.register_module("fc1", crv.DenseLayer(256, 96))
            self.act2 = self.register_module("act2", crv.ReLULayer())
            self.fc2 = self.register_module("fc2", crv.DenseLayer(96, 10))

        def forward(self, x):
            return self.fc2(self.act2(self.fc1(self.act1(self.conv(x)))))

    rng = np.random.default_rng(7)
    x = rng.normal(size=(96, 128)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=96)]
    out = {"set": kernels()["instruction_set"]}
    for name, optimizer in [("adam", crv.Adam(0.01)), ("sgd", crv.SGD(0.05))]:
        crv.set_seed(3)
        model = Net()
        graph = crv.JITGraph(model, optimizer, crv.SoftmaxCrossEntropyLoss(),
                             crv.L2Regularizer(0.001))
        loader = crv.DataLoader(x, y, 32, shuffle=False)
        losses = [graph.trace_batch(loader)]
        for epoch in range(3):
            total, count = graph.fast_loop(loader)
            losses.append(total / count)
            loader.reset()
        out[name] = {"losses": losses,
                     "params": [np.array(p.data).tolist() for p in model.parameters()],
                     "predict": model.predict(x[:40]).tolist()}
    json.dump(out, sys.stdout)
"""


@pytest.fixture(scope="module")
def trainings():
    results = {}
    for isa in runnable_sets():
        result = child(TRAINING, isa)
        assert result.returncode == 0, result.stderr
        results[isa] = json.loads(result.stdout)
    return results


@pytest.mark.parametrize("rule", ["adam", "sgd"])
def test_every_runnable_set_trains_to_the_same_numbers(trainings, rule):
    baseline = trainings[SETS[0]]
    assert baseline["set"] == SETS[0]
    assert len(trainings) >= 1
    for isa, other in trainings.items():
        assert other["set"] == isa
        got, want = other[rule], baseline[rule]
        np.testing.assert_allclose(got["losses"], want["losses"], rtol=1e-4)
        for g, w in zip(got["params"], want["params"]):
            np.testing.assert_allclose(g, w, rtol=1e-3, atol=1e-5)
        np.testing.assert_allclose(got["predict"], want["predict"], rtol=1e-3, atol=1e-5)
    # The training moved: a comparison of untouched parameters would prove nothing.
    assert baseline[rule]["losses"][-1] < 0.8 * baseline[rule]["losses"][0]


# The tests of the kernels' users, rerun on every set this CPU runs besides the default one
# (the whole suite runs on that).
CORE_TESTS = ["test_dense_layers.py", "test_conv2d.py", "test_optimizers.py",
              "test_schedule_regularizer.py", "test_jit_graph.py", "test_allocations.py"]


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer run covers the default set")
@pytest.mark.parametrize("isa", [s for s in SETS if s != runnable_sets()[-1]])
def test_core_tests_pass_on_each_lower_set(isa):
    if isa not in runnable_sets():
        pytest.skip(f"this CPU does not run {isa}")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *CORE_TESTS],
        env={**os.environ, "CRV_ISA": isa}, cwd=HERE, capture_output=True, text=True,
        timeout=1800)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    assert " passed" in result.stdout.strip().splitlines()[-1]


# libxsmm sets OMP_PROC_BIND=TRUE in the process's environment when it starts; an OpenMP runtime
# started later (scikit-learn's, a child process's) then pins its threads, the main thread
# included, to one core each.
@pytest.mark.parametrize("before", [None, "spread"])
@pytest.mark.parametrize("isa", [None, SETS[0]])
def test_loading_the_kernels_leaves_the_environment_alone(isa, before):
    code = """
        import ctypes, json, os
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        names = ["OMP_PROC_BIND", "OMP_PLACES", "KMP_AFFINITY", "GOMP_CPU_AFFINITY"]
        def environment():
            return {n: (libc.getenv(n.encode()) or b"").decode() or None for n in names}
        # macOS has no affinity to read.
        affinity = getattr(os, "sched_getaffinity", lambda pid: set())
        cpus = sorted(affinity(0))
        start = environment()
        import crv_core
        import sklearn.utils  # starts scikit-learn's own OpenMP runtime
        print(json.dumps([start, environment(), cpus, sorted(affinity(0))]))
    """
    env_before = os.environ.get("OMP_PROC_BIND")
    try:
        if before is None:
            os.environ.pop("OMP_PROC_BIND", None)
        else:
            os.environ["OMP_PROC_BIND"] = before
        result = child(code, isa)
    finally:
        if env_before is None:
            os.environ.pop("OMP_PROC_BIND", None)
        else:
            os.environ["OMP_PROC_BIND"] = env_before
    assert result.returncode == 0, result.stderr
    start, after, cpus, cpus_after = json.loads(result.stdout)
    assert start["OMP_PROC_BIND"] == before
    assert after == start
    if before is None:
        assert cpus_after == cpus
