"""Soak run: one long fast_fit of a dense model with dropout and batch normalisation, watching
the process's resident memory (VmRSS in /proc/self/status).

The training loop replays recorded ops without allocating, so after the first epoch the
resident set should stay flat however many batches run. This trains for at least 100,000
batches in one fast_fit call (validation included every epoch), samples VmRSS from a second
thread while the call runs (it releases the interpreter lock), and prints the figures.

    python3 bench/soak.py [--batches 100000] [--batch-size 32] [--rows 8192] [--tolerance-mib 4]

Exit status 1 when the resident set grew by more than the tolerance between the start of the
long call and its end.
"""

import argparse
import threading
import time

import numpy as np

import crv_core as crv


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def mib(kib):
    return kib / 1024.0


class Net(crv.Module):
    def __init__(self, features, hidden, classes):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(features, hidden))
        self.bn = self.register_module("bn", crv.BatchNorm1dLayer(hidden))
        self.act = self.register_module("act", crv.ReLULayer())
        self.drop = self.register_module("drop", crv.DropoutLayer(0.2))
        self.fc2 = self.register_module("fc2", crv.DenseLayer(hidden, classes))

    def forward(self, x):
        return self.fc2(self.drop(self.act(self.bn(self.fc1(x)))))


def make_data(rng, centres, rows):
    classes, features = centres.shape
    labels = rng.integers(0, classes, size=rows)
    x = centres[labels] + rng.normal(scale=0.8, size=(rows, features)).astype(np.float32)
    y = np.eye(classes, dtype=np.float32)[labels]
    return x.astype(np.float32), y


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=100_000,
                        help="training batches in the long fast_fit call (at least)")
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--rows", type=int, default=8192, help="training rows per epoch")
    parser.add_argument("--features", type=int, default=32)
    parser.add_argument("--hidden", type=int, default=64)
    parser.add_argument("--classes", type=int, default=10)
    parser.add_argument("--sample-seconds", type=float, default=0.5)
    parser.add_argument("--tolerance-mib", type=float, default=4.0,
                        help="growth of VmRSS over the long call still counted as noise")
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    crv.set_seed(7)
    centres = rng.normal(size=(args.classes, args.features)).astype(np.float32)
    x_train, y_train = make_data(rng, centres, args.rows)
    x_val, y_val = make_data(rng, centres, max(args.rows // 8, args.batch_size))
    train = crv.DataLoader(x_train, y_train, args.batch_size, shuffle=True)
    val = crv.DataLoader(x_val, y_val, 256, shuffle=False)
    model = Net(args.features, args.hidden, args.classes)
    optimizer = crv.Adam(0.001)
    graph = crv.JITGraph(model, optimizer, crv.SoftmaxCrossEntropyLoss(), crv.L2Regularizer())
    graph.set_scheduler(crv.StepLR(optimizer, 50, 0.9))

    batches_per_epoch = -(-args.rows // args.batch_size)
    epochs = -(-args.batches // batches_per_epoch)
    total_batches = epochs * batches_per_epoch

    rss_before_trace = status_kib("VmRSS")
    graph.trace_batch(train)
    # One short warm-up call: the first replays size every op's scratch storage.
    graph.fast_fit(train, val, epochs=2, n_iter_no_change=10**9, verbose=False)
    rss_start = status_kib("VmRSS")

    samples = []
    done = threading.Event()

    def sample():
        while not done.wait(args.sample_seconds):
            samples.append(status_kib("VmRSS"))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.perf_counter()
    graph.fast_fit(train, val, epochs=epochs, n_iter_no_change=2**31 - 1, verbose=False)
    elapsed = time.perf_counter() - started
    done.set()
    sampler.join()
    rss_end = status_kib("VmRSS")
    hwm = status_kib("VmHWM")

    growth = mib(rss_end - rss_start)
    print(f"soak: {total_batches} training batches in one fast_fit call "
          f"({epochs} epochs of {batches_per_epoch}, batch size {args.batch_size}, "
          f"validation every epoch), {elapsed:.1f} s, "
          f"{total_batches / elapsed:,.0f} batches/s")
    print(f"soak: model {args.features}-{args.hidden}-{args.classes} "
          f"(dense, batch norm, ReLU, dropout 0.2, dense), Adam, softmax cross-entropy, L2, StepLR")
    print(f"soak: VmRSS before trace {mib(rss_before_trace):.1f} MiB, "
          f"at start {mib(rss_start):.1f} MiB, at end {mib(rss_end):.1f} MiB, "
          f"growth {growth:+.2f} MiB; VmHWM {mib(hwm):.1f} MiB")
    if samples:
        print(f"soak: {len(samples)} samples during the call: min {mib(min(samples)):.1f} MiB, "
              f"max {mib(max(samples)):.1f} MiB, last {mib(samples[-1]):.1f} MiB")
    val.reset()
    print(f"soak: final validation loss {graph.evaluate(val):.4f}")
    if growth > args.tolerance_mib:
        print(f"soak: FAIL, resident memory grew by {growth:.2f} MiB "
              f"(tolerance {args.tolerance_mib} MiB)")
        return 1
    print(f"soak: ok, growth within {args.tolerance_mib} MiB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
