"""The Python surface of crv_core: names, registration order, class relations, docstrings,
argument names and defaults, and how matrices, scalars and errors cross the boundary."""

import numpy as np
import pytest

import crv_core

REGISTRATION_ORDER = [
    "set_seed", "Tensor", "Op", "Tape", "Layer", "Module", "DataLoader",
    "Loss", "MSELoss", "SoftmaxCrossEntropyLoss", "Regularizer", "L2Regularizer",
    "Optimizer", "SGD", "Adam", "Scheduler", "StepLR",
    "DenseLayer", "ReLULayer", "LeakyReLULayer", "DropoutLayer", "BatchNorm1dLayer",
    "Conv2dLayer", "JITGraph",
]


def framed(*lines):
    return "\n" + "\n".join(lines) + "\n"


def signature_line(func):
    return func.__doc__.split("\n", 1)[0]


def user_doc(func):
    """The docstring a function was registered with: pybind puts the signature line first,
    then an empty line, the text, and a closing line break."""
    doc = func.__doc__
    first, sep, rest = doc.partition("\n")
    assert sep, f"no signature line in {doc!r}"
    if rest == "":
        return None
    assert rest.startswith("\n") and rest.endswith("\n"), repr(doc)
    return rest[1:-1]


def split_top_level(text):
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


def parameters(func):
    """(name, default text or None) for every parameter after `self` of the signature line."""
    line = signature_line(func)
    open_at = line.index("(")
    depth = 0
    for close_at in range(open_at, len(line)):
        depth += {"(": 1, ")": -1}.get(line[close_at], 0)
        if depth == 0:
            break
    params = []
    for part in split_top_level(line[open_at + 1:close_at]):
        name, _, rest = part.partition(":")
        _, eq, default = rest.rpartition(" = ")
        params.append((name.strip(), default if eq else None))
    return [p for p in params if p[0] != "self"]


def test_module_docstring():
    assert crv_core.__doc__ == "C++ Core Engine for Corvane"


# What the import system sets on every extension module; everything else is ours.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_exactly_the_registered_names_in_registration_order():
    names = [name for name in vars(crv_core) if name not in IMPORT_ATTRIBUTES]
    assert names == REGISTRATION_ORDER


@pytest.mark.parametrize("sub, base", [
    ("Module", "Layer"), ("DenseLayer", "Layer"), ("ReLULayer", "Layer"),
    ("LeakyReLULayer", "Layer"), ("DropoutLayer", "Layer"), ("BatchNorm1dLayer", "Layer"),
    ("Conv2dLayer", "Layer"), ("MSELoss", "Loss"), ("SoftmaxCrossEntropyLoss", "Loss"),
    ("L2Regularizer", "Regularizer"), ("SGD", "Optimizer"), ("Adam", "Optimizer"),
    ("StepLR", "Scheduler"),
])
def test_subclass_relations(sub, base):
    sub_cls, base_cls = getattr(crv_core, sub), getattr(crv_core, base)
    assert issubclass(sub_cls, base_cls)
    own_bases = [b.__name__ for b in sub_cls.__mro__[1:] if b.__module__ == "crv_core"]
    assert own_bases == [base]


@pytest.mark.parametrize("name", ["Tensor", "Op", "Tape", "Layer", "DataLoader", "Loss",
                                  "Regularizer", "Optimizer", "Scheduler", "JITGraph"])
def test_root_classes_have_no_registered_base(name):
    cls = getattr(crv_core, name)
    assert [b for b in cls.__mro__[1:] if b.__module__ == "crv_core"] == []


@pytest.mark.parametrize("name", ["Layer", "Loss", "Optimizer", "Regularizer", "Scheduler",
                                  "Tensor"])
def test_abstract_classes_cannot_be_constructed(name):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(crv_core, name)()


