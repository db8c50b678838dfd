"""Background load for the benchmarks: processes that each spin one core, or a second training
of ours, started before the measurements and stopped after them, so every peer (or every
configuration of compare.py) meets the same load."""

import os
import subprocess
import sys
import time

SPINNER = "while True:\n    pass\n"
# Another training of ours: corvane's fit on two engine threads, epoch after epoch, with
# products large enough to split.
SECOND_TRAINING = """
import numpy as np, corvane
rng = np.random.default_rng(1)
X = rng.random((4096, 784), dtype=np.float32)
y = rng.integers(0, 10, 4096)
corvane.set_seed(1)
model = corvane.Sequential(corvane.Dense(784, 256), corvane.ReLU(), corvane.Dense(256, 256),
                           corvane.ReLU(), corvane.Dense(256, 10))
while True:
    model.fit(X, y, epochs=1, batch_size=128, verbose=0)
"""


class BackgroundLoad:
    """`spinners` processes that each spin one core, or one second training of ours; started on
    entry, stopped on exit."""

    def __init__(self, spinners, second_training):
        self.codes = [SPINNER] * spinners + ([SECOND_TRAINING] if second_training else [])
        self.procs = []

    def describe(self):
        spinners = self.codes.count(SPINNER)
        parts = [f"{spinners} spinning process{'es' if spinners != 1 else ''}"]
        if SECOND_TRAINING in self.codes:
            parts = ["a second training (corvane fit, 784-256-256-10, batch 128, 2 engine threads)"]
        return "load: " + ", ".join(parts)

    def __enter__(self):
        env = dict(os.environ, OMP_NUM_THREADS="2")
        for code in self.codes:
            self.procs.append(subprocess.Popen([sys.executable, "-c", code], env=env,
                                               stdout=subprocess.DEVNULL))
        if SECOND_TRAINING in self.codes:
            time.sleep(3)  # past its import and first epoch
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()
