"""A custom corvane Module: layers assigned as attributes register themselves, and forward
chains them in Python (it runs once when training starts; the engine replays it natively).
Its weights are saved and loaded by name."""

import os
import tempfile

import numpy as np
from sklearn.datasets import load_digits

import corvane
import crv_core


class DigitsNet(corvane.Module):
    def __init__(self, hidden: int = 96, dropout: float = 0.25) -> None:
        super().__init__()
        self.features = corvane.Sequential(corvane.Dense(64, hidden), corvane.BatchNorm1d(hidden),
                                           corvane.ReLU())
        self.dropout = corvane.Dropout(dropout)
        self.head = corvane.Dense(hidden, 10)

    def forward(self, x: crv_core.Tensor) -> crv_core.Tensor:
        return self.head(self.dropout(self.features(x)))


def main() -> None:
    digits = load_digits()
    X, y = digits.data / 16.0, digits.target
    corvane.set_seed(0)
    model = DigitsNet()
    print(model)
    model.fit(X[:1500], y[:1500], epochs=30, validation_split=0.2, metrics=["accuracy"],
              early_stopping=corvane.EarlyStopping(patience=5), seed=0, verbose=0)
    print("held-out accuracy:", float(np.mean(model.predict_labels(X[1500:]) == y[1500:])))

    path = os.path.join(tempfile.mkdtemp(), "digits-net.weights.crv")
    model.save_weights(path)
    twin = DigitsNet()
    twin.load_weights(path)  # strict: every name and shape must match
    assert np.array_equal(twin.predict(X[1500:]), model.predict(X[1500:]))
    print("weights saved and loaded:", sorted(twin.named_parameters())[:3], "...")


if __name__ == "__main__":
    main()