CLASS_DOCS = {
    "Tensor": framed(
        "Dense value-and-gradient container used by the autograd engine.",
        "",
        "Tensors store the forward value in row-major Eigen storage and, when",
        "gradients are enabled, a matching gradient buffer that is accumulated during",
        "backpropagation."),
    "Op": framed(
        "Base interface for a differentiable primitive recorded on the tape.",
        "",
        "Ops encapsulate a forward computation together with its adjoint so the tape",
        "can replay the graph without heap allocations in the training loop."),
    "Tape": framed(
        "Arena-style memory allocator and operation replay log.",
        "",
        "The tape owns all transient tensors it allocates. Callers receive raw",
        "pointers for convenience, but the lifetime is tied to the tape and must not",
        "be managed manually."),
}


@pytest.mark.parametrize("name", sorted(CLASS_DOCS))
def test_class_docstrings(name):
    assert getattr(crv_core, name).__doc__ == CLASS_DOCS[name]


FUNCTION_DOCS = [
    (crv_core.set_seed, framed(
        "Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.",
        "",
        "Args:",
        "  seed: Seed value to apply to the global generators.")),
    (crv_core.Op.__init__, None),
    (crv_core.Op.forward, framed("Execute the forward pass for the primitive.")),
    (crv_core.Op.backward, framed("Accumulate gradients for the primitive inputs.")),
    (crv_core.Tensor.__repr__, None),
    (crv_core.Tape.__init__, framed(
        "Construct a tape that optionally records ops for replay.",
        "",
        "Args:",
        "  record_ops: Whether ops should be stored for backward replay.")),
    (crv_core.Tape.alloc_tensor, framed(
        "Allocate a tensor from the tape's arena.",
        "",
        "Args:",
        "  rows: Number of rows.",
        "  cols: Number of columns.",
        "  requires_grad: Whether the tensor participates in autograd.",
        "",
        "Returns:",
        "  Pointer to the tape-owned tensor.")),
    (crv_core.Tape.push_tensor, framed(
        "Copy a dense matrix into tape-owned storage.",
        "",
        "Args:",
        "  data: Matrix value to push.",
        "  requires_grad: Whether the resulting tensor requires gradients.",
        "",
        "Returns:",
        "  Pointer to the tape-owned tensor.")),
    (crv_core.Tape.record_op, framed("Record an op for future replay if recording is enabled.")),
    (crv_core.Tape.backward, framed("Alias for replaying the backward pass.")),
    (crv_core.Tape.reset, framed("Clear the recorded graph and rewind arena allocation.")),
]


@pytest.mark.parametrize("func, expected", FUNCTION_DOCS,
                         ids=[f.__qualname__ for f, _ in FUNCTION_DOCS])
def test_function_docstrings(func, expected):
    assert signature_line(func).startswith(func.__name__ + "(")
    assert user_doc(func) == expected


# Single-precision defaults reach Python as the double nearest the float32 constant.
SIGNATURES = [
    (crv_core.set_seed, [("seed", None)]),
    (crv_core.Tape.__init__, [("record_ops", "True")]),
    (crv_core.Tape.alloc_tensor, [("rows", None), ("cols", None), ("requires_grad", "True")]),
    (crv_core.Tape.push_tensor, [("data", None), ("requires_grad", "True")]),
    (crv_core.Tape.record_op, [("op", None)]),
    (crv_core.Tape.backward, []),
    (crv_core.Tape.reset, []),
    (crv_core.Op.forward, []),
    (crv_core.Op.backward, []),
    (crv_core.LeakyReLULayer.__init__, [("alpha", "0.009999999776482582")]),
    (crv_core.SGD.__init__, [("learning_rate", "0.009999999776482582")]),
    (crv_core.Adam.__init__, [("learning_rate", "0.0010000000474974513")]),
    (crv_core.L2Regularizer.__init__, [("l2", "9.999999747378752e-05")]),
    (crv_core.BatchNorm1dLayer.__init__, [("num_features", None),
                                          ("eps", "9.999999747378752e-06"),
                                          ("momentum", "0.10000000149011612")]),
]


