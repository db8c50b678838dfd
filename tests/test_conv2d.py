"""Conv2dLayer: geometry, forward and gradients, thread independence, initialisation, refusals.

Images travel as rows (channel-major planes, each stored row by row). Gradients come from a
traced JITGraph with SGD(0) (parameters never move) and the mean-over-rows squared error: a
dense layer in front gives the convolution input a gradient, and the Python forward keeps that
input `h` and the output `out`. References: a float64 NumPy convolution (forward and central
finite differences) and, when installed, torch.nn.functional.conv2d.
"""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import crv_core as crv
from reference import MT19937, glorot_weights

TESTS = os.path.dirname(os.path.abspath(__file__))


def out_size(size, kernel, stride, pad):
    return (size + 2 * pad - kernel) // stride + 1


def conv_ref(x, w, b, geometry):
    """float64 cross-correlation of flattened images; geometry is (C, O, H, W, k, stride, pad)."""
    c, o, hgt, wid, k, s, p = geometry
    images = np.pad(x.reshape(len(x), c, hgt, wid), ((0, 0), (0, 0), (p, p), (p, p)))
    oh, ow = out_size(hgt, k, s, p), out_size(wid, k, s, p)
    windows = sliding_window_view(images, (k, k), axis=(2, 3))[:, :, ::s, ::s][:, :, :oh, :ow]
    y = np.einsum("ncijkl,ockl->noij", windows, w.reshape(o, c, k, k))
    return (y + b.reshape(1, o, 1, 1)).reshape(len(x), -1)


def mse(y, t):
    return np.sum((y - t) ** 2) / len(y)


def numeric_grad(f, a, step=1e-6):
    """Central differences of the scalar f() in every element of a (perturbed in place)."""
    grad = np.zeros_like(a)
    for idx in np.ndindex(a.shape):
        keep = a[idx]
        a[idx] = keep + step
        plus = f()
        a[idx] = keep - step
        minus = f()
        a[idx] = keep
        grad[idx] = (plus - minus) / (2 * step)
    return grad


class ConvNet(crv.Module):
    """fc -> conv, keeping the conv input `h` and output `out`."""

    def __init__(self, geometry, inputs=3):
        super().__init__()
        c, o, hgt, wid, k, s, p = geometry
        self.fc = self.register_module("fc", crv.DenseLayer(inputs, c * hgt * wid))
        self.conv = self.register_module("conv", crv.Conv2dLayer(c, o, hgt, wid, k, s, p))

    def forward(self, x):
        self.h = self.fc(x)
        self.out = self.conv(self.h)
        return self.out

    def tensor(self, name):
        return self.named_parameters()[name]


class ConvOnly(crv.Module):
    def __init__(self, *args):
        super().__init__()
        self.conv = self.register_module("conv", crv.Conv2dLayer(*args))

    def forward(self, x):
        self.out = self.conv(x)
        return self.out


def traced(model, x, t):
    """Trace one full batch with a learning rate of 0; keep the graph to keep its tensors alive."""
    graph = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(x, t, len(x), shuffle=False))
    return graph


def make(geometry, rows, seed):
    crv.set_seed(seed)
    model = ConvNet(geometry)
    gen = np.random.default_rng(seed)
    model.tensor("conv.bias").data[:] = gen.normal(size=(1, geometry[1]))
    x = gen.normal(size=(rows, 3)).astype(np.float32)
    c, o, hgt, wid, k, s, p = geometry
    cols = o * out_size(hgt, k, s, p) * out_size(wid, k, s, p)
    t = gen.normal(size=(rows, cols)).astype(np.float32)
    return model, x, t


