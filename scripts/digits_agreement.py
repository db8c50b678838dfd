"""Seeded trainings on scikit-learn's digits (20 epochs, Adam, L2, shuffled batches), run by two
builds of corvane and compared. scripts/test-arm64.sh runs them with this run's x86-64 build and
with the arm64 build under emulation.

    python scripts/digits_agreement.py train > numbers.json
    python scripts/digits_agreement.py compare x86.json arm64.json

Two models:
- a softmax regression (64 -> 10): smooth in its weights, so builds whose arithmetic agrees
  within float rounding train to the same numbers: the final loss within 1e-4 relative and every
  output on the held-out digits within 1e-4.
- the example's 64-128-10 ReLU network. Its training is not smooth: a hidden unit whose input is
  within rounding of zero on some sample is on in one build and off in the other, and from that
  step on the weights part by far more than rounding. Measured: the arm64 build and the AVX2 build
  part at step 52, where unit 111 sees +1.4e-7 on one sample and -1.7e-7 on the other, and the
  x86-64 and AVX2 sets part the same way with a leaky ReLU. Bit-level agreement is then chance; the
  check asks for the same classifier: the final loss within 1e-2 relative and at least 99% of
  the held-out labels equal.
"""

import json
import sys

import numpy as np

EPOCHS = 20
BOUNDS = {
    # model: (relative final loss, outputs (absolute), share of equal labels)
    "softmax regression": (1e-4, 1e-4, 1.0),
    "relu network": (1e-2, None, 0.99),
}


def train() -> None:
    import crv_core
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    import corvane

    digits = load_digits()
    X_train, X_test, y_train, _ = train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target)
    layers = {
        "softmax regression": lambda: [corvane.Dense(64, 10)],
        "relu network": lambda: [corvane.Dense(64, 128), corvane.ReLU(), corvane.Dense(128, 10)],
    }
    results = {"kernels": corvane.engine_info()["instruction_set"]}
    for name, make in layers.items():
        corvane.set_seed(0)
        model = corvane.Sequential(*make())
        history = model.fit(X_train, y_train, epochs=EPOCHS, batch_size=32,
                            optimizer=corvane.Adam(0.002), l2=1e-4, seed=0, verbose=0)
        results[name] = {"losses": [float(v) for v in history.history["loss"]],
                         "outputs": np.asarray(model.predict(X_test), np.float64).tolist()}
    json.dump(results, sys.stdout)


def compare(first_path: str, second_path: str) -> int:
    with open(first_path) as f:
        first = json.load(f)
    with open(second_path) as f:
        second = json.load(f)
    failed = False
    for name, (loss_rtol, output_atol, label_share) in BOUNDS.items():
        losses = np.array(first[name]["losses"]), np.array(second[name]["losses"])
        outputs = np.array(first[name]["outputs"]), np.array(second[name]["outputs"])
        assert len(losses[0]) == len(losses[1]) == EPOCHS, (len(losses[0]), len(losses[1]))
        relative = abs(losses[0][-1] - losses[1][-1]) / abs(losses[0][-1])
        deviation = float(np.max(np.abs(outputs[0] - outputs[1])))
        same_labels = float(np.mean(outputs[0].argmax(axis=1) == outputs[1].argmax(axis=1)))
        # The training must have moved, or agreement would prove nothing.
        moved = losses[0][-1] < 0.5 * losses[0][0]
        ok = (moved and relative <= loss_rtol and same_labels >= label_share and
              (output_atol is None or deviation <= output_atol))
        failed = failed or not ok
        limit = "" if output_atol is None else f" (limit {output_atol:g})"
        print(f"digits, {name}, {EPOCHS} epochs, {first['kernels']} against "
              f"{second['kernels']}: final loss {losses[0][-1]:.8g} and {losses[1][-1]:.8g} "
              f"(relative difference {relative:.2e}, limit {loss_rtol:g}); largest output "
              f"difference {deviation:.2e}{limit}; equal labels {same_labels:.2%} (at least "
              f"{label_share:.0%}): {'agree' if ok else 'DISAGREE'}")
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["train"]:
        train()
    elif sys.argv[1:2] == ["compare"] and len(sys.argv) == 4:
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
