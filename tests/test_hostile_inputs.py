"""Values of the wrong kind at every Python entry point: None, wrong types and dtypes,
non-contiguous and zero-size arrays, NaN and infinities, negative and huge sizes.

Every case must end in a clean Python exception of the expected type (and, where the engine
defines one, the exact message) or in a successful call; never a crash, a hang or an
unbounded allocation. The cases run in child interpreters, so a crash fails only its own case:
one child runs the table in order and reports each result as it finishes; when a child dies,
the case it was running is recorded as a crash and a fresh child resumes after it.

Huge sizes are chosen to fail fast (integer range, size overflow, or an allocation the child
cannot have): the children run with a 4 GiB address-space limit, or, under the sanitizer
build (whose shadow memory needs a larger address space), with the allocator's 4 GiB
per-allocation cap that scripts/sanitize.sh sets.
"""

import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import pytest


@dataclass(frozen=True)
class Case:
    id: str
    code: str
    raises: str = None  # exception type name; None: the code must complete
    message: str = None  # exact message, where the engine defines one


PRELUDE = textwrap.dedent('''
    import gc
    import math
    import os

    import numpy as np

    import crv_core as crv

    nan, inf = float("nan"), float("inf")


    class Chain(crv.Module):
        def __init__(self, *layers):
            super().__init__()
            self.chain = [self.register_module(f"l{i}", l) for i, l in enumerate(layers)]

        def forward(self, x):
            for layer in self.chain:
                x = layer(x)
            return x


    class Calls(crv.Module):
        """A model whose forward is the given function of (module, input)."""

        def __init__(self, fn, *layers):
            super().__init__()
            self.fn = fn
            self.chain = [self.register_module(f"l{i}", l) for i, l in enumerate(layers)]

        def forward(self, x):
            return self.fn(self, x)


    def data(rows=8, features=4, targets=1, seed=0):
        rng = np.random.default_rng(seed)
        return (rng.normal(size=(rows, features)).astype(np.float32),
                rng.normal(size=(rows, targets)).astype(np.float32))


    def loader(rows=8, features=4, targets=1, batch=4, **kwargs):
        x, y = data(rows, features, targets)
        kwargs.setdefault("shuffle", False)
        return crv.DataLoader(x, y, batch, **kwargs)


    def tensor(rows, cols, value=1.0):
        return crv.Tape().push_tensor(np.full((rows, cols), value, dtype=np.float32))


    def graph(model=None, optimizer=None, loss=None, features=4, targets=1, **kwargs):
        model = model if model is not None else Chain(crv.DenseLayer(features, targets))
        return crv.JITGraph(model, optimizer or crv.SGD(0.01), loss or crv.MSELoss(), **kwargs)


    def traced(model=None, features=4, targets=1, **kwargs):
        g = graph(model, features=features, targets=targets, **kwargs)
        g.trace_batch(loader(features=features, targets=targets))
        return g
''')

