"""Train a small convolutional network on scikit-learn's bundled handwritten digits.

The digits go in as images, an (N, 1, 8, 8) array: corvane flattens each image into the row
layout the engine's convolution reads (channel by channel, row by row), and a convolution's
output is already flat, so a dense layer follows it directly. Two 3 x 3 convolutions (the
second with stride 2), batch normalisation and dropout in front of the classifier.
"""

import argparse

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import corvane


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
    conv1 = corvane.Conv2d(1, 8, 3, input_size=(8, 8), padding=1)             # 8 x 8 x 8
    conv2 = corvane.Conv2d(8, 16, 3, input_size=conv1.output_shape[1:], stride=2,
                           padding=1)                                          # 16 x 4 x 4
    model = corvane.Sequential(conv1, corvane.ReLU(), conv2, corvane.ReLU(),
                               corvane.Dense(conv2.out_features, 64), corvane.BatchNorm1d(64),
                               corvane.ReLU(), corvane.Dropout(0.2), corvane.Dense(64, 10))
    model.summary()
    history = model.fit(X_train, y_train, epochs=args.epochs, batch_size=32,
                        validation_split=0.15, optimizer=corvane.Adam(0.001), l2=1e-4,
                        metrics=["accuracy"], early_stopping=corvane.EarlyStopping(patience=8),
                        seed=args.seed, verbose=2)

    accuracy = float(np.mean(model.predict_labels(X_test) == y_test))
    print(f"Trained {len(history.epoch)} epochs in {sum(history['seconds']):.2f} s; "
          f"held-out accuracy on {len(X_test)} digits: {accuracy:.2%}")


if __name__ == "__main__":
    main()
