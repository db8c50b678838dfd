"""The two vocabulary examples, trained by corvane and by the same architecture in PyTorch.

Models: the residual MLP of examples/residual_mlp.py (LayerNorm, Dense, exact GELU, residual sums)
and the small CNN of examples/train_digits_conv.py (Conv2d, BatchNorm2d, ReLU, MaxPool2d,
Flatten, Dropout, Dense). Data, split and hyperparameters are the examples': scikit-learn's
bundled digits, train_test_split(test_size=0.2, random_state=0, stratified), the last 15% of
the training part held out for validation (fit's validation_split=0.15, split="last"), batch 32,
Adam (PyTorch's constants), L2 1e-4 on every parameter added to the gradient (PyTorch's Adam
weight_decay). Fixed epochs (the examples' defaults), no early stopping.

Before training, one seed's initial corvane weights are copied into the torch model and the
evaluation forward of the first batch must agree to 1e-5. Then each framework trains from its
own initialisation of each seed (``--same-start``: torch from corvane's copied weights).
Seeds run interleaved, corvane then torch, on `--threads` threads each (default 1).

    python3 bench/vocabulary_models.py [--seeds 3] [--threads 1] [--same-start]
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import corvane

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from residual_mlp import ResidualMLP  # noqa: E402
from train_digits_conv import build_model as build_conv  # noqa: E402

BATCH = 32
L2 = 1e-4
VALIDATION_SPLIT = 0.15
TOLERANCE = 1e-5


# ----------------------------------------------------------------------------------------------
# The same architectures in torch.nn. Module names follow corvane's parameter names, so that
# a state-dict key and a corvane name are the same string.

class TorchResidualBlock(nn.Module):
    def __init__(self, width: int, expansion: int = 2) -> None:
        super().__init__()
        self.body = nn.Sequential(nn.LayerNorm(width, eps=1e-5), nn.Linear(width, width * expansion),
                                  nn.GELU(approximate="none"), nn.Linear(width * expansion, width))

    def forward(self, x):
        return x + self.body(x)


class TorchResidualMLP(nn.Module):
    def __init__(self, inputs: int = 64, width: int = 64, depth: int = 2, classes: int = 10) -> None:
        super().__init__()
        self.stem = nn.Linear(inputs, width)
        self.blocks = nn.Sequential(*[TorchResidualBlock(width) for _ in range(depth)])
        self.head = nn.Sequential(nn.LayerNorm(width, eps=1e-5), nn.Linear(width, classes))

    def forward(self, x):
        return self.head(self.blocks(self.stem(x)))


def torch_conv() -> nn.Sequential:
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16, eps=1e-5, momentum=0.1), nn.ReLU(),
        nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32, eps=1e-5, momentum=0.1), nn.ReLU(),
        nn.MaxPool2d(2),
        nn.Flatten(), nn.Dropout(0.2), nn.Linear(32 * 2 * 2, 10))


# name, corvane builder, torch builder, images?, learning rate, epochs (the examples' defaults)
MODELS = [
    ("residual MLP", ResidualMLP, TorchResidualMLP, False, 0.002, 30),
    ("small CNN", build_conv, torch_conv, True, 0.001, 40),
]


def copy_to_torch(model: corvane.Module, net: nn.Module) -> None:
    """Gives `net` the values of every corvane tensor (parameters and running statistics).
    Dense weights are (in, out) in corvane and (out, in) in torch; convolution weights
    (out, in * k * k) and (out, in, k, k); biases and per-feature vectors (1, n) and (n,)."""
    linear = {name + ".weight" for name, m in net.named_modules() if isinstance(m, nn.Linear)}
    state = net.state_dict()
    named = model.named_parameters()
    expected = {k for k in state if not k.endswith("num_batches_tracked")}
    if set(named) != expected:
        raise RuntimeError(f"corvane and torch tensors differ: {sorted(set(named) ^ expected)}")
    with torch.no_grad():
        for name, tensor in named.items():
            value = np.asarray(tensor.data)
            value = value.T if name in linear else value.reshape(state[name].shape)
            state[name].copy_(torch.from_numpy(np.ascontiguousarray(value)))


# ----------------------------------------------------------------------------------------------

def data(images: bool):
    digits = load_digits()
    X = digits.images[:, None, :, :] / 16.0 if images else digits.data / 16.0
    X_train, X_test, y_train, y_test = train_test_split(
        X, digits.target, test_size=0.2, random_state=0, stratify=digits.target)
    return X_train, X_test, y_train, y_test


def sized(build, X_train, seed: int) -> corvane.Module:
    """A corvane model of `seed`, its widths fixed by one row (predict draws no random numbers,
    so the weights are those fit would draw when sizing the model on its first batch)."""
    corvane.set_seed(seed)
    model = build()
    model.predict(X_train[:1])
    return model


def check_forward(entry, X_train, seed: int) -> float:
    """The largest absolute difference between corvane's and torch's evaluation forward of the
    first batch on corvane's initial weights of `seed`."""
    _, build, build_torch, _, _, _ = entry
    return forward_difference(sized(build, X_train, seed), build_torch(), X_train[:BATCH])


