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


# --- a burst of Ctrl-C during the restore of the best weights ---------------------------------
def interrupt_bursts(trials, width, depth, seed, signals=200):
    """Runs in a child: `trials` early-stopping fits of a deep model, each hit by a burst of
    SIGINTs soon after its first epoch; returns how many trials ended with all of the best
    epoch's weights back, with none of them (no restore had begun), half restored, and with
    the model left unable to fit again ("stuck")."""
    import random
    import threading

    import numpy as np

    import corvane

    rng = np.random.default_rng(seed)
    pick = random.Random(seed)
    X = rng.normal(size=(64, width)).astype(np.float32)
    y = rng.normal(size=(64, width)).astype(np.float32)
    corvane.set_seed(seed)
    layers = [corvane.Dense(width, width) for _ in range(depth)]
    model = corvane.Sequential(*layers)
    counts = {"whole": 0, "none": 0, "half": 0, "stuck": 0}
    for _ in range(trials):
        kept, first_epoch = {}, threading.Event()

        def record(epoch, logs):
            kept[epoch] = [t.data.copy() for t in model.named_parameters().values()]
            first_epoch.set()

        def burst():
            first_epoch.wait(30)
            time.sleep(pick.uniform(0.0, 0.03))
            # Longer than a batch (signals between two checks of the engine merge into one),
            # dense enough to land inside a restore of a millisecond.
            for _ in range(signals):
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.0003)

        sender = threading.Thread(target=burst)
        sender.start()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            model.fit(X, y, epochs=10_000, batch_size=8, validation_data=(X[:16], y[:16]),
                      early_stopping=corvane.EarlyStopping(patience=10_000),
                      callbacks=[record], optimizer=corvane.SGD(1e-4), verbose=0)
        except KeyboardInterrupt:
            pass
        except RuntimeError:  # "already being fitted": an earlier trial left it marked
            counts["stuck"] += 1
            model = corvane.Sequential(*[corvane.Dense(width, width) for _ in range(depth)])
            first_epoch.set()  # the burst lands below
        while True:  # the rest of the burst lands here
            try:
                sender.join()
                time.sleep(0.02)
                break
            except KeyboardInterrupt:
                pass
        signal.signal(signal.SIGINT, lambda number, frame: None)
        best = getattr(model, "history_", None) and model.history_.best_epoch
        if best not in kept:  # stopped before that epoch's callback recorded it
            counts["none"] += 1
            continue
        now = [t.data for t in model.named_parameters().values()]
        same = [np.array_equal(a, b) for a, b in zip(now, kept[best])]
        counts["whole" if all(same) else "none" if not any(same) else "half"] += 1
    return counts


def test_a_burst_of_ctrl_c_never_leaves_the_best_weights_half_restored():
    from harness import isolated
    counts = isolated(interrupt_bursts, 12, 256, 30, 0,
                      cwd=os.path.dirname(os.path.abspath(__file__))).value()
    assert counts["half"] == 0 and counts["stuck"] == 0, counts
    assert counts["whole"] >= 6, counts  # the bursts did land during restores