CASES = [
    # --- set_seed ---------------------------------------------------------------------------
    Case("set_seed/None", "crv.set_seed(None)", "TypeError"),
    Case("set_seed/negative", "crv.set_seed(-1)", "TypeError"),
    Case("set_seed/2**32", "crv.set_seed(2**32)", "TypeError"),
    Case("set_seed/float", "crv.set_seed(1.5)", "TypeError"),
    Case("set_seed/nan", "crv.set_seed(nan)", "TypeError"),
    Case("set_seed/str", "crv.set_seed('7')", "TypeError"),
    Case("set_seed/numpy-uint32", "crv.set_seed(np.uint32(7))"),
    Case("set_seed/max", "crv.set_seed(2**32 - 1)"),

    # --- Tape and Tensor --------------------------------------------------------------------
    Case("Tape/record_ops-None", "assert crv.Tape(None).record_ops is False"),
    Case("Tape/record_ops-str", "crv.Tape('yes')", "TypeError"),
    Case("alloc_tensor/negative-rows", "crv.Tape().alloc_tensor(-1, 2)", "ValueError",
         "alloc_tensor: rows and cols must be non-negative, got (-1, 2)"),
    Case("alloc_tensor/negative-cols", "crv.Tape().alloc_tensor(3, -5)", "ValueError",
         "alloc_tensor: rows and cols must be non-negative, got (3, -5)"),
    Case("alloc_tensor/int-range", "crv.Tape().alloc_tensor(2**31, 1)", "TypeError"),
    Case("alloc_tensor/None", "crv.Tape().alloc_tensor(None, 2)", "TypeError"),
    Case("alloc_tensor/float", "crv.Tape().alloc_tensor(2.0, 2)", "TypeError"),
    Case("alloc_tensor/size-overflow", "crv.Tape().alloc_tensor(2**31 - 1, 2**31 - 1)",
         "MemoryError"),
    Case("alloc_tensor/40GB", "crv.Tape().alloc_tensor(100000, 100000)", "MemoryError"),
    Case("alloc_tensor/zero-size", """
        t = crv.Tape().alloc_tensor(0, 0)
        assert t.data.shape == (0, 0) and t.grad.shape == (0, 0)
        assert "shape=(0, 0)" in repr(t)
    """),
    Case("alloc_tensor/reuse-after-failed-growth", """
        # A recycled arena slot whose growth fails must stay safe to reuse and to destroy.
        tape = crv.Tape()
        tape.alloc_tensor(2, 2)
        tape.reset()
        try:
            tape.alloc_tensor(100000, 100000)
        except MemoryError:
            pass
        else:
            raise AssertionError("a 40 GB tensor was allocated")
        t = tape.alloc_tensor(3, 3)
        t.data[...] = 1.0
        assert t.data.sum() == 9.0
        del t, tape
        gc.collect()
    """),
    Case("push_tensor/None", "crv.Tape().push_tensor(None)", "TypeError"),
    Case("push_tensor/3-d", "crv.Tape().push_tensor(np.zeros((2, 2, 2)))", "TypeError"),
    Case("push_tensor/0-d", "crv.Tape().push_tensor(np.float32(1.0))", "TypeError"),
    Case("push_tensor/strings", "crv.Tape().push_tensor(np.array([['a', 'b']]))", "TypeError"),
    Case("push_tensor/object-None", """
        t = crv.Tape().push_tensor(np.array([[1.0, None]], dtype=object))
        assert t.data[0, 0] == 1.0 and np.isnan(t.data[0, 1])
    """),
    Case("push_tensor/dict", "crv.Tape().push_tensor({'a': 1})", "TypeError"),
    Case("push_tensor/ragged-list", "crv.Tape().push_tensor([[1.0, 2.0], [3.0]])", "TypeError"),
    Case("push_tensor/more-than-2**31-1-rows",
         "crv.Tape().push_tensor(np.zeros((2**31, 0), dtype=np.float32))", "ValueError",
         "push_tensor: matrix dimensions exceed 32-bit limits"),
    Case("push_tensor/non-contiguous", """
        a = np.arange(48, dtype=np.float32).reshape(6, 8)[1::2, ::3]
        assert not a.flags.c_contiguous
        t = crv.Tape().push_tensor(a)
        np.testing.assert_array_equal(t.data, a)
    """),
    Case("push_tensor/fortran-order", """
        a = np.asfortranarray(np.arange(12, dtype=np.float64).reshape(3, 4))
        t = crv.Tape().push_tensor(a)
        np.testing.assert_array_equal(t.data, a.astype(np.float32))
    """),
    Case("push_tensor/negative-strides", """
        a = np.arange(12, dtype=np.float32).reshape(3, 4)[::-1, ::-1]
        np.testing.assert_array_equal(crv.Tape().push_tensor(a).data, a)
    """),
    Case("push_tensor/zero-rows", "assert crv.Tape().push_tensor(np.zeros((0, 5))).data.shape == (0, 5)"),
    Case("push_tensor/zero-length-1-d", "assert crv.Tape().push_tensor(np.zeros(0)).data.shape == (0, 1)"),
    Case("push_tensor/nan-inf", """
        a = np.array([[nan, inf, -inf, 1.0]], dtype=np.float32)
        np.testing.assert_array_equal(crv.Tape().push_tensor(a).data, a)
    """),
    Case("push_tensor/float64-overflow", """
        t = crv.Tape().push_tensor(np.array([[1e300, -1e300]]))
        assert np.isinf(t.data).all()
    """),
    Case("push_tensor/bool-and-int", """
        np.testing.assert_array_equal(crv.Tape().push_tensor(np.array([[True, False]])).data, [[1, 0]])
        np.testing.assert_array_equal(crv.Tape().push_tensor(np.array([[2**40]])).data, [[2.0**40]])
    """),
    Case("record_op/None", "crv.Tape().record_op(None)", "ValueError",
         "record_op: expected an Op, got None"),
    Case("record_op/layer", "crv.Tape().record_op(crv.DenseLayer(1, 1))", "TypeError"),
    Case("Op/forward-not-overridden", "crv.Op().forward()", "RuntimeError",
         'Tried to call pure virtual function "tarvic::autograd::Op::forward"'),
    Case("Op/backward-not-overridden-on-replay", """
        tape = crv.Tape()
        tape.record_op(crv.Op())
        tape.backward()
    """, "RuntimeError", 'Tried to call pure virtual function "tarvic::autograd::Op::backward"'),
    Case("Op/python-exception-on-replay", """
        class Failing(crv.Op):
            def forward(self):
                pass
            def backward(self):
                raise KeyError("from the op")
        op = Failing()
        tape = crv.Tape()
        tape.record_op(op)
        tape.backward()
    """, "KeyError", "'from the op'"),
    Case("Op/released-by-python-before-replay", """
        class Squares(crv.Op):
            def forward(self):
                pass
            def backward(self):
                pass
        tape = crv.Tape()
        tape.record_op(Squares())
        gc.collect()
        tape.backward()
    """, "RuntimeError", 'Tried to call pure virtual function "tarvic::autograd::Op::backward"'),
    Case("Op/subclass-without-base-init", """
        class NoInit(crv.Op):
            def __init__(self):
                pass
        NoInit()
    """, "TypeError"),
    Case("Tensor/no-constructor", "crv.Tensor()", "TypeError"),
    Case("Tensor/data-None", "tensor(2, 2).data = None", "TypeError"),
    Case("Tensor/data-3-d", "tensor(2, 2).data = np.zeros((1, 2, 2))", "TypeError"),
    Case("Tensor/data-other-shape", """
        t = tensor(2, 2)
        t.data = np.ones((3, 7))
        assert t.data.shape == (3, 7)
    """),
    Case("Tensor/grad-nan", """
        t = tensor(2, 2)
        t.grad = np.full((2, 2), nan)
        assert np.isnan(t.grad).all()
    """),
    Case("Tensor/requires_grad-None", """
        t = tensor(1, 1)
        t.requires_grad = None
        assert t.requires_grad is False
    """),
    Case("Tensor/requires_grad-str", "tensor(1, 1).requires_grad = 'yes'", "TypeError"),
    Case("Tensor/repr-nan", "assert 'nan' in repr(tensor(1, 2, nan))"),
    Case("Tensor/view-outlives-tape", """
        view = crv.Tape().push_tensor(np.ones((2, 3))).data
        gc.collect()
        assert view.sum() == 6.0
    """),
    Case("Tensor/view-outlives-layer", """
        weights = crv.DenseLayer(3, 2).parameters()[0].data
        named = Chain(crv.DenseLayer(3, 2)).named_parameters()["l0.weight"].data
        gc.collect()
        assert weights.shape == (3, 2) and named.shape == (3, 2)
    """),

    # --- layers -----------------------------------------------------------------------------
    Case("DenseLayer/negative-input", "crv.DenseLayer(-1, 3)", "ValueError",
         "DenseLayer dimensions must be positive, got (-1, 3)"),
    Case("DenseLayer/negative-output", "crv.DenseLayer(3, -2)", "ValueError",
         "DenseLayer dimensions must be positive, got (3, -2)"),
    Case("DenseLayer/None", "crv.DenseLayer(None, 3)", "TypeError"),
    Case("DenseLayer/float", "crv.DenseLayer(2.5, 3)", "TypeError"),
    Case("DenseLayer/int-range", "crv.DenseLayer(2**31, 1)", "TypeError"),
    Case("DenseLayer/size-overflow", "crv.DenseLayer(2**31 - 1, 2**31 - 1)", "MemoryError"),
    Case("DenseLayer/40GB", "crv.DenseLayer(100000, 100000)", "MemoryError"),
    Case("DenseLayer/negative", "crv.DenseLayer(-1, 3)", "ValueError",
         "DenseLayer dimensions must be positive, got (-1, 3)"),
    Case("DenseLayer/forward-None", "Calls(lambda m, x: m.chain[0](None), crv.DenseLayer(4, 1)).predict(np.ones((2, 4)))",
         "ValueError", "DenseLayer.forward expects a Tensor, got None"),
    Case("DenseLayer/forward-array", "Calls(lambda m, x: m.chain[0](np.ones((2, 4))), crv.DenseLayer(4, 1)).predict(np.ones((2, 4)))",
         "TypeError"),
    Case("DenseLayer/forward-wrong-columns", "Chain(crv.DenseLayer(4, 2)).predict(np.ones((2, 5)))",
         "ValueError", "DenseLayer: input has 5 columns but the layer expects 4"),
    Case("DenseLayer/forward-without-tape", "crv.DenseLayer(2, 2).forward(tensor(1, 2))",
         "RuntimeError", "No active tape context."),
    Case("ReLULayer/forward-None", "Calls(lambda m, x: m.chain[0](None), crv.ReLULayer()).predict(np.ones((2, 4)))",
         "ValueError", "ReLULayer.forward expects a Tensor, got None"),
    Case("ReLULayer/forward-without-tape", "crv.ReLULayer()(tensor(1, 2))", "RuntimeError",
         "No active tape context."),
    Case("LeakyReLULayer/forward-None", "Calls(lambda m, x: m.chain[0](None), crv.LeakyReLULayer()).predict(np.ones((2, 4)))",
         "ValueError", "LeakyReLULayer.forward expects a Tensor, got None"),
    Case("LeakyReLULayer/alpha-str", "crv.LeakyReLULayer('a')", "TypeError"),
    Case("LeakyReLULayer/alpha-nan-inf", """
        for alpha in (nan, inf, -inf):
            out = Chain(crv.LeakyReLULayer(alpha)).predict(np.array([[-1.0, 0.0, 2.0]]))
            assert out.shape == (1, 3) and out[0, 2] == 2.0
    """),
    Case("DropoutLayer/forward-None", "Calls(lambda m, x: m.chain[0](None), crv.DropoutLayer()).predict(np.ones((2, 4)))",
         "ValueError", "DropoutLayer.forward expects a Tensor, got None"),
    Case("DropoutLayer/p-None", "crv.DropoutLayer(None)", "TypeError"),
    Case("DropoutLayer/p-out-of-range", """
        for p in (nan, inf, -inf, 1.0, -1.0, 2.0):
            try:
                crv.DropoutLayer(p)
            except ValueError as refused:
                assert "DropoutLayer: p must be in [0, 1)" in str(refused)
            else:
                raise AssertionError(f"p={p} was accepted")
    """),
    Case("BatchNorm1dLayer/negative", "crv.BatchNorm1dLayer(-1)", "ValueError",
         "BatchNorm1dLayer: num_features must be positive, got -1"),
    Case("BatchNorm1dLayer/huge", "crv.BatchNorm1dLayer(2**31 - 1)", "MemoryError"),
    Case("BatchNorm1dLayer/forward-None", "Calls(lambda m, x: m.chain[0](None), crv.BatchNorm1dLayer(4)).predict(np.ones((2, 4)))",
         "ValueError", "BatchNorm1dLayer.forward expects a Tensor, got None"),
    Case("BatchNorm1dLayer/wrong-features", "Chain(crv.DenseLayer(4, 6), crv.BatchNorm1dLayer(5)).predict(np.ones((2, 4)))",
         "ValueError", "BatchNorm1dLayer: input has 6 features but the layer expects 5"),
    Case("BatchNorm1dLayer/zero-features", "crv.BatchNorm1dLayer(0)", "ValueError",
         "BatchNorm1dLayer: num_features must be positive, got 0"),
    Case("BatchNorm1dLayer/nan-eps-momentum", """
        for eps, momentum in ((nan, 0.1), (1e-5, nan), (-1.0, 0.1), (0.0, 0.1), (inf, 0.1),
                              (1e-5, -0.1), (1e-5, 1.5)):
            try:
                crv.BatchNorm1dLayer(3, eps, momentum)
            except ValueError as refused:
                assert str(refused).startswith("BatchNorm1dLayer: "), refused
            else:
                raise AssertionError(f"eps={eps}, momentum={momentum} were accepted")
    """),
    Case("BatchNorm1dLayer/single-row-batches", """
        model = Chain(crv.DenseLayer(4, 3), crv.BatchNorm1dLayer(3), crv.DenseLayer(3, 1))
        g = graph(model)
        g.trace_batch(loader(batch=1))
        g.fast_fit(loader(batch=1), epochs=2, verbose=False)
    """),
    Case("Conv2dLayer/stride-0", "crv.Conv2dLayer(1, 1, 4, 4, 3, stride=0)", "ValueError",
         "Conv2d: stride must be at least 1, got 0"),
    Case("Conv2dLayer/stride-negative", "crv.Conv2dLayer(1, 1, 4, 4, 3, stride=-2)", "ValueError",
         "Conv2d: stride must be at least 1, got -2"),
    Case("Conv2dLayer/kernel-0", "crv.Conv2dLayer(1, 1, 4, 4, 0)", "ValueError",
         "Conv2d: kernel_size must be at least 1, got 0"),
    Case("Conv2dLayer/kernel-larger-than-input", "crv.Conv2dLayer(1, 1, 4, 4, 7)", "ValueError",
         "Conv2d: kernel size 7 is larger than the padded input 4 x 4"),
    Case("Conv2dLayer/kernel-larger-than-padded-input", "crv.Conv2dLayer(1, 1, 4, 5, 8, pad=1)",
         "ValueError", "Conv2d: kernel size 8 is larger than the padded input 6 x 7"),
    Case("Conv2dLayer/pad-negative", "crv.Conv2dLayer(1, 1, 4, 4, 3, pad=-1)", "ValueError",
         "Conv2d: pad must be non-negative, got -1"),
    Case("Conv2dLayer/zero-channels", "crv.Conv2dLayer(0, 1, 4, 4, 3)", "ValueError",
         "Conv2d: channels and input size must be at least 1, got in_channels=0, out_channels=1, in_h=4, in_w=4"),
    Case("Conv2dLayer/negative-height", "crv.Conv2dLayer(1, 2, -4, 4, 1)", "ValueError",
         "Conv2d: channels and input size must be at least 1, got in_channels=1, out_channels=2, in_h=-4, in_w=4"),
    Case("Conv2dLayer/None", "crv.Conv2dLayer(1, 1, None, 4, 3)", "TypeError"),
    Case("Conv2dLayer/huge-out-channels", "crv.Conv2dLayer(1, 2**31 - 1, 28, 28, 3)", "ValueError",
         "Conv2d: geometry too large: 2147483647 x 26 x 26 output columns exceed 32-bit limits"),
    Case("Conv2dLayer/huge-padding", "crv.Conv2dLayer(1, 1, 1, 1, 1, 1, 2**30)", "ValueError",
         "Conv2d: geometry too large"),
    Case("Conv2dLayer/huge-in-channels", "crv.Conv2dLayer(2**31 - 1, 1, 2, 2, 2)", "ValueError",
         "Conv2d: geometry too large"),
    Case("Conv2dLayer/output-size-overflow",
         # 2^30 x 2^30 output positions times 16 channels: 2^64 output values.
         "crv.Conv2dLayer(1, 16, 2, 2, 1, 1, 2**29 - 1)", "ValueError",
         "Conv2d: geometry too large: 16 x 1073741824 x 1073741824 output columns exceed "
         "32-bit limits"),
    Case("Conv2dLayer/forward-None", "Calls(lambda m, x: m.chain[0](None), crv.Conv2dLayer(1, 1, 4, 4, 3)).predict(np.ones((2, 16)))",
         "ValueError", "Conv2dLayer.forward expects a Tensor, got None"),
    Case("Conv2dLayer/wrong-columns", "Chain(crv.Conv2dLayer(1, 2, 4, 4, 3)).predict(np.ones((2, 15)))",
         "ValueError", "Conv2dLayer: input has 15 columns but in_channels * in_h * in_w is 16"),
    Case("Conv2dLayer/zero-rows-and-nan", """
        model = Chain(crv.Conv2dLayer(2, 3, 4, 4, 3, pad=1))
        assert model.predict(np.zeros((0, 32))).shape == (0, 48)
        out = model.predict(np.full((3, 32), nan))
        assert out.shape == (3, 48) and np.isnan(out).all()
    """),
    Case("Conv2dLayer/training-with-strides-and-padding", """
        model = Chain(crv.Conv2dLayer(1, 2, 5, 5, 3, stride=2, pad=1), crv.DenseLayer(18, 1))
        g = crv.JITGraph(model, crv.Adam(), crv.MSELoss())
        g.trace_batch(loader(features=25, batch=3))
        g.fast_fit(loader(features=25, batch=3), epochs=3, verbose=False)
    """),
    Case("Conv2dLayer/allocation-failure-in-parallel-loop",
         # Valid geometry, but each sample's patch matrix (128 x 4097^2 floats) cannot be had.
         "Chain(crv.Conv2dLayer(128, 1, 1, 1, 1, 1, 2048)).predict(np.ones((2, 128)))",
         "MemoryError"),
    Case("Conv2dLayer/frozen-parameters-training", """
        conv = crv.Conv2dLayer(1, 2, 4, 4, 3)
        for p in conv.parameters():
            p.requires_grad = False
        before = [p.data.copy() for p in conv.parameters()]
        g = graph(Chain(conv, crv.DenseLayer(8, 1)), crv.Adam())
        g.trace_batch(loader(features=16))
        g.fast_fit(loader(features=16), epochs=2, verbose=False)
        for p, b in zip(conv.parameters(), before):
            np.testing.assert_array_equal(p.data, b)
    """),
    Case("ReLULayer/nan-input", """
        x = np.array([[nan] * 17 + [-1.0, 2.0]], dtype=np.float32)
        out = Chain(crv.ReLULayer()).predict(x)
        assert np.all(np.isnan(out[0, :17]) | (out[0, :17] == 0.0))
        assert out[0, 17] == 0.0 and out[0, 18] == 2.0
    """),
    Case("Tensor/parameter-reshaped-then-predict", """
        dense = crv.DenseLayer(4, 3)
        dense.parameters()[0].data = np.ones((4, 7))
        Chain(dense).predict(np.ones((2, 4)))
    """, "ValueError", "AddBiasOp: bias of shape (1, 3) does not fit an input of shape (2, 7)"),
    Case("Tensor/parameter-reshaped-after-trace", """
        dense = crv.DenseLayer(4, 1)
        g = graph(Chain(dense))
        g.trace_batch(loader())
        dense.parameters()[0].data = np.ones((5, 1))
        g.fast_loop(loader())
    """, "ValueError", "MatMulOp: cannot multiply (4, 4) by (5, 1)"),
    Case("Tensor/parameter-gradient-reshaped-after-trace", """
        dense = crv.DenseLayer(4, 2)
        g = graph(Chain(dense), crv.Adam(), targets=2)
        g.trace_batch(loader(targets=2))
        dense.parameters()[0].grad = np.ones((1, 1))
        g.fast_loop(loader(targets=2))
    """, "RuntimeError", "MatMulOp: the right operand gradient has shape (1, 1) but its value has shape (4, 2)"),
    Case("Tensor/bias-reshaped-before-adam-step", """
        dense = crv.DenseLayer(4, 2)
        g = graph(Chain(dense), crv.Adam(), targets=2)
        g.trace_batch(loader(targets=2))
        weight = dense.parameters()[0]
        weight.data = np.ones((4, 2))  # same shape: fine
        g.fast_loop(loader(targets=2))
        bias = dense.parameters()[1]
        bias.data, bias.grad = np.zeros((2, 2)), np.zeros((2, 2))
        g.fast_loop(loader(targets=2))
    """, "RuntimeError", "Adam: moment 1 does not match its parameter's shape"),
    Case("BatchNorm1dLayer/evaluation-forward-in-training-trace", """
        def forward(m, x):
            bn = m.chain[1]
            bn.eval()
            out = bn(m.chain[0](x))
            bn.train()
            return out
        g = graph(Calls(forward, crv.DenseLayer(4, 3), crv.BatchNorm1dLayer(3)), targets=3)
        g.trace_batch(loader(targets=3))
    """, "RuntimeError",
         "BatchNorm1d: backward in training mode needs a training-mode forward of the same batch first"),
    Case("DropoutLayer/evaluation-forward-in-training-trace", """
        def forward(m, x):
            drop = m.chain[1]
            drop.eval()
            out = drop(m.chain[0](x))
            drop.train()
            return out
        g = graph(Calls(forward, crv.DenseLayer(4, 3), crv.DropoutLayer(0.5)), targets=3)
        g.trace_batch(loader(targets=3))
    """, "RuntimeError",
         "DropoutOp: backward in training mode needs a training-mode forward of the same batch "
         "first (mask (0, 0), input (4, 3))"),
    Case("Module/predict-raises-restores-mode", """
        def forward(m, x):
            out = m.chain[0](x)
            if m.fail:
                raise ValueError("after the batch norm ran")
            return out
        model = Calls(forward, crv.BatchNorm1dLayer(4))
        model.fail = True
        try:
            model.predict(np.ones((3, 4)))
        except ValueError:
            pass
        model.fail = False
        g = graph(model, targets=4)
        g.trace_batch(loader(targets=4))
        # Only a training-mode forward moves the running mean.
        assert np.any(model.named_parameters()["l0.running_mean"].data != 0.0)
    """),
    Case("Layer/train-None-and-numbers", """
        layer = crv.DropoutLayer()
        layer.train(None)
        layer.train(0.5)
        layer.train(np.bool_(False))
    """),
    Case("Layer/train-str", "crv.ReLULayer().train('no')", "TypeError"),
    Case("Layer/no-constructor", "crv.Layer()", "TypeError"),

    # --- Module -----------------------------------------------------------------------------
    Case("register_module/None", "crv.Module().register_module('x', None)", "ValueError",
         "register_module: layer 'x' is None"),
    Case("register_module/itself", """
        m = crv.Module()
        m.register_module("me", m)
    """, "ValueError", "register_module: 'me' would make the module contain itself"),
    Case("register_module/cycle", """
        a, b = crv.Module(), crv.Module()
        a.register_module("b", b)
        b.register_module("a", a)
    """, "ValueError", "register_module: 'a' would make the module contain itself"),
    Case("register_module/not-a-layer", "crv.Module().register_module('x', 5)", "TypeError"),
    Case("register_module/name-None", "crv.Module().register_module(None, crv.ReLULayer())",
         "TypeError"),
    Case("Module/forward-returns-None", "Calls(lambda m, x: None).predict(np.ones((2, 2)))",
         "TypeError", "Module.forward must return a Tensor, got NoneType"),
    Case("Module/forward-returns-array", "Calls(lambda m, x: np.ones((2, 2))).predict(np.ones((2, 2)))",
         "TypeError", "Module.forward must return a Tensor, got ndarray"),
    Case("Module/forward-returns-None-in-trace", """
        g = graph(Calls(lambda m, x: None, crv.DenseLayer(4, 1)))
        try:
            g.trace_batch(loader())
        except TypeError:
            pass
        g.fast_loop(loader())
    """, "RuntimeError", "fast_loop: the graph has not been traced; call trace_batch first"),
    Case("Module/forward-feeds-a-tensor-from-a-temporary-tape", """
        # The recorded ops point at a tensor whose own tape Python drops when forward returns;
        # the graph's replays must not read it after it is freed.
        def forward(m, x):
            extra = crv.Tape().push_tensor(np.ones((4, 4), dtype=np.float32), False)
            return m.chain[0](extra)
        g = graph(Calls(forward, crv.DenseLayer(4, 1)))
        g.trace_batch(loader())
        gc.collect()
        junk = [np.full((4, 4), 7.0, dtype=np.float32) for _ in range(64)]
        g.fast_loop(loader())
        g.evaluate(loader())
    """),
    Case("Module/forward-not-overridden", "crv.Module().predict(np.ones((2, 2)))", "RuntimeError",
         'Tried to call pure virtual function "Module::forward"'),
    Case("Module/forward-raises-then-predicts", """
        calls = []
        def forward(m, x):
            calls.append(1)
            if len(calls) == 1:
                raise ValueError("first call fails")
            return m.chain[0](x)
        model = Calls(forward, crv.DenseLayer(2, 1))
        try:
            model.predict(np.ones((2, 2)))
        except ValueError:
            pass
        assert model.predict(np.ones((2, 2))).shape == (2, 1)
    """),
    Case("predict/None", "Chain(crv.DenseLayer(2, 1)).predict(None)", "TypeError"),
    Case("predict/3-d", "Chain(crv.DenseLayer(2, 1)).predict(np.ones((1, 2, 2)))", "TypeError"),
    Case("predict/strings", "Chain(crv.DenseLayer(2, 1)).predict(np.array([['a', 'b']]))", "TypeError"),
    Case("predict/non-contiguous-and-dtypes", """
        model = Chain(crv.DenseLayer(3, 2), crv.ReLULayer(), crv.DenseLayer(2, 2))
        base = np.arange(36, dtype=np.float32).reshape(6, 6) / 10
        x = base[::2, ::2]
        expected = model.predict(np.ascontiguousarray(x))
        for variant in (x, np.asfortranarray(x), x.astype(np.float64), x[::-1][::-1], x.tolist()):
            np.testing.assert_array_equal(model.predict(variant), expected)
    """),
    Case("predict/more-than-2**31-1-rows",
         "Chain(crv.ReLULayer()).predict(np.zeros((2**31, 0), dtype=np.float32))",
         "ValueError", "predict: input dimensions exceed 32-bit limits"),
    Case("predict/zero-rows", "assert Chain(crv.DenseLayer(3, 2)).predict(np.zeros((0, 3))).shape == (0, 2)"),
    Case("predict/nan-inf", """
        out = Chain(crv.DenseLayer(2, 2)).predict(np.array([[nan, 1.0], [inf, -inf], [1.0, 2.0]]))
        assert np.isnan(out[0]).all() and np.isfinite(out[2]).all()
    """),
    Case("save_weights/None", "Chain(crv.DenseLayer(2, 1)).save_weights(None)", "TypeError"),
    Case("save_weights/missing-directory", "Chain(crv.DenseLayer(2, 1)).save_weights('missing-dir/w.crv')",
         "FileNotFoundError", "Cannot open file for writing: missing-dir/w.crv"),
    Case("load_weights/missing-file", "Chain(crv.DenseLayer(2, 1)).load_weights('missing.crv')",
         "FileNotFoundError", "Cannot open file for reading: missing.crv"),
    Case("load_weights/empty-file", """
        open("empty.crv", "wb").close()
        Chain(crv.DenseLayer(2, 1)).load_weights("empty.crv")
    """, "RuntimeError", "Corrupt or truncated file empty.crv: entry count needs 8 bytes but only 0 remain"),
    Case("load_weights/huge-entry-count", """
        with open("huge.crv", "wb") as f:
            f.write((2**63).to_bytes(8, "little"))
        Chain(crv.DenseLayer(2, 1)).load_weights("huge.crv")
    """, "RuntimeError",
         "Corrupt or truncated file huge.crv: declares 9223372036854775808 entries but only 0 bytes remain"),
    Case("load_weights/directory", "Chain(crv.DenseLayer(2, 1)).load_weights('.')", "IsADirectoryError",
         "Cannot open file for reading: ."),

    # --- DataLoader -------------------------------------------------------------------------
    Case("DataLoader/None", "crv.DataLoader(None, np.ones((2, 1)), 1)", "TypeError"),
    Case("DataLoader/3-d", "crv.DataLoader(np.ones((2, 2, 2)), np.ones((2, 1)), 1)", "TypeError"),
    Case("DataLoader/row-mismatch", "crv.DataLoader(np.ones((3, 2)), np.ones((2, 1)), 1)",
         "RuntimeError", "Features and Targets must have same row count."),
    Case("DataLoader/batch-0", "crv.DataLoader(np.ones((3, 2)), np.ones((3, 1)), 0)", "ValueError",
         "DataLoader: batch_size must be at least 1"),
    Case("DataLoader/batch-negative", "crv.DataLoader(np.ones((3, 2)), np.ones((3, 1)), -1)",
         "TypeError"),
    Case("DataLoader/batch-2**64", "crv.DataLoader(np.ones((3, 2)), np.ones((3, 1)), 2**64)",
         "TypeError"),
    Case("DataLoader/batch-float", "crv.DataLoader(np.ones((3, 2)), np.ones((3, 1)), 2.0)",
         "TypeError"),
    Case("DataLoader/shuffle-str", "crv.DataLoader(np.ones((3, 2)), np.ones((3, 1)), 1, shuffle='no')",
         "TypeError"),
    Case("DataLoader/more-than-2**31-1-rows",
         # Zero columns: 2^31 rows that take no memory.
         "crv.DataLoader(np.zeros((2**31, 0)), np.zeros((2**31, 0)), 1)", "ValueError",
         "DataLoader: at most 2147483647 rows are supported"),
    Case("DataLoader/batch-2**64-1", """
        x, y = data(rows=10, features=4)
        g = graph()
        g.trace_batch(crv.DataLoader(x, y, 2**64 - 1, shuffle=True))
        assert g.fast_loop(crv.DataLoader(x, y, 2**64 - 1))[1] == 1  # one batch of all rows
        dropping = crv.DataLoader(x, y, 2**64 - 1, drop_last=True)
        for call in (g.trace_batch, g.fast_loop, g.evaluate):
            try:
                call(dropping)
            except ValueError as refused:
                assert "yields no batch: it holds 10 rows and drops batches shorter than 18446744073709551615" in str(refused), refused
            else:
                raise AssertionError("a loader that drops every batch was accepted")
    """),
    Case("DataLoader/zero-rows", """
        x = np.zeros((0, 4), dtype=np.float32)
        empty = crv.DataLoader(x, np.zeros((0, 1)), 4, shuffle=True)
        empty.reset()
        g = graph()
        g.trace_batch(empty)
    """, "ValueError", "trace_batch: the loader yields no batch: it holds 0 rows"),
    Case("DataLoader/zero-columns", """
        x, y = np.zeros((6, 0), dtype=np.float32), np.ones((6, 0), dtype=np.float32)
        model = Calls(lambda m, x: m.chain[0](x), crv.ReLULayer(), crv.DenseLayer(1, 1))
        g = graph(model)
        g.trace_batch(crv.DataLoader(x, y, 4))
        g.fast_fit(crv.DataLoader(x, y, 4), crv.DataLoader(x, y, 4), epochs=2, verbose=False)
        assert model.predict(x).shape == (6, 0)
    """),
    Case("DataLoader/nan-inf-training", """
        x, y = data(rows=12)
        x[3, 1], x[5, 2], y[7, 0] = nan, inf, -inf
        model = Chain(crv.DenseLayer(4, 5), crv.BatchNorm1dLayer(5), crv.ReLULayer(), crv.DenseLayer(5, 1))
        g = graph(model, crv.Adam())
        train = crv.DataLoader(x, y, 4, shuffle=True)
        g.trace_batch(train)
        g.fast_fit(train, crv.DataLoader(x, y, 5), epochs=4, n_iter_no_change=2, verbose=False)
        model.predict(x)
    """),
    Case("DataLoader/non-contiguous", """
        x = np.arange(80, dtype=np.float64).reshape(10, 8)[:, ::2] / 80
        y = np.asfortranarray(np.arange(10, dtype=np.int64).reshape(10, 1))
        g = graph()
        g.trace_batch(crv.DataLoader(x, y, 3))
        g.fast_fit(crv.DataLoader(x, y, 3), epochs=2, verbose=False)
    """),

    # --- losses, regulariser, optimisers, scheduler -----------------------------------------
    Case("Loss/forward-None", "crv.MSELoss().forward(None, tensor(2, 2))", "ValueError",
         "Loss.forward expects two Tensors, got None"),
    Case("Loss/forward-array", "crv.MSELoss().forward(np.ones((2, 2)), tensor(2, 2))", "TypeError"),
    Case("Loss/shape-mismatch", "crv.SoftmaxCrossEntropyLoss().forward(tensor(2, 3), tensor(2, 2))",
         "ValueError", "Loss: targets of shape (2, 2) do not match predictions of shape (2, 3)"),
    Case("Loss/row-mismatch", "crv.MSELoss().forward(tensor(2, 3), tensor(4, 3))",
         "ValueError", "Loss: targets of shape (4, 3) do not match predictions of shape (2, 3)"),
    Case("Loss/zero-size", """
        assert math.isnan(crv.MSELoss().forward(tensor(0, 3), tensor(0, 3)))
        crv.SoftmaxCrossEntropyLoss().forward(tensor(2, 0), tensor(2, 0))
        crv.SoftmaxCrossEntropyLoss().forward(tensor(0, 2), tensor(0, 2))
    """),
    Case("Loss/nan-inf", """
        assert math.isnan(crv.MSELoss().forward(tensor(2, 2, nan), tensor(2, 2)))
        crv.SoftmaxCrossEntropyLoss().forward(tensor(2, 2, inf), tensor(2, 2))
        crv.SoftmaxCrossEntropyLoss().forward(tensor(2, 2, -inf), tensor(2, 2))
    """),
    Case("Loss/trace-with-mismatched-targets", """
        g = graph(Chain(crv.DenseLayer(4, 3)))
        g.trace_batch(loader(targets=2))
    """, "ValueError", "Loss: targets of shape (4, 2) do not match predictions of shape (4, 3)"),
    Case("Loss/no-constructor", "crv.Loss()", "TypeError"),
    Case("L2Regularizer/str", "crv.L2Regularizer('x')", "TypeError"),
    Case("SGD/None", "crv.SGD(None)", "TypeError"),
    Case("Adam/str", "crv.Adam('fast')", "TypeError"),
    Case("optimisers-and-penalty/nan-inf-rates", """
        for make, value in ((crv.SGD, nan), (crv.Adam, inf), (crv.Adam, -1.0),
                            (crv.L2Regularizer, nan), (crv.L2Regularizer, inf),
                            (crv.L2Regularizer, -1e-4)):
            try:
                make(value)
            except ValueError as refused:
                assert "must be finite and not negative" in str(refused), refused
            else:
                raise AssertionError(f"{make.__name__}({value}) was accepted")
    """),
    Case("StepLR/None", "crv.StepLR(None, 1)", "ValueError", "StepLR expects an Optimizer, got None"),
    Case("StepLR/not-an-optimizer", "crv.StepLR(crv.MSELoss(), 1)", "TypeError"),
    Case("StepLR/step-sizes", """
        for step_size in (0, -3, -2**31, 2**31 - 1):
            scheduler = crv.StepLR(crv.SGD(), step_size, 0.5)
            for _ in range(5):
                scheduler.step()
    """),

    # --- JITGraph ---------------------------------------------------------------------------
    Case("JITGraph/model-None", "crv.JITGraph(None, crv.SGD(), crv.MSELoss())", "ValueError",
         "JITGraph needs a model, an optimizer and a loss, got None"),
    Case("JITGraph/optimizer-None", "crv.JITGraph(crv.ReLULayer(), None, crv.MSELoss())",
         "ValueError", "JITGraph needs a model, an optimizer and a loss, got None"),
    Case("JITGraph/loss-None", "crv.JITGraph(crv.ReLULayer(), crv.SGD(), None)", "ValueError",
         "JITGraph needs a model, an optimizer and a loss, got None"),
    Case("JITGraph/wrong-types", "crv.JITGraph(crv.SGD(), crv.SGD(), crv.MSELoss())", "TypeError"),
    Case("trace_batch/None", "graph().trace_batch(None)", "TypeError"),
    Case("fast_loop/None", "traced().fast_loop(None)", "TypeError"),
    Case("fast_loop/untraced", "graph().fast_loop(loader())", "RuntimeError",
         "fast_loop: the graph has not been traced; call trace_batch first"),
    Case("evaluate/untraced", "graph().evaluate(loader())", "RuntimeError",
         "evaluate: the graph has not been traced; call trace_batch first"),
    Case("fast_fit/untraced", "graph().fast_fit(loader(), epochs=1)", "RuntimeError",
         "fast_fit: the graph has not been traced; call trace_batch first"),
    Case("fast_fit/untraced-no-epochs", "graph().fast_fit(loader(), epochs=0)"),
    Case("fast_fit/epochs-missing", "traced().fast_fit(loader())", "TypeError"),
    Case("fast_fit/epochs-int-range", "traced().fast_fit(loader(), epochs=2**31)", "TypeError"),
    Case("fast_fit/epochs-None", "traced().fast_fit(loader(), epochs=None)", "TypeError"),
    Case("fast_fit/negative-epochs", "traced().fast_fit(loader(), epochs=-5)"),
    Case("fast_fit/huge-epochs-stops-early",
         "traced().fast_fit(loader(), epochs=2**31 - 1, tol=inf, n_iter_no_change=1, verbose=False)"),
    Case("fast_fit/nan-tol-and-patience", """
        g = traced()
        g.fast_fit(loader(), epochs=3, tol=nan, n_iter_no_change=-2**31, verbose=False)
        g.fast_fit(loader(), epochs=3, tol=-inf, n_iter_no_change=0, verbose=None)
    """),
    Case("fast_loop/column-mismatch", "traced().fast_loop(loader(features=5))", "ValueError",
         "fast_loop: the loader yields 5 feature and 1 target columns but the graph was traced with 4 and 1"),
    Case("evaluate/column-mismatch", "traced().evaluate(loader(targets=3))", "ValueError",
         "evaluate: the loader yields 4 feature and 3 target columns but the graph was traced with 4 and 1"),
    Case("fast_fit/validation-column-mismatch", "traced().fast_fit(loader(), loader(features=2), epochs=1)",
         "ValueError",
         "fast_fit: the loader yields 2 feature and 1 target columns but the graph was traced with 4 and 1"),
    Case("fast_loop/other-batch-sizes", """
        g = traced()
        for batch in (1, 3, 7, 100):
            g.fast_loop(loader(batch=batch))
            g.evaluate(loader(batch=batch))
    """),
    Case("trace_batch/failed-retrace-leaves-graph-untraced", """
        fail = []
        def forward(m, x):
            if fail:
                raise ValueError("no")
            return m.chain[0](x)
        g = graph(Calls(forward, crv.DenseLayer(4, 1)), crv.Adam())
        g.trace_batch(loader())
        fail.append(True)
        try:
            g.trace_batch(loader())
        except ValueError:
            pass
        g.evaluate(loader())
    """, "RuntimeError", "evaluate: the graph has not been traced; call trace_batch first"),
    Case("JITGraph/plain-layer-model", """
        g = graph(crv.DenseLayer(4, 1), crv.Adam())
        g.trace_batch(loader())
        g.fast_fit(loader(), loader(), epochs=2, verbose=False)
        g.save_checkpoint("plain")
        assert os.path.exists("plain.opt.crv") and not os.path.exists("plain.weights.crv")
        g.load_checkpoint("plain")
    """),
    Case("set_scheduler/None", "traced().set_scheduler(None)"),
    Case("set_scheduler/wrong-type", "traced().set_scheduler(crv.SGD())", "TypeError"),
    Case("save_checkpoint/None", "traced().save_checkpoint(None)", "TypeError"),
    Case("save_checkpoint/missing-directory", "traced().save_checkpoint('missing-dir/ck')",
         "FileNotFoundError", "Cannot open file for writing: missing-dir/ck.weights.crv"),
    Case("load_checkpoint/missing-files", "traced().load_checkpoint('missing')", "FileNotFoundError",
         "Cannot open file for reading: missing.weights.crv"),
    Case("load_checkpoint/moment-shapes-differ", """
        g = graph(crv.DenseLayer(4, 1), crv.Adam())
        g.trace_batch(loader())
        g.save_checkpoint("narrow")
        other = graph(crv.DenseLayer(4, 2), crv.Adam(), targets=2)
        other.trace_batch(loader(targets=2))
        other.load_checkpoint("narrow")
    """, "RuntimeError", "Optimizer state narrow.opt.crv: moment 0 has shape (4, 1) but its parameter has (4, 2)"),
    Case("load_checkpoint/truncated-optimizer-state", """
        g = graph(crv.DenseLayer(4, 1), crv.Adam())
        g.trace_batch(loader())
        g.save_checkpoint("cut")
        data = open("cut.opt.crv", "rb").read()
        for size in (0, 3, 11, len(data) - 1):
            open("cut.opt.crv", "wb").write(data[:size])
            try:
                g.load_checkpoint("cut")
            except RuntimeError as exc:
                expected = ("Optimizer state cut.opt.crv is empty" if size == 0
                            else "Corrupt or truncated file cut.opt.crv: ")
                assert str(exc).startswith(expected), exc
            else:
                raise AssertionError(f"a state cut to {size} bytes was accepted")
        open("cut.opt.crv", "wb").write(data)
        g.load_checkpoint("cut")
    """),
    Case("load_checkpoint/empty-state-for-sgd", """
        g = traced()
        g.save_checkpoint("sgd")
        assert os.path.getsize("sgd.opt.crv") == 0
        g.load_checkpoint("sgd")
    """),
    Case("load_checkpoint/before-trace", """
        g = traced(optimizer=crv.Adam())
        g.save_checkpoint("ck")
        graph(optimizer=crv.Adam()).load_checkpoint("ck")
    """, "RuntimeError",
         "Optimizer state ck.opt.crv holds 2 moments but the optimizer has 0 parameters "
         "(the graph was never traced: load a checkpoint after trace_batch)"),
]


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "") or bool(
        os.environ.get("CRV_UNDER_SANITIZER"))


