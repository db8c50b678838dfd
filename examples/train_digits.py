"""Train a classifier on scikit-learn's bundled handwritten digits (8 x 8 images) with corvane.

Integer labels straight from the data set, a validation split, accuracy as a metric, early
stopping that keeps the best epoch's weights; then the accuracy on held-out digits, the
loss curves as a PNG, and the trained model saved to one file.
"""

import argparse
import os

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import corvane


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--epochs", type=int, default=60)
    parser.add_argument("--plot", default=os.path.join("build", "digits-loss.png"),
                        help="where to write the loss curves (PNG)")
    parser.add_argument("--model", default=os.path.join("build", "digits.crvz"),
                        help="where to save the trained model")
    parser.add_argument("--verbose", type=int, default=1, choices=(0, 1, 2))
    args = parser.parse_args()

    digits = load_digits()
    X_train, X_test, y_train, y_test = train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target)

    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(64, 128), corvane.ReLU(), corvane.Dense(128, 10))
    history = model.fit(X_train, y_train, epochs=args.epochs, batch_size=32,
                        validation_split=0.15, optimizer=corvane.Adam(0.002), l2=1e-4,
                        metrics=["accuracy"], early_stopping=corvane.EarlyStopping(patience=8),
                        seed=0, verbose=args.verbose)

    accuracy = float(np.mean(model.predict_labels(X_test) == y_test))
    seconds = sum(history["seconds"])
    print(f"Trained {len(history.epoch)} epochs in {seconds:.2f} s (best: epoch "
          f"{(history.best_epoch or 0) + 1}); held-out accuracy on {len(X_test)} digits: "
          f"{accuracy:.2%}")

    for path in (args.plot, args.model):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    try:
        history.plot(path=args.plot, title="digits: loss per epoch")
        print(f"Loss curves written to {args.plot}")
    except ModuleNotFoundError as error:
        print(f"No loss curves: {error}")
    model.save(args.model)
    print(f"Model saved to {args.model} (corvane.load reads it back)")


if __name__ == "__main__":
    main()
