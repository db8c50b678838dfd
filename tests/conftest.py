import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

import crv_core  # noqa: E402


@pytest.fixture
def rng():
    """A NumPy generator for test data; the engine's own generator is seeded separately."""
    return np.random.default_rng(1234)


@pytest.fixture
def seeded():
    """Seeds the engine's shared generator so that layer construction is repeatable."""
    crv_core.set_seed(0)
    return 0
