"""Shared data for the corvane tests: scikit-learn's bundled digits, and small problems."""

import numpy as np
import pytest


@pytest.fixture(scope="session")
def digits():
    """(X, y): the 1797 bundled 8 x 8 digits scaled to [0, 1], integer labels 0-9."""
    from sklearn.datasets import load_digits

    data = load_digits()
    return (data.data / 16.0).astype(np.float64), data.target.astype(np.int64)


@pytest.fixture
def linear_problem():
    """A regression problem a linear model solves exactly: y = X @ w + b (2 targets)."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(400, 5))
    w = rng.normal(size=(5, 2))
    return X, X @ w + np.array([0.5, -1.0])