@pytest.mark.parametrize("args, in_cols, out_cols, weight_shape", [
    ((1, 2, 5, 5, 3), 25, 18, (2, 9)),
    ((3, 8, 32, 32, 3, 1, 1), 3072, 8192, (8, 27)),
    ((1, 2, 5, 5, 3, 2), 25, 8, (2, 9)),
    ((2, 3, 4, 6, 2, 1, 0), 48, 3 * 3 * 5, (3, 8)),
])
def test_geometry_of_weights_and_outputs(args, in_cols, out_cols, weight_shape):
    model = ConvOnly(*args)
    weight, bias = model.parameters()
    assert weight.data.shape == weight_shape
    np.testing.assert_array_equal(bias.data, np.zeros((1, args[1])))
    for rows in (4, 0):
        out = model.predict(np.ones((rows, in_cols), dtype=np.float32))
        assert out.shape == (rows, out_cols)


def test_window_example_forward_and_backward():
    """3x3 image 1..9, 2x2 kernel [[1, 0], [0, 1]]: each window's top-left plus bottom-right."""
    model = ConvNet((1, 1, 3, 3, 2, 1, 0), inputs=9)
    model.tensor("fc.weight").data[:] = np.eye(9)
    model.tensor("conv.weight").data[:] = [[1, 0, 0, 1]]
    model.tensor("conv.bias").data[:] = 0
    x = np.arange(1, 10, dtype=np.float32).reshape(1, 9)
    np.testing.assert_array_equal(model.predict(x), [[6, 8, 12, 14]])

    # Targets half below the outputs make dLoss/dOut all 1 for a single row.
    graph = traced(model, x, np.array([[5.5, 7.5, 11.5, 13.5]], dtype=np.float32))
    np.testing.assert_array_equal(model.out.grad, np.ones((1, 4)))
    np.testing.assert_array_equal(model.tensor("conv.bias").grad, [[4]])
    # Per kernel element, the sum of the four pixels it meets.
    np.testing.assert_array_equal(model.tensor("conv.weight").grad, [[12, 16, 24, 28]])
    # Per pixel, how many windows used it with weight 1; the centre is used twice.
    np.testing.assert_array_equal(model.h.grad.reshape(3, 3), [[1, 1, 0], [1, 2, 1], [0, 1, 1]])


GEOMETRIES = [  # (in_channels, out_channels, in_h, in_w, kernel, stride, pad)
    (1, 1, 3, 3, 2, 1, 0),
    (2, 3, 5, 5, 3, 1, 1),   # padding keeps the size
    (1, 2, 5, 5, 2, 2, 0),   # the last row and column are never read
    (3, 2, 6, 5, 3, 2, 1),   # multi-channel, stride, padding, height != width
    (2, 2, 4, 7, 1, 1, 0),
    (1, 2, 4, 6, 3, 3, 2),   # stride equal to the kernel, wide padding
]


