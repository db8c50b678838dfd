"""Train a small convolutional network on scikit-learn's bundled handwritten digits.

Each digit is one 1 x 8 x 8 image, flattened into a row of 64 values: the convolution layers
carry the image geometry themselves, so they sit between the other layers without reshaping.
Two 3 x 3 convolutions (the second with stride 2), batch normalisation and dropout in front of
the classifier; Adam, softmax cross-entropy and an L2 penalty; traced once and trained natively
by fast_fit with a validation split, then evaluated on the held-out test split.
"""

import argparse
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import crv_core as crv


class DigitsConvNet(crv.Module):
    def __init__(self, classes=10):
        super().__init__()
        # 1 x 8 x 8 -> 8 x 8 x 8 (padding keeps the size) -> 16 x 4 x 4 (stride 2).
        self.conv1 = self.register_module("conv1", crv.Conv2dLayer(1, 8, 8, 8, 3, 1, 1))
        self.act1 = self.register_module("act1", crv.ReLULayer())
        self.conv2 = self.register_module("conv2", crv.Conv2dLayer(8, 16, 8, 8, 3, 2, 1))
        self.act2 = self.register_module("act2", crv.ReLULayer())
        self.fc1 = self.register_module("fc1", crv.DenseLayer(16 * 4 * 4, 64))
        self.bn = self.register_module("bn", crv.BatchNorm1dLayer(64))
        self.act3 = self.register_module("act3", crv.ReLULayer())
        self.drop = self.register_module("drop", crv.DropoutLayer(0.2))
        self.fc2 = self.register_module("fc2", crv.DenseLayer(64, classes))

    def forward(self, x):
        x = self.act1(self.conv1(x))
        x = self.act2(self.conv2(x))
        x = self.drop(self.act3(self.bn(self.fc1(x))))
        return self.fc2(x)


def one_hot(labels, classes):
    out = np.zeros((labels.size, classes), dtype=np.float32)
    out[np.arange(labels.size), labels] = 1.0
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # rows of 64 pixels, row-major 8 x 8
    y = digits.target
    x_train, x_test, y_train, y_test = train_test_split(
        x, y, test_size=0.2, random_state=0, stratify=y)
    x_train, x_val, y_train, y_val = train_test_split(
        x_train, y_train, test_size=0.15, random_state=0, stratify=y_train)

    crv.set_seed(args.seed)
    model = DigitsConvNet()
    # drop_last: batch normalisation would otherwise see the 5-row tail of every epoch.
    train_loader = crv.DataLoader(x_train, one_hot(y_train, 10), batch_size=32, shuffle=True,
                                  drop_last=True)
    val_loader = crv.DataLoader(x_val, one_hot(y_val, 10), batch_size=256, shuffle=False)
    graph = crv.JITGraph(model, crv.Adam(0.001), crv.SoftmaxCrossEntropyLoss(),
                         crv.L2Regularizer(1e-4))

    start = time.perf_counter()
    graph.trace_batch(train_loader)
    graph.fast_fit(train_loader, val_loader, epochs=args.epochs, n_iter_no_change=8)
    seconds = time.perf_counter() - start

    predictions = model.predict(x_test).argmax(axis=1)
    accuracy = float((predictions == y_test).mean())
    print(f"Trained on {len(x_train)} digits in {seconds:.2f} s; "
          f"test accuracy on {len(x_test)} held-out digits: {accuracy:.2%}")


if __name__ == "__main__":
    main()
