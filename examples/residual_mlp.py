"""A residual network on scikit-learn's bundled handwritten digits: a custom Module whose
forward adds each block's output to its input (``self.add(x, block(x))``).

Each block is layer normalisation, a dense layer, GELU and a second dense layer; the widths are
taken from the first batch.
"""

import argparse

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import corvane
import crv_core


class ResidualBlock(corvane.Module):
    """x + dense(gelu(dense(norm(x)))), the inner layer `expansion` times wider."""

    def __init__(self, width: int, expansion: int = 2) -> None:
        super().__init__()
        self.body = corvane.Sequential(corvane.LayerNorm(), corvane.Dense(width * expansion),
                                       corvane.GELU(), corvane.Dense(width))
        self.add = corvane.Add()

    def forward(self, x: crv_core.Tensor) -> crv_core.Tensor:
        return self.add(x, self.body(x))


class ResidualMLP(corvane.Module):
    """Dense stem, `depth` residual blocks, normalisation and the classifier."""

    def __init__(self, width: int = 64, depth: int = 2, classes: int = 10) -> None:
        super().__init__()
        self.stem = corvane.Dense(width)
        self.blocks = corvane.Sequential(*[ResidualBlock(width) for _ in range(depth)])
        self.head = corvane.Sequential(corvane.LayerNorm(), corvane.Dense(classes))

    def forward(self, x: crv_core.Tensor) -> crv_core.Tensor:
        return self.head(self.blocks(self.stem(x)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    digits = load_digits()
    X_train, X_test, y_train, y_test = train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target)

    corvane.set_seed(args.seed)
    model = ResidualMLP()
    history = model.fit(X_train, y_train, epochs=args.epochs, batch_size=32,
                        validation_split=0.15, optimizer=corvane.Adam(0.002), l2=1e-4,
                        metrics=["accuracy"], early_stopping=corvane.EarlyStopping(patience=8),
                        seed=args.seed, verbose=2)
    model.summary()
    accuracy = float(np.mean(model.predict_labels(X_test) == y_test))
    print(f"Trained {len(history.epoch)} epochs in {sum(history['seconds']):.2f} s; "
          f"held-out accuracy on {len(X_test)} digits: {accuracy:.2%}")


if __name__ == "__main__":
    main()