@pytest.mark.parametrize("func, expected", SIGNATURES,
                         ids=[f.__qualname__ for f, _ in SIGNATURES])
def test_argument_names_and_defaults(func, expected):
    assert parameters(func) == expected


def test_float_defaults_are_the_single_precision_constants():
    # The literals above are what float32 rounding gives, computed here independently.
    assert repr(float(np.float32(0.01))) == "0.009999999776482582"
    assert repr(float(np.float32(0.001))) == "0.0010000000474974513"
    assert repr(float(np.float32(1e-4))) == "9.999999747378752e-05"
    assert repr(float(np.float32(1e-5))) == "9.999999747378752e-06"
    assert repr(float(np.float32(0.1))) == "0.10000000149011612"


def test_keyword_arguments_reach_the_engine():
    tape = crv_core.Tape(record_ops=True)
    t = tape.alloc_tensor(rows=2, cols=3, requires_grad=False)
    assert t.data.shape == (2, 3) and not t.requires_grad
    p = tape.push_tensor(data=np.ones((1, 2), np.float32), requires_grad=True)
    assert p.requires_grad and p.grad.shape == (1, 2)
    crv_core.set_seed(seed=5)


@pytest.mark.parametrize("value, expected", [
    ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
    ([[0.5, -1.25, 3]], [[0.5, -1.25, 3.0]]),
    (np.array([[1.5, 2.5]], dtype=np.float64), [[1.5, 2.5]]),
    (np.array([[1, 0], [0, 7]], dtype=np.int32), [[1.0, 0.0], [0.0, 7.0]]),
    ([1, 2, 3], [[1.0], [2.0], [3.0]]),
])
def test_matrix_arguments_accept_anything_numpy_converts(value, expected):
    t = crv_core.Tape().push_tensor(value, False)
    assert t.data.dtype == np.float32
    np.testing.assert_array_equal(t.data, np.array(expected, dtype=np.float32))


@pytest.mark.parametrize("value", [np.zeros((2, 2, 2), np.float32), [[[1.0]]], "text"])
def test_matrix_arguments_refuse_what_is_not_a_matrix(value):
    tape = crv_core.Tape()
    first = tape.alloc_tensor(1, 1)
    tape.reset()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tape.push_tensor(value)
    # Nothing was called: the refused push took no slot.
    assert tape.alloc_tensor(1, 1) is first


@pytest.mark.parametrize("flag, expected", [
    (True, True), (False, False), (None, False), (np.bool_(True), True),
    (np.bool_(False), False), (0, False), (3, True), (0.0, False), (0.5, True),
])
def test_bool_parameters(flag, expected):
    t = crv_core.Tape().alloc_tensor(1, 2, flag)
    assert t.requires_grad is expected


@pytest.mark.parametrize("rows", [2.0, 2**31, -(2**31) - 1, "2"])
def test_int_parameters_refuse_floats_and_out_of_range(rows):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        crv_core.Tape().alloc_tensor(rows, 1)


def test_int_parameters_accept_numpy_integers():
    t = crv_core.Tape().alloc_tensor(np.int64(3), np.int32(2))
    assert t.data.shape == (3, 2)


def _forward_outside_tape():
    tape = crv_core.Tape()
    crv_core.ReLULayer().forward(tape.alloc_tensor(1, 1))


def _mismatched_loader():
    crv_core.DataLoader(np.zeros((5, 2), np.float32), np.zeros((4, 1), np.float32), 2)


@pytest.mark.parametrize("call, message", [
    (_forward_outside_tape, "No active tape context."),
    (_mismatched_loader, "Features and Targets must have same row count."),
    (lambda: crv_core.Op().forward(),
     'Tried to call pure virtual function "tarvic::autograd::Op::forward"'),
])
def test_native_errors_arrive_as_runtime_error_with_their_message(call, message):
    with pytest.raises(RuntimeError) as info:
        call()
    assert type(info.value) is RuntimeError
    assert info.value.args == (message,)
