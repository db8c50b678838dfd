"""Train a small convolutional network on scikit-learn's bundled handwritten digits.

The digits go in as images, an (N, 1, 8, 8) array. Two 3 x 3 convolutions with batch
normalisation, each followed by 2 x 2 max pooling, then Flatten, dropout and the classifier.
Every layer takes its input size from the first batch (Conv2d(16, 3) learns it reads 1-channel
8 x 8 images, Dense(10) that it reads 32 x 2 x 2 = 128 features).
"""

import argparse

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import corvane


def build_model() -> corvane.Sequential:
    return corvane.Sequential(
        corvane.Conv2d(16, 3, padding=1), corvane.BatchNorm2d(), corvane.ReLU(),  # 16 x 8 x 8
        corvane.MaxPool2d(2),                                                      # 16 x 4 x 4
        corvane.Conv2d(32, 3, padding=1), corvane.BatchNorm2d(), corvane.ReLU(),  # 32 x 4 x 4
        corvane.MaxPool2d(2),                                                      # 32 x 2 x 2
        corvane.Flatten(), corvane.Dropout(0.2), corvane.Dense(10))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--epochs", type=int, default=40)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    digits = load_digits()
    images = digits.images[:, None, :, :] / 16.0  # (N, channels, height, width)
    X_train, X_test, y_train, y_test = train_test_split(
        images, digits.target, test_size=0.2, random_state=0, stratify=digits.target)

    corvane.set_seed(args.seed)
    model = build_model()
    history = model.fit(X_train, y_train, epochs=args.epochs, batch_size=32,
                        validation_split=0.15, optimizer=corvane.Adam(0.001), l2=1e-4,
                        metrics=["accuracy"], early_stopping=corvane.EarlyStopping(patience=8),
                        seed=args.seed, verbose=2)
    model.summary()  # the sizes the first batch fixed

    accuracy = float(np.mean(model.predict_labels(X_test) == y_test))
    print(f"Trained {len(history.epoch)} epochs in {sum(history['seconds']):.2f} s; "
          f"held-out accuracy on {len(X_test)} digits: {accuracy:.2%}")


if __name__ == "__main__":
    main()
