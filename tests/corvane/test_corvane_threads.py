"""The engine's thread count: `set_num_threads`/`get_num_threads`, `fit(n_threads=...)`, a process
given one core computing on one thread, and results that do not depend on the thread count."""

import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import corvane

needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")


@pytest.fixture
def restore_threads():
    yield
    corvane.set_num_threads(None)


def test_set_num_threads_sets_the_count_and_none_restores_the_default(restore_threads):
    default = corvane.get_num_threads()
    corvane.set_num_threads(3)
    assert corvane.get_num_threads() == 3
    corvane.set_num_threads(None)
    assert corvane.get_num_threads() == default


@pytest.mark.parametrize("value,error", [(0, ValueError), (-2, ValueError), (2.0, TypeError),
                                         (True, TypeError), (5000, ValueError)])
def test_thread_counts_are_checked(value, error, restore_threads):
    with pytest.raises(error, match="n"):
        corvane.set_num_threads(value)
    model = corvane.Sequential(corvane.Dense(2, 2))
    with pytest.raises(error, match="n_threads"):
        model.fit(np.zeros((4, 2)), [0, 1, 0, 1], epochs=1, verbose=0, n_threads=value)


def test_a_fits_thread_count_holds_for_its_own_thread_only(restore_threads):
    corvane.set_num_threads(2)
    seen = {}

    def on_epoch(epoch, logs):
        seen["inside fit"] = corvane.get_num_threads()
        seen["other thread"] = []
        other = threading.Thread(target=lambda: seen["other thread"].append(
            corvane.get_num_threads()))
        other.start()
        other.join()

    model = corvane.Sequential(corvane.Dense(2, 2))
    model.fit(np.zeros((4, 2)), [0, 1, 0, 1], epochs=1, verbose=0, n_threads=1,
              callbacks=[on_epoch])
    assert seen == {"inside fit": 1, "other thread": [2]}
    assert corvane.get_num_threads() == 2


# --- threads the engine starts (in a child process each) -----------------------------------

# Fits a model large enough that its products split, and prints the thread count the engine
# reports and how many OS threads the process gained during the fit.
THREADS_OF_A_FIT = """
import json, os, sys
setting, cores = json.loads(sys.argv[1])
if cores is not None:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
import numpy as np
import corvane
if setting is not None:
    corvane.set_num_threads(setting)
rng = np.random.default_rng(0)
X = rng.normal(size=(512, 256)).astype(np.float32)
y = rng.integers(0, 10, size=512)
corvane.set_seed(0)
model = corvane.Sequential(corvane.Dense(256, 512), corvane.ReLU(), corvane.Dense(512, 10))
before = len(os.listdir("/proc/self/task"))
model.fit(X, y, epochs=2, batch_size=256, verbose=0, seed=0)
print(json.dumps([corvane.get_num_threads(), len(os.listdir("/proc/self/task")) - before]))
"""


@needs_proc
@pytest.mark.parametrize("setting,cores,want", [
    (1, None, [1, 0]),     # set_num_threads(1)
    (None, 1, [1, 0]),     # one core of affinity, default setting
    (2, 1, [2, 1]),        # asked for two: one helper thread, whatever the cores
])
def test_engine_threads_follow_the_setting_and_the_cores_given(setting, cores, want):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    done = subprocess.run([sys.executable, "-c", THREADS_OF_A_FIT, json.dumps([setting, cores])],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout) == want


# --- results independent of the thread count ------------------------------------------------

def conv_model():
    return corvane.Sequential(corvane.Conv2d(1, 8, 3, input_size=(12, 12), padding=1),
                              corvane.ReLU(), corvane.Dense(8 * 12 * 12, 64),
                              corvane.BatchNorm1d(64), corvane.ReLU(), corvane.Dropout(0.2),
                              corvane.Dense(64, 10))


def dense_model():
    return corvane.Sequential(corvane.Dense(144, 512), corvane.ReLU(), corvane.Dense(512, 256),
                              corvane.LeakyReLU(), corvane.Dense(256, 10))


@pytest.mark.parametrize("build", [conv_model, dense_model])
def test_fits_on_one_two_and_three_threads_end_in_the_same_weights(build):
    # The engine cuts work into blocks fixed by the shapes and sums blocks in order, so the
    # thread count changes no bit. Batches of 256 split every product and elementwise pass.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(768, 144)).astype(np.float32)
    y = rng.integers(0, 10, size=768)
    results = {}
    for threads in (1, 2, 3):
        corvane.set_seed(0)
        model = build()
        history = model.fit(X.reshape(-1, 1, 12, 12) if build is conv_model else X, y,
                            epochs=2, batch_size=256, verbose=0, seed=0, l2=1e-4,
                            n_threads=threads)
        results[threads] = (history["loss"], [p.data.copy() for p in model.parameters()])
    for threads in (2, 3):
        assert results[threads][0] == results[1][0]
        for got, want in zip(results[threads][1], results[1][1]):
            np.testing.assert_array_equal(got, want)


def test_seeded_fits_on_four_threads_match_the_same_fits_run_one_at_a_time():
    # Shuffling and dropout draw from each fit's own generator: what the other fits draw
    # meanwhile changes nothing. Small batches make many draws interleave.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(400, 16)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] > 0).astype(int)

    def train(seed):
        corvane.set_seed(seed)
        model = corvane.Sequential(corvane.Dense(16, 32), corvane.ReLU(), corvane.Dropout(0.3),
                                   corvane.Dense(32, 2))
        history = model.fit(X, y, epochs=6, batch_size=8, seed=seed, verbose=0, n_threads=1)
        return history["loss"], [p.data.copy() for p in model.parameters()]

    alone = {seed: train(seed) for seed in range(4)}
    for _ in range(3):
        together = {}
        threads = [threading.Thread(target=lambda s=seed: together.__setitem__(s, train(s)))
                   for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for seed, (losses, weights) in alone.items():
            assert together[seed][0] == losses
            for got, want in zip(together[seed][1], weights):
                np.testing.assert_array_equal(got, want)


def test_a_generator_gives_its_thread_the_draws_set_seed_would_and_stays_in_its_block():
    import crv_core
    from corvane import _native

    def initial_weights():
        return crv_core.DenseLayer(4, 8).get_weights()

    crv_core.set_seed(5)
    want = initial_weights()
    first, second = _native.Generator(5), _native.Generator(11)
    with first:
        # set_seed reseeds the shared generator, never the thread's own.
        crv_core.set_seed(1)
        np.testing.assert_array_equal(initial_weights(), want)
        with pytest.raises(RuntimeError, match="in use"):
            first.seed(3)
        with pytest.raises(RuntimeError, match="in use"):
            first.__enter__()
        second.__enter__()
        with pytest.raises(RuntimeError, match="still open"):
            first.__exit__(None, None, None)
        errors = []

        def leave_from_elsewhere():
            try:
                second.__exit__(None, None, None)
            except RuntimeError as error:
                errors.append(str(error))

        thread = threading.Thread(target=leave_from_elsewhere)
        thread.start()
        thread.join()
        assert errors and "thread that entered" in errors[0]
        second.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match="not entered"):
        first.__exit__(None, None, None)
    # Outside every block: the shared generator again, where set_seed(1) left it.
    crv_core.set_seed(1)
    expected = initial_weights()
    crv_core.set_seed(1)
    first.seed(5)
    with first:
        initial_weights()
    np.testing.assert_array_equal(initial_weights(), expected)