CHILD = textwrap.dedent('''
    import json, os, sys, textwrap, traceback
    if not {sanitized}:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    cases = json.load(open(sys.argv[1]))
    start = int(sys.argv[2])
    prelude = compile({prelude!r}, "<prelude>", "exec")
    out = open(sys.argv[3], "a", buffering=1)
    for index in range(start, len(cases)):
        case = cases[index]
        out.write(json.dumps({{"start": index}}) + "\\n")
        namespace = {{"__name__": "hostile_case"}}
        exec(prelude, namespace)
        result = {{"index": index, "raised": None, "message": None}}
        try:
            exec(compile(textwrap.dedent(case["code"]), case["id"], "exec"), namespace)
        except BaseException as exc:
            result["raised"] = type(exc).__name__
            result["message"] = str(exc)
            result["traceback"] = traceback.format_exc(limit=4)
        del namespace
        import gc
        gc.collect()
        out.write(json.dumps(result) + "\\n")
''')


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Runs the whole table in as few child interpreters as crashes allow."""
    work = tmp_path_factory.mktemp("hostile")
    table = work / "cases.json"
    table.write_text(json.dumps([{"id": c.id, "code": c.code} for c in CASES]))
    script = work / "child.py"
    script.write_text(CHILD.format(sanitized=under_sanitizer(), prelude=PRELUDE))
    results = {}
    budget = 600 if under_sanitizer() else 120
    start = 0
    attempt = 0
    while start < len(CASES):
        attempt += 1
        log = work / f"results-{attempt}.jsonl"
        proc = subprocess.Popen([sys.executable, str(script), str(table), str(start), str(log)],
                                cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            stdout, stderr = proc.communicate(timeout=budget)
            hung = False
        except subprocess.TimeoutExpired:
            proc.kill()
            stdout, stderr = proc.communicate()
            hung = True
        running = None
        for line in log.read_text().splitlines() if log.exists() else []:
            record = json.loads(line)
            if "start" in record:
                running = record["start"]
            else:
                results[CASES[record["index"]].id] = record
                running = None
        if running is None and proc.returncode == 0 and not hung:
            break
        if running is None:
            # The child died between cases (at exit, or before the first case started).
            results.setdefault("<child>", {"crash": f"returncode {proc.returncode}",
                                           "stderr": stderr[-3000:]})
            break
        what = "hung (killed after %d s)" % budget if hung else f"returncode {proc.returncode}"
        results[CASES[running].id] = {"crash": what, "stderr": stderr[-3000:],
                                      "stdout": stdout[-1000:]}
        start = running + 1
    return results


def test_children_exit_cleanly(outcomes):
    assert "<child>" not in outcomes, outcomes.get("<child>")


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_hostile_input(case, outcomes):
    result = outcomes.get(case.id)
    assert result is not None, "the case never ran"
    assert "crash" not in result, f"the child process {result['crash']}:\n{result['stderr']}"
    if case.raises is None:
        assert result["raised"] is None, result.get("traceback")
        return
    assert result["raised"] == case.raises, result.get("traceback")
    if case.message is not None:
        assert result["message"] == case.message