def forward_difference(model: corvane.Module, net: nn.Module, X) -> float:
    """The largest absolute difference between the evaluation forwards of `model` and of `net`
    given `model`'s tensors."""
    copy_to_torch(model, net)
    net.eval()
    with torch.no_grad():
        theirs = net(torch.from_numpy(X.astype(np.float32))).numpy()
    return float(np.max(np.abs(model.predict(X) - theirs)))


class CpuClock(corvane.Callback):
    """The process's CPU time of each epoch, from one epoch's end to the next (the machine is
    shared: wall time includes the waits other processes impose, CPU time does not)."""

    def __init__(self) -> None:
        self.seconds: list[float] = []

    def on_train_begin(self, history) -> None:
        self.last = time.process_time()

    def on_epoch_end(self, epoch, logs) -> None:
        now = time.process_time()
        self.seconds.append(now - self.last)
        self.last = now


def train_corvane(entry, X_train, y_train, X_test, y_test, seed: int):
    _, build, _, _, lr, epochs = entry
    model = sized(build, X_train, seed)
    clock = CpuClock()
    history = model.fit(X_train, y_train, epochs=epochs, batch_size=BATCH,
                        validation_split=VALIDATION_SPLIT, optimizer=corvane.Adam(lr), l2=L2,
                        seed=seed, callbacks=[clock], verbose=0)
    accuracy = float(np.mean(model.predict_labels(X_test) == y_test))
    return accuracy, list(history["seconds"]), clock.seconds, history.params["samples"], model


def train_torch(entry, X_train, y_train, X_test, y_test, seed: int, start: corvane.Module | None):
    """The loop corvane's fit runs: per epoch a reshuffle, every batch (the last partial one
    included), then the validation loss in evaluation mode; the epoch's time covers both."""
    _, _, build_torch, _, lr, epochs = entry
    torch.manual_seed(seed)
    net = build_torch()
    if start is not None:
        copy_to_torch(start, net)
    rows = int(len(X_train) * (1.0 - VALIDATION_SPLIT))  # fit's split="last"
    x = torch.from_numpy(X_train[:rows].astype(np.float32))
    y = torch.from_numpy(y_train[:rows].astype(np.int64))
    x_val = torch.from_numpy(X_train[rows:].astype(np.float32))
    y_val = torch.from_numpy(y_train[rows:].astype(np.int64))
    # weight_decay adds l2 * w to every parameter's gradient before the step, as fit's l2 does
    # (its penalty is l2 / 2 * |w|^2 over every trainable tensor); fused: torch's fastest Adam.
    optimizer = torch.optim.Adam(net.parameters(), lr=lr, weight_decay=L2, fused=True)
    generator = torch.Generator().manual_seed(seed)
    seconds, cpu = [], []
    for _ in range(epochs):
        began, began_cpu = time.perf_counter(), time.process_time()
        net.train()
        order = torch.randperm(rows, generator=generator)
        for i in range(0, rows, BATCH):
            index = order[i:i + BATCH]
            optimizer.zero_grad(set_to_none=True)
            loss = F.cross_entropy(net(x[index]), y[index])
            loss.backward()
            optimizer.step()
        net.eval()
        with torch.no_grad():
            F.cross_entropy(net(x_val), y_val).item()
        seconds.append(time.perf_counter() - began)
        cpu.append(time.process_time() - began_cpu)
    with torch.no_grad():
        predicted = net(torch.from_numpy(X_test.astype(np.float32))).argmax(dim=1).numpy()
    return float(np.mean(predicted == y_test)), seconds, cpu, rows


