"""Ctrl-C during fit, in a subprocess: training stops within a batch or two with
KeyboardInterrupt, the best epoch's weights are back, and the model predicts and trains again."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Epochs of a few seconds (30,000 samples through a 256-512-512-10 network; one batch takes
# milliseconds) tell a stop within a batch or two apart from one that waits for the epoch's end.
# The sanitizer build runs about ten times slower: there the test keeps to what happens after
# the interrupt.
UNDER_SANITIZER = bool(os.environ.get("CRV_UNDER_SANITIZER"))
SAMPLES = 3_000 if UNDER_SANITIZER else 30_000

CHILD = textwrap.dedent(f"""
    import json, signal, time
    import numpy as np
    import corvane

    # A shell may start the test run with SIGINT ignored (background jobs); Python then installs
    # no KeyboardInterrupt handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    rng = np.random.default_rng(0)

    def data(n):
        X = rng.random((n, 256), dtype=np.float32)
        return X, (X[:, :4].sum(axis=1) * 2.5).astype(int) % 10

    def model():
        corvane.set_seed(0)
        return corvane.Sequential(corvane.Dense(256, 512), corvane.ReLU(), corvane.Dense(512, 512),
                                  corvane.ReLU(), corvane.Dense(512, 10))

    X, y = data({SAMPLES})
    X_val, y_val = data(500)
    net = model()

    class Announce(corvane.Callback):
        def on_epoch_end(self, epoch, logs):
            print(json.dumps({{"epoch": epoch, "seconds": logs["seconds"]}}), flush=True)

    try:
        net.fit(X, y, epochs=100, batch_size=64, validation_data=(X_val, y_val),
                early_stopping=corvane.EarlyStopping(patience=100), callbacks=[Announce()],
                seed=0, verbose=0)
        print(json.dumps({{"finished": True}}), flush=True)
    except KeyboardInterrupt:
        caught = time.time()
        history = net.history_
        result = {{
            "caught": caught, "samples": len(X), "epochs_recorded": len(history.epoch),
            "best_epoch": history.best_epoch,
            "best_val_loss": history["val_loss"][history.best_epoch],
            "val_loss_now": net.evaluate(X_val, y_val)["loss"],
            "predictions_finite": bool(np.isfinite(net.predict(X_val)).all()),
            "loss_after": net.fit(X[:512], y[:512], epochs=1, verbose=0, seed=1)["loss"][0],
        }}
        print(json.dumps(result), flush=True)
""")


@pytest.fixture(scope="module")
def interrupted_run():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, OMP_NUM_THREADS="2"))
    try:
        first = child.stdout.readline()
        assert first.startswith('{"epoch": 0'), first + child.stderr.read()
        time.sleep(0.3)  # inside the second epoch
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return sent, dict(json.loads(out.strip().splitlines()[-1]), first_epoch=json.loads(first))


def test_ctrl_c_leaves_the_best_weights_and_a_usable_model(interrupted_run):
    _, result = interrupted_run
    assert "caught" in result, result
    assert result["best_epoch"] == 0 and result["epochs_recorded"] in (1, 2)
    # The weights of the best epoch are back: its validation loss, evaluated again.
    assert result["val_loss_now"] == pytest.approx(result["best_val_loss"], rel=1e-4)
    assert result["predictions_finite"] and result["loss_after"] == result["loss_after"]


@pytest.mark.skipif(UNDER_SANITIZER, reason="timing of the sanitizer build is not the point")
def test_ctrl_c_stops_fit_within_a_batch_or_two(interrupted_run):
    sent, result = interrupted_run
    assert result["caught"] - sent < 1.0, (
        f"KeyboardInterrupt came {result['caught'] - sent:.2f} s after SIGINT; an epoch took "
        f"{result['first_epoch']['seconds']:.2f} s")
