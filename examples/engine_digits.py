"""The digits classifier written against the engine itself, crv_core (corvane does all of this
for you: see train_digits.py).

A Python Module of dense and ReLU layers, Adam, softmax cross-entropy and an L2 penalty, traced
once and trained natively by fast_fit with a validation loader; then a prediction on the held-out
test split and a checkpoint. The engine takes one-hot float32 targets and prints its progress
lines on the C-level standard output.
"""

import argparse
import os
import time

import numpy as np
from numpy.typing import NDArray
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import crv_core as crv


class DigitsNet(crv.Module):
    def __init__(self, inputs: int, hidden: int, classes: int) -> None:
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(inputs, hidden))
        self.act = self.register_module("act", crv.ReLULayer())
        self.fc2 = self.register_module("fc2", crv.DenseLayer(hidden, classes))

    def forward(self, x: crv.Tensor) -> crv.Tensor:
        return self.fc2(self.act(self.fc1(x)))


def one_hot(labels: NDArray[np.int64], classes: int) -> NDArray[np.float32]:
    out = np.zeros((labels.size, classes), dtype=np.float32)
    out[np.arange(labels.size), labels] = 1.0
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--checkpoint", default=os.path.join("build", "digits"))
    args = parser.parse_args()

    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target
    x_train, x_test, y_train, y_test = train_test_split(
        x, y, test_size=0.2, random_state=0, stratify=y)
    x_train, x_val, y_train, y_val = train_test_split(
        x_train, y_train, test_size=0.15, random_state=0, stratify=y_train)

    crv.set_seed(0)
    model = DigitsNet(64, 128, 10)
    train_loader = crv.DataLoader(x_train, one_hot(y_train, 10), batch_size=32, shuffle=True)
    val_loader = crv.DataLoader(x_val, one_hot(y_val, 10), batch_size=256, shuffle=False)
    graph = crv.JITGraph(model, crv.Adam(0.002), crv.SoftmaxCrossEntropyLoss(),
                         crv.L2Regularizer(1e-4))

    start = time.perf_counter()
    graph.trace_batch(train_loader)
    graph.fast_fit(train_loader, val_loader, epochs=args.epochs, n_iter_no_change=8)
    seconds = time.perf_counter() - start

    logits = model.predict(x_test)  # raw outputs (logits), not probabilities
    accuracy = float((logits.argmax(axis=1) == y_test).mean())
    print(f"Trained on {len(x_train)} digits in {seconds:.2f} s; "
          f"test accuracy on {len(x_test)} held-out digits: {accuracy:.2%}")

    os.makedirs(os.path.dirname(args.checkpoint) or ".", exist_ok=True)
    graph.save_checkpoint(args.checkpoint)
    print(f"Checkpoint written to {args.checkpoint}.weights.crv and {args.checkpoint}.opt.crv")


if __name__ == "__main__":
    main()