def spread(values) -> str:
    return f"{statistics.mean(values):.2%} ± {statistics.stdev(values) * 100:.2f}" \
        if len(values) > 1 else f"{values[0]:.2%}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--same-start", action="store_true",
                        help="train torch from corvane's initial weights of each seed")
    args = parser.parse_args()
    corvane.set_num_threads(args.threads)
    torch.set_num_threads(args.threads)
    print(f"threads: corvane {corvane.get_num_threads()}, torch {torch.get_num_threads()}; "
          f"torch {torch.__version__}; engine {corvane.engine_info()['instruction_set']}; "
          f"start: {'corvane weights copied' if args.same_start else 'each its own init'}; "
          f"nproc {os.cpu_count()}, load average at start {os.getloadavg()[0]:.2f}")

    rows = []
    for entry in MODELS:
        name, _, _, images, lr, epochs = entry
        X_train, X_test, y_train, y_test = data(images)
        difference = check_forward(entry, X_train, seed=0)
        print(f"{name}: first-batch forward on copied weights (seed 0), max |diff| "
              f"{difference:.2e} ({'ok' if difference <= TOLERANCE else 'MISMATCH'} at "
              f"{TOLERANCE:g})")
        if difference > TOLERANCE:
            raise SystemExit(f"{name}: the torch model does not compute corvane's function")
        ours, theirs, ours_t, theirs_t, ours_c, theirs_c = [], [], [], [], [], []
        for seed in range(args.seeds):
            accuracy, seconds, cpu, samples, model = train_corvane(entry, X_train, y_train, X_test,
                                                              y_test, seed)
            ours.append(accuracy)
            ours_t += seconds
            ours_c += cpu
            if seed == 0:
                trained = forward_difference(model, entry[2](), X_test)
                print(f"  seed 0, corvane's trained weights (running statistics included) in "
                      f"torch: max |diff| of the held-out logits {trained:.2e}")
            t_accuracy, t_seconds, t_cpu, t_samples = train_torch(
                entry, X_train, y_train, X_test, y_test, seed,
                sized(entry[1], X_train, seed) if args.same_start else None)
            theirs.append(t_accuracy)
            theirs_t += t_seconds
            theirs_c += t_cpu
            if samples != t_samples:
                raise SystemExit(f"training rows differ: corvane {samples}, torch {t_samples}")
            print(f"  seed {seed}: corvane {accuracy:.2%} ({statistics.median(seconds) * 1e3:.1f} "
                  f"ms/epoch, CPU {statistics.median(cpu) * 1e3:.1f}), torch {t_accuracy:.2%} "
                  f"({statistics.median(t_seconds) * 1e3:.1f} ms/epoch, CPU "
                  f"{statistics.median(t_cpu) * 1e3:.1f})", flush=True)
        gap = (statistics.mean(ours) - statistics.mean(theirs)) * 100
        ours_m, theirs_m = statistics.median(ours_t), statistics.median(theirs_t)
        ours_cm, theirs_cm = statistics.median(ours_c), statistics.median(theirs_c)
        rows.append(f"| {name} | {epochs} | {lr:g} | {samples} | {spread(ours)} | {spread(theirs)} "
                    f"| {gap:+.2f} | {'yes' if abs(gap) <= 1.0 else 'no'} | {ours_m * 1e3:.1f} ms "
                    f"| {theirs_m * 1e3:.1f} ms | {ours_m / theirs_m:.2f} | {ours_cm * 1e3:.1f} ms "
                    f"| {theirs_cm * 1e3:.1f} ms | {ours_cm / theirs_cm:.2f} | {difference:.1e} |")

    print()
    print(f"load average at the end {os.getloadavg()[0]:.2f} (1 min), {os.getloadavg()[1]:.2f} "
          f"(5 min)")
    print(f"{args.seeds} seeds, {args.threads} thread(s) each; accuracy on the 360 held-out "
          f"digits, mean ± standard deviation in points")
    print()
    print("| model | epochs | Adam lr | training rows | corvane accuracy | torch accuracy "
          "| difference (points) | within 1 point | corvane ms/epoch | torch ms/epoch "
          "| ours/torch | corvane CPU ms/epoch | torch CPU ms/epoch | ours/torch (CPU) "
          "| forward check |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
