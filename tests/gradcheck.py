"""Float64 NumPy references for checking the engine's gradients.

Everything here works in float64, independently of the engine:

- ``numeric_grad(f, x)``: central finite differences of a scalar function ``f`` at the array
  ``x`` (float64, any shape); ``x`` is perturbed in place and restored.
- ``mse(p, t)`` and ``softmax_cross_entropy(p, t)``: the two training losses, normalised by
  the number of rows (the batch size), as scalar functions for ``numeric_grad``.
- ``assert_grad_close(actual, expected)``: comparison with tolerances suited to a float32
  engine gradient against a float64 reference.

A typical check evaluates the model's forward pass and loss in float64 NumPy with the engine's
weights, differentiates it numerically with respect to one array, and compares the result with
the ``grad`` the engine accumulated for the matching tensor.
"""

import numpy as np


def numeric_grad(f, x, eps=1e-6):
    """Central-difference gradient of the scalar ``f()`` with respect to the float64 array ``x``.

    ``f`` takes no arguments and reads ``x`` (a view or closure variable) when called.
    """
    assert x.dtype == np.float64, "finite differences are taken in float64"
    grad = np.zeros_like(x)
    flat_x = x.reshape(-1)
    flat_g = grad.reshape(-1)
    for i in range(flat_x.size):
        saved = flat_x[i]
        flat_x[i] = saved + eps
        upper = f()
        flat_x[i] = saved - eps
        lower = f()
        flat_x[i] = saved
        flat_g[i] = (upper - lower) / (2.0 * eps)
    return grad


def mse(p, t):
    """Sum of squared errors over all elements divided by the number of rows."""
    p = np.asarray(p, dtype=np.float64)
    t = np.asarray(t, dtype=np.float64)
    return float(((p - t) ** 2).sum() / p.shape[0])


def softmax_cross_entropy(p, t):
    """Row-wise log-softmax cross-entropy against target rows of class weights, row mean."""
    p = np.asarray(p, dtype=np.float64)
    t = np.asarray(t, dtype=np.float64)
    shifted = p - p.max(axis=1, keepdims=True)
    log_z = np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return float(-((shifted - log_z) * t).sum() / p.shape[0])


def assert_grad_close(actual, expected, rtol=2e-4, atol=2e-5):
    """A float32 gradient against a float64 reference, with the shapes required to agree."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol)
