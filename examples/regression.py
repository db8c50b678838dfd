"""Regression with corvane on scikit-learn's bundled diabetes data (442 patients, 10 features):
float targets mean a mean-squared-error model; MAE and R² are reported per epoch."""

from sklearn.datasets import load_diabetes
from sklearn.model_selection import train_test_split

import corvane


def main() -> None:
    data = load_diabetes()
    X_train, X_test, y_train, y_test = train_test_split(data.data, data.target, test_size=0.2,
                                                        random_state=0)
    # Standardise features and target with the training statistics.
    mean, scale = X_train.mean(axis=0), X_train.std(axis=0)
    y_mean, y_scale = y_train.mean(), y_train.std()

    corvane.set_seed(0)
    model = corvane.Sequential(corvane.Dense(10, 32), corvane.ReLU(), corvane.Dense(32, 1))
    history = model.fit((X_train - mean) / scale, (y_train - y_mean) / y_scale, epochs=200,
                        batch_size=32, validation_split=0.2, optimizer=corvane.Adam(0.003),
                        l2=1e-3, metrics=["mae", "r2"],
                        early_stopping=corvane.EarlyStopping(patience=15), seed=0, verbose=0)
    predictions = model.predict((X_test - mean) / scale)[:, 0] * y_scale + y_mean
    print(f"{len(history.epoch)} epochs; best validation R²: "
          f"{history['val_r2'][history.best_epoch or 0]:.3f}")
    print(f"Held-out R²: {corvane.r2(y_test, predictions):.3f}, "
          f"mean absolute error: {corvane.mae(y_test, predictions):.1f}")


if __name__ == "__main__":
    main()