@pytest.mark.parametrize("geometry", GEOMETRIES)
def test_forward_and_gradients_against_finite_differences(geometry):
    model, x, t = make(geometry, rows=3, seed=sum(geometry))
    graph = traced(model, x, t)
    h = model.h.data.astype(np.float64)
    w = model.tensor("conv.weight").data.astype(np.float64)
    b = model.tensor("conv.bias").data.astype(np.float64)
    np.testing.assert_allclose(model.out.data, conv_ref(h, w, b, geometry), rtol=1e-5, atol=1e-5)

    def loss():
        return mse(conv_ref(h, w, b, geometry), t)

    tol = dict(rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(model.tensor("conv.weight").grad, numeric_grad(loss, w), **tol)
    np.testing.assert_allclose(model.tensor("conv.bias").grad, numeric_grad(loss, b), **tol)
    np.testing.assert_allclose(model.h.grad, numeric_grad(loss, h), **tol)
    if geometry == (1, 2, 5, 5, 2, 2, 0):
        unread = model.h.grad.reshape(-1, 5, 5)
        assert not unread[:, 4, :].any() and not unread[:, :, 4].any()


@pytest.mark.parametrize("geometry", GEOMETRIES)
def test_forward_and_gradients_match_torch(geometry):
    torch = pytest.importorskip("torch")
    c, o, hgt, wid, k, s, p = geometry
    model, x, t = make(geometry, rows=4, seed=100 + sum(geometry))
    graph = traced(model, x, t)

    h = torch.tensor(model.h.data.astype(np.float64).reshape(-1, c, hgt, wid), requires_grad=True)
    w = torch.tensor(model.tensor("conv.weight").data.astype(np.float64).reshape(o, c, k, k),
                     requires_grad=True)
    b = torch.tensor(model.tensor("conv.bias").data[0].astype(np.float64), requires_grad=True)
    out = torch.nn.functional.conv2d(h, w, b, stride=s, padding=p).reshape(len(x), -1)
    (((out - torch.from_numpy(t.astype(np.float64))) ** 2).sum() / len(x)).backward()

    tol = dict(rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(model.out.data, out.detach().numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(model.tensor("conv.weight").grad, w.grad.reshape(o, -1), **tol)
    np.testing.assert_allclose(model.tensor("conv.bias").grad[0], b.grad, **tol)
    np.testing.assert_allclose(model.h.grad, h.grad.reshape(len(x), -1), **tol)


THREAD_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_conv2d import make, traced
    geometry = (3, 4, 9, 7, 3, 2, 1)
    model, x, t = make(geometry, rows=7, seed=5)
    graph = traced(model, x, t)
    np.savez({path!r}, out=model.out.data, input_grad=model.h.grad,
             weight_grad=model.tensor("conv.weight").grad, bias_grad=model.tensor("conv.bias").grad)
""")


def test_one_and_two_threads_give_the_same_forward_and_input_gradient(tmp_path):
    results = {}
    for threads in (1, 2):
        path = str(tmp_path / f"threads{threads}.npz")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, "-c", THREAD_SCRIPT.format(tests=TESTS, path=path)],
                       env=env, check=True, timeout=120)
        results[threads] = np.load(path)
    one, two = results[1], results[2]
    np.testing.assert_array_equal(one["out"], two["out"])
    np.testing.assert_array_equal(one["input_grad"], two["input_grad"])
    assert np.any(one["input_grad"] != 0)
    np.testing.assert_allclose(one["weight_grad"], two["weight_grad"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(one["bias_grad"], two["bias_grad"], rtol=1e-5, atol=1e-6)


def _c_logf():
    # The C library's single-precision logarithm: the initialisation is float arithmetic
    # throughout, and a float64 logarithm rounded to float32 differs by one ulp now and then.
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.logf.restype = ctypes.c_float
    libm.logf.argtypes = [ctypes.c_float]
    return lambda s: np.float32(libm.logf(float(s)))


def polar_weights(rng, rows, cols):
    """Polar-method normals scaled by sqrt(2 / cols), one accepted pair per element, in float32.

    Returns the weights and the number of rejected pairs.
    """
    logf = _c_logf()
    f32 = np.float32
    stddev = f32(np.sqrt(f32(2.0) / f32(cols)))
    out = np.empty(rows * cols, dtype=np.float32)
    rejected = 0
    for i in range(out.size):
        while True:
            u = f32(f32(rng.next_u32()) * f32(2.0 ** -31)) - f32(1.0)
            v = f32(f32(rng.next_u32()) * f32(2.0 ** -31)) - f32(1.0)
            s = f32(u * u) + f32(v * v)
            if 0 < s <= 1:
                break
            rejected += 1
        root = np.sqrt(f32(f32(f32(-2.0) * logf(s)) / s))
        out[i] = f32(stddev * u) * root  # the pair's second normal (from v) is discarded
    return out.reshape(rows, cols), rejected


@pytest.mark.parametrize("seed, args", [
    (1, (1, 1, 4, 4, 2)),
    (7, (2, 3, 5, 5, 3)),
    (2024, (3, 16, 8, 8, 3, 1, 1)),
])
def test_initial_weights_follow_the_polar_method(seed, args):
    crv.set_seed(seed)
    weight = crv.Conv2dLayer(*args).parameters()[0].data
    probe = crv.DenseLayer(2, 3).get_weights()
    rng = MT19937(seed)
    expected, rejected = polar_weights(rng, args[1], args[0] * args[4] ** 2)
    assert rejected > 0  # the case exercises the rejection of pairs
    np.testing.assert_array_equal(weight, expected)
    # The generator moved by exactly the pairs drawn, rejected ones included.
    np.testing.assert_array_equal(probe, glorot_weights(rng, 2, 3))


@pytest.mark.parametrize("args, message", [
    ((1, 1, 5, 5, 3, 0), "stride must be at least 1"),
    ((1, 1, 5, 5, 3, -2), "stride must be at least 1"),
    ((1, 1, 3, 3, 4), "larger than the padded input"),
    ((2, 1, 2, 5, 5, 1, 1), "larger than the padded input"),
])
def test_unusable_geometry_is_refused_at_construction(args, message):
    with pytest.raises(ValueError, match=message):
        crv.Conv2dLayer(*args)


def test_input_width_mismatch_is_refused_at_forward():
    model = ConvOnly(2, 1, 3, 3, 2)
    message = "input has 17 columns but in_channels \\* in_h \\* in_w is 18"
    with pytest.raises(ValueError, match=message):
        model.predict(np.ones((2, 17), dtype=np.float32))


class TwoConsumers(crv.Module):
    """h feeds a convolution recorded first (its output unused) and a consumer recorded later.

    The later consumer's backward runs first and puts its gradient into h; the convolution's
    backward, replayed after it, must add its own (zero) contribution instead of replacing it.
    """

    def __init__(self, later):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(3, 2 * 4 * 4))
        self.conv = self.register_module("conv", crv.Conv2dLayer(2, 2, 4, 4, 3, 1, 1))
        self.head = None
        if later == "dense":
            self.head = self.register_module("head", crv.DenseLayer(32, 2))

    def forward(self, x):
        self.h = self.fc(x)
        self.conv(self.h)
        self.out = self.head(self.h) if self.head is not None else self.conv(self.h)
        return self.out


@pytest.mark.parametrize("later", ["dense", "same_conv_again"])
def test_input_gradient_is_added_to_other_consumers_gradient(later):
    crv.set_seed(3)
    model = TwoConsumers(later)
    gen = np.random.default_rng(3)
    x = gen.normal(size=(4, 3)).astype(np.float32)
    t = gen.normal(size=(4, 32 if later == "same_conv_again" else 2)).astype(np.float32)
    graph = traced(model, x, t)
    named = model.named_parameters()
    h = model.h.data.astype(np.float64)
    w = named["conv.weight"].data.astype(np.float64)
    b = named["conv.bias"].data.astype(np.float64)
    geometry = (2, 2, 4, 4, 3, 1, 1)
    if later == "dense":
        head = named["head.weight"].data.astype(np.float64)

        def loss():
            return mse(h @ head, t)
    else:
        def loss():
            return mse(conv_ref(h, w, b, geometry), t)

    expected = numeric_grad(loss, h)
    assert np.abs(expected).max() > 1e-2
    np.testing.assert_allclose(model.h.grad, expected, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(named["fc.weight"].grad, x.T.astype(np.float64) @ expected,
                               rtol=1e-4, atol=1e-5)


def test_no_gradient_anywhere_leaves_everything_unchanged():
    model = ConvOnly(1, 2, 4, 4, 3)
    for tensor in model.parameters():
        tensor.requires_grad = False
    weight = model.parameters()[0]
    x = np.random.default_rng(0).normal(size=(3, 16)).astype(np.float32)
    graph = traced(model, x, np.zeros((3, 8), dtype=np.float32))
    assert not model.out.requires_grad
    expected = conv_ref(x.astype(np.float64), weight.data, np.zeros(2), (1, 2, 4, 4, 3, 1, 0))
    np.testing.assert_allclose(model.out.data, expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(weight.grad, np.zeros((2, 9)))
    np.testing.assert_array_equal(model.parameters()[1].grad, np.zeros((1, 2)))
