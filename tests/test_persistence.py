"""Weights files and training checkpoints: exact bytes, round trips, name matching, the messages
of refused files, all-or-nothing writes, damaged and truncated files, and exact resumption."""

import errno
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import crv_core as crv

HERE = os.path.dirname(os.path.abspath(__file__))


class Net(crv.Module):
    def __init__(self, n_in=2, n_out=3):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(n_in, n_out))

    def forward(self, x):
        return self.fc1(x)


class Wider(crv.Module):
    """fc1 as in Net, plus fc2."""

    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(2, 3))
        self.fc2 = self.register_module("fc2", crv.DenseLayer(3, 1))

    def forward(self, x):
        return self.fc2(self.fc1(x))


class Nested(crv.Module):
    def __init__(self):
        super().__init__()
        self.block = self.register_module("block", Wider())
        self.bn = self.register_module("bn", crv.BatchNorm1dLayer(1))

    def forward(self, x):
        return self.bn(self.block(x))


class Empty(crv.Module):
    def __init__(self, with_activation):
        super().__init__()
        if with_activation:
            self.act = self.register_module("act", crv.ReLULayer())

    def forward(self, x):
        return x


def u64(v):
    return struct.pack("<Q", v)


def i64(v):
    return struct.pack("<q", v)


def entry(name, values, shape=None):
    values = np.asarray(values, dtype="<f4")
    rows, cols = shape or values.shape
    name = name.encode()
    return u64(len(name)) + name + i64(rows) + i64(cols) + values.tobytes()


def weights_blob(*entries):
    return u64(len(entries)) + b"".join(entries)


def values_of(model):
    return {k: np.array(t.data) for k, t in model.named_parameters().items()}


def set_values(model, values):
    params = model.named_parameters()
    for name, v in values.items():
        params[name].data = np.asarray(v, dtype=np.float32)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_bit_equal(actual, expected):
    assert actual.keys() == expected.keys()
    for k in expected:
        np.testing.assert_array_equal(bits(actual[k]), bits(expected[k]), err_msg=k)


BIAS = np.array([[0.5, -1.25, 3.0]], np.float32)
WEIGHT = np.array([[1.0, 2.0, -0.0], [np.pi, -1e-38, 6.5e4]], np.float32)


# ---------------------------------------------------------------------------------------------
# the weights file

def test_dense_module_file_byte_for_byte(tmp_path):
    model = Net()
    set_values(model, {"fc1.bias": BIAS, "fc1.weight": WEIGHT})
    path = tmp_path / "m.weights.crv"
    model.save_weights(str(path))
    expected = weights_blob(entry("fc1.bias", BIAS), entry("fc1.weight", WEIGHT))
    assert len(expected) == 110
    assert path.read_bytes() == expected


@pytest.mark.parametrize("with_activation", [False, True])
def test_module_without_parameters_writes_an_empty_count(tmp_path, with_activation):
    path = tmp_path / "empty.crv"
    Empty(with_activation).save_weights(str(path))
    assert path.read_bytes() == bytes(8)
    model = Net()
    before = values_of(model)
    model.load_weights(str(path))
    assert_bit_equal(values_of(model), before)


def test_round_trip_is_bit_exact_including_special_values(tmp_path, rng):
    crv.set_seed(5)
    model = Nested()
    special = np.array([[np.nan, -np.inf], [np.inf, -0.0], [1e-45, -3.4e38]], np.float32)
    payload_nan = np.array([[0x7FC12345, 0xFFA00001, 0x00000001]], np.uint32).view(np.float32)
    set_values(model, {"block.fc1.weight": special.reshape(2, 3), "block.fc1.bias": payload_nan})
    # Train mode forward through the batch normalisation moves its running statistics.
    graph = crv.JITGraph(model, crv.SGD(0.01), crv.MSELoss())
    x = rng.normal(size=(8, 2)).astype(np.float32)
    set_values(model, {"block.fc1.weight": rng.normal(size=(2, 3))})
    graph.trace_batch(crv.DataLoader(x, rng.normal(size=(8, 1)).astype(np.float32), 8))
    set_values(model, {"block.fc1.weight": special.reshape(2, 3), "block.fc1.bias": payload_nan})
    saved = values_of(model)
    assert saved["bn.running_mean"][0, 0] != 0.0  # the statistics are not the initial ones

    path = tmp_path / "nested.crv"
    model.save_weights(str(path))
    for name in saved:  # scribble over everything, then load back
        model.named_parameters()[name].data = np.full(saved[name].shape, 7.0, np.float32)
    model.load_weights(str(path))
    assert_bit_equal(values_of(model), saved)

    crv.set_seed(99)
    fresh = Nested()
    fresh.load_weights(str(path))
    assert_bit_equal(values_of(fresh), saved)
    assert sorted(saved) == ["block.fc1.bias", "block.fc1.weight", "block.fc2.bias",
                             "block.fc2.weight", "bn.bias", "bn.running_mean", "bn.running_var",
                             "bn.weight"]


def test_unknown_names_are_skipped_and_missing_ones_left_alone(tmp_path):
    crv.set_seed(1)
    wide, small = Wider(), Net()
    wide_path, small_path = tmp_path / "wide.crv", tmp_path / "small.crv"
    wide.save_weights(str(wide_path))
    small.save_weights(str(small_path))
    small_values = values_of(small)

    small.load_weights(str(wide_path))  # fc2.* are not in the small model
    assert_bit_equal(values_of(small), {k: v for k, v in values_of(wide).items() if "fc1" in k})

    crv.set_seed(2)
    other = Wider()
    fc2_before = {k: v for k, v in values_of(other).items() if "fc2" in k}
    other.load_weights(str(small_path))  # the file does not mention fc2.*
    after = values_of(other)
    assert_bit_equal({k: v for k, v in after.items() if "fc2" in k}, fc2_before)
    assert_bit_equal({k: v for k, v in after.items() if "fc1" in k}, small_values)


def test_entries_in_any_order_and_the_last_duplicate_wins(tmp_path):
    path = tmp_path / "dup.crv"
    first_bias = np.ones((1, 3), np.float32)
    path.write_bytes(weights_blob(entry("fc1.weight", WEIGHT), entry("fc1.bias", first_bias),
                                  entry("zzz", np.ones((2, 2))), entry("fc1.bias", BIAS)))
    model = Net()
    model.load_weights(str(path))
    assert_bit_equal(values_of(model), {"fc1.bias": BIAS, "fc1.weight": WEIGHT})


def test_shape_mismatch_is_refused_before_anything_loads(tmp_path):
    path = tmp_path / "transposed.crv"
    path.write_bytes(weights_blob(entry("fc1.bias", BIAS), entry("fc1.weight", WEIGHT.T)))
    model = Net()
    before = values_of(model)
    with pytest.raises(RuntimeError) as err:
        model.load_weights(str(path))
    assert str(err.value) == "Tensor shape mismatch in saved weights for layer: fc1.weight"
    assert_bit_equal(values_of(model), before)


@pytest.mark.parametrize("case, error", [
    ("read_missing", FileNotFoundError), ("read_directory", IsADirectoryError),
    ("write_no_directory", FileNotFoundError), ("write_onto_directory", IsADirectoryError)])
def test_cannot_open_messages(tmp_path, case, error):
    model = Net()
    before = values_of(model)
    if case == "read_missing":
        path, op, prefix = tmp_path / "absent.crv", model.load_weights, "reading"
    elif case == "read_directory":
        path, op, prefix = tmp_path, model.load_weights, "reading"
    elif case == "write_no_directory":
        path, op, prefix = tmp_path / "no" / "such.crv", model.save_weights, "writing"
    else:
        (tmp_path / "dir.crv").mkdir()
        path, op, prefix = tmp_path / "dir.crv", model.save_weights, "writing"
    with pytest.raises(error) as err:
        op(str(path))
    assert str(err.value) == f"Cannot open file for {prefix}: {path}"
    assert err.value.errno == {FileNotFoundError: errno.ENOENT,
                               IsADirectoryError: errno.EISDIR}[error]
    assert_bit_equal(values_of(model), before)
    assert [p.name for p in tmp_path.iterdir() if ".tmp" in p.name] == []


def test_saving_through_a_link_keeps_the_link_and_the_permissions(tmp_path):
    real, link = tmp_path / "real.crv", tmp_path / "link.crv"
    real.write_bytes(b"old")
    os.chmod(real, 0o640)
    link.symlink_to(real)
    model = Net()
    model.save_weights(str(link))
    assert link.is_symlink()
    assert len(real.read_bytes()) == 110
    assert real.stat().st_mode & 0o777 == 0o640


# ---------------------------------------------------------------------------------------------
# damaged and truncated weights files

def test_every_truncation_of_a_weights_file_is_refused(tmp_path):
    full = weights_blob(entry("fc1.bias", BIAS), entry("fc1.weight", WEIGHT))
    path = tmp_path / "cut.weights.crv"
    model = Net()
    before = values_of(model)
    for size in range(len(full)):
        path.write_bytes(full[:size])
        with pytest.raises(RuntimeError, match=str(path)):
            model.load_weights(str(path))
        assert_bit_equal(values_of(model), before)  # refused before anything was loaded
    path.write_bytes(full)
    model.load_weights(str(path))
    assert_bit_equal(values_of(model), {"fc1.bias": BIAS, "fc1.weight": WEIGHT})


BIG = 1 << 62
DAMAGED_WEIGHTS = {
    "huge_count": u64(1 << 60) + entry("fc1.bias", BIAS),
    "count_beyond_entries": u64(3) + entry("fc1.bias", BIAS) + entry("fc1.weight", WEIGHT),
    "huge_name_length": u64(1) + u64(BIG) + b"fc1.bias",
    "max_name_length": u64(1) + u64(2**64 - 1) + b"fc1.bias",
    "negative_rows_unknown": u64(1) + entry("zz", [], (-1, 3)),
    "negative_cols_known": u64(1) + entry("fc1.bias", [], (1, -3)),
    "negative_both_unknown": u64(1) + entry("zz", np.ones(4), (-2, -2)),
    "huge_values_unknown": u64(1) + entry("zz", [], (1 << 31, 1 << 31)),
    "overflowing_shape_unknown": u64(1) + entry("zz", np.ones(4), (BIG, BIG)),
    "overflowing_shape_known": u64(1) + entry("fc1.bias", np.ones(4), (1 << 33, 1 << 31)),
    "values_short_known": u64(1) + entry("fc1.bias", [1.0, 2.0], (1, 3)),
}


@pytest.mark.parametrize("case", sorted(DAMAGED_WEIGHTS))
def test_damaged_weights_files_are_refused_naming_the_file(tmp_path, case):
    path = tmp_path / f"{case}.weights.crv"
    path.write_bytes(DAMAGED_WEIGHTS[case])
    model = Net()
    before = values_of(model)
    with pytest.raises(RuntimeError) as err:
        model.load_weights(str(path))
    assert str(path) in str(err.value)
    assert_bit_equal(values_of(model), before)  # nothing was loaded before the damage


# ---------------------------------------------------------------------------------------------
# checkpoints

def traced_graph(model=None, optimizer=None, rng_seed=0, n_out=3, batches=1):
    model = model or Net()
    graph = crv.JITGraph(model, optimizer or crv.Adam(), crv.MSELoss())
    rng = np.random.default_rng(rng_seed)
    x = rng.normal(size=(2 * batches, 2)).astype(np.float32)
    y = rng.normal(size=(2 * batches, n_out)).astype(np.float32)
    loader = crv.DataLoader(x, y, 2, shuffle=False)
    graph.trace_batch(loader)
    return model, graph, loader


def state_bytes(graph, tmp_path, name="probe"):
    graph.save_checkpoint(str(tmp_path / name))
    return (tmp_path / f"{name}.opt.crv").read_bytes()


def test_adam_state_file_layout(tmp_path):
    crv.set_seed(0)
    model, graph, loader = traced_graph(batches=4)
    grads = [np.array(p.grad) for p in model.parameters()]  # of the trace's single step
    graph.save_checkpoint(str(tmp_path / "run"))
    data = (tmp_path / "run.opt.crv").read_bytes()
    assert len(data) == 116
    assert (tmp_path / "run.weights.crv").stat().st_size == 110

    steps, count = struct.unpack_from("<iQ", data, 0)
    assert (steps, count) == (1, 2)
    offset, firsts = 12, []
    for shape in [(2, 3), (1, 3)]:  # parameters() order: weight, then bias
        assert struct.unpack_from("<qq", data, offset) == shape
        offset += 16
        n = shape[0] * shape[1]
        firsts.append(np.frombuffer(data, "<f4", n, offset).reshape(shape))
        offset += 4 * n
    seconds = []
    for shape in [(2, 3), (1, 3)]:
        n = shape[0] * shape[1]
        seconds.append(np.frombuffer(data, "<f4", n, offset).reshape(shape))
        offset += 4 * n
    assert offset == len(data)
    for g, m, v in zip(grads, firsts, seconds):  # one step from zero moments
        np.testing.assert_allclose(m, 0.1 * g, rtol=1e-5)
        np.testing.assert_allclose(v, 0.001 * g * g, rtol=1e-4)

    graph.fast_loop(loader)
    assert struct.unpack_from("<i", state_bytes(graph, tmp_path))[0] == 4


def test_sgd_checkpoint_has_an_empty_state_file(tmp_path):
    crv.set_seed(0)
    model, graph, _ = traced_graph(optimizer=crv.SGD(0.1))
    graph.save_checkpoint(str(tmp_path / "run"))
    assert (tmp_path / "run.opt.crv").read_bytes() == b""
    saved = values_of(model)
    set_values(model, {"fc1.bias": BIAS})
    changed = values_of(model)
    (tmp_path / "run.opt.crv").write_bytes(b"not the empty state of SGD")
    with pytest.raises(RuntimeError, match="but the optimizer is SGD"):
        graph.load_checkpoint(str(tmp_path / "run"))
    assert_bit_equal(values_of(model), changed)  # all or nothing
    (tmp_path / "run.opt.crv").write_bytes(b"")
    graph.load_checkpoint(str(tmp_path / "run"))
    assert_bit_equal(values_of(model), saved)


def test_bare_layer_model_has_only_a_state_file(tmp_path):
    crv.set_seed(0)
    layer = crv.DenseLayer(2, 3)
    _, graph, _ = traced_graph(model=layer)
    graph.save_checkpoint(str(tmp_path / "bare"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bare.opt.crv"]
    assert (tmp_path / "bare.opt.crv").stat().st_size == 116
    graph.load_checkpoint(str(tmp_path / "bare"))  # no weights file is looked for


def test_missing_state_file_loads_the_weights_silently(tmp_path):
    crv.set_seed(0)
    model, graph, _ = traced_graph()
    graph.save_checkpoint(str(tmp_path / "run"))
    saved, state = values_of(model), state_bytes(graph, tmp_path, "state_before")
    os.remove(tmp_path / "run.opt.crv")
    graph.fast_loop(traced_graph(rng_seed=3, batches=3)[2])  # move weights and moments on
    set_values(model, {"fc1.bias": BIAS})
    graph.load_checkpoint(str(tmp_path / "run"))
    assert_bit_equal(values_of(model), saved)
    assert state_bytes(graph, tmp_path, "state_after") != state  # moments not touched


def test_missing_weights_file_is_an_error_and_keeps_the_optimizer(tmp_path):
    crv.set_seed(0)
    model, graph, _ = traced_graph()
    graph.save_checkpoint(str(tmp_path / "run"))
    os.remove(tmp_path / "run.weights.crv")
    other = crv.Adam()
    _, second, loader = traced_graph(model=Net(), optimizer=other, rng_seed=4, batches=2)
    second.fast_loop(loader)
    state = state_bytes(second, tmp_path, "before")
    base = str(tmp_path / "run")
    with pytest.raises(FileNotFoundError) as err:
        second.load_checkpoint(base)
    assert str(err.value) == "Cannot open file for reading: " + base + ".weights.crv"
    assert state_bytes(second, tmp_path, "after") == state


def test_adam_checkpoint_moves_to_a_fresh_graph(tmp_path):
    crv.set_seed(0)
    model, graph, loader = traced_graph(batches=3)
    graph.fast_loop(loader)
    graph.save_checkpoint(str(tmp_path / "run"))
    state = (tmp_path / "run.opt.crv").read_bytes()

    crv.set_seed(7)
    other_model, other, _ = traced_graph(model=Net(), rng_seed=9)
    other.load_checkpoint(str(tmp_path / "run"))
    assert_bit_equal(values_of(other_model), values_of(model))
    assert state_bytes(other, tmp_path, "copy") == state  # moments and step count
    # The same next update in both.
    rng = np.random.default_rng(11)
    x, y = rng.normal(size=(4, 2)).astype(np.float32), rng.normal(size=(4, 3)).astype(np.float32)
    assert graph.fast_loop(crv.DataLoader(x, y, 2, shuffle=False)) == other.fast_loop(
        crv.DataLoader(x, y, 2, shuffle=False))
    assert_bit_equal(values_of(other_model), values_of(model))


def state_blob(steps, shapes, fill=0.5):
    firsts = b"".join(i64(r) + i64(c) + np.full(r * c, fill, "<f4").tobytes() for r, c in shapes)
    seconds = b"".join(np.full(r * c, fill, "<f4").tobytes() for r, c in shapes)
    return struct.pack("<iQ", steps, len(shapes)) + firsts + seconds


@pytest.mark.parametrize(
    "blob,message",
    [
        (state_blob(3, [(2, 3)]), r"holds 1 moments but the optimizer has 2 parameters"),
        (state_blob(3, [(2, 3), (1, 3), (1, 1)]), r"holds 3 moments but the optimizer has 2"),
        (state_blob(3, [(3, 2), (1, 3)]), r"moment 0 has shape \(3, 2\) but its parameter has \(2, 3\)"),
        (state_blob(3, [(2, 3), (1, 2)]), r"moment 1 has shape \(1, 2\) but its parameter has \(1, 3\)"),
        (state_blob(-1, [(2, 3), (1, 3)]), r"negative step count"),
        (state_blob(2**31 - 1, [(2, 3), (1, 3)]), r"leaves no room for another step"),
        (state_blob(3, [(2, 3), (1, 3)])[:-1], r"second moment"),
        (struct.pack("<iQ", 3, 2) + i64(2) + i64(3) + bytes(24) + i64(1 << 40) + i64(1 << 40),
         r"moment 1 has shape \(1099511627776, 1099511627776\) but its parameter has \(1, 3\)"),
    ],
    ids=["too_few", "too_many", "first_shape", "second_shape", "negative_steps", "last_step",
         "short", "huge_shape"],
)
def test_inconsistent_state_is_refused_before_anything_changes(tmp_path, blob, message):
    crv.set_seed(0)
    model, graph, loader = traced_graph(batches=3)
    graph.fast_loop(loader)
    graph.save_checkpoint(str(tmp_path / "run"))
    state = (tmp_path / "run.opt.crv").read_bytes()
    (tmp_path / "run.opt.crv").write_bytes(blob)
    with pytest.raises(RuntimeError, match=message) as err:
        graph.load_checkpoint(str(tmp_path / "run"))
    assert str(tmp_path / "run.opt.crv") in str(err.value)
    assert state_bytes(graph, tmp_path, "after") == state


def test_state_loaded_into_a_never_traced_graph_says_to_trace_first(tmp_path):
    crv.set_seed(0)
    _, graph, _ = traced_graph()
    graph.save_checkpoint(str(tmp_path / "run"))
    fresh = crv.JITGraph(Net(), crv.Adam(), crv.MSELoss())
    with pytest.raises(RuntimeError, match=r"holds 2 moments but the optimizer has 0 .*trace_batch"):
        fresh.load_checkpoint(str(tmp_path / "run"))


def test_every_truncation_of_a_state_file_is_refused(tmp_path):
    crv.set_seed(0)
    model, graph, loader = traced_graph(batches=3)
    graph.fast_loop(loader)
    graph.save_checkpoint(str(tmp_path / "run"))
    full = (tmp_path / "run.opt.crv").read_bytes()
    opt_path = tmp_path / "run.opt.crv"
    assert len(full) == 116
    saved_weights = values_of(model)
    graph.fast_loop(traced_graph(rng_seed=5, batches=2)[2])  # the state now differs from `full`
    current = state_bytes(graph, tmp_path, "current")
    current_weights = values_of(model)
    assert current != full
    for size in range(len(full)):
        opt_path.write_bytes(full[:size])
        with pytest.raises(RuntimeError, match=str(opt_path)):
            graph.load_checkpoint(str(tmp_path / "run"))
        assert_bit_equal(values_of(model), current_weights)  # all or nothing
    # No refused load touched the optimizer (any partial load would leave parts of `full`).
    assert state_bytes(graph, tmp_path, "current") == current
    opt_path.write_bytes(full)
    graph.load_checkpoint(str(tmp_path / "run"))
    assert state_bytes(graph, tmp_path, "current") == full
    assert_bit_equal(values_of(model), saved_weights)


# ---------------------------------------------------------------------------------------------
# writes are all or nothing

FAILING_WRITE = textwrap.dedent(
    """
    import json, resource, signal, sys
    import numpy as np
    import crv_core as crv
    sys.path.insert(0, sys.argv[1])
    from test_persistence import Net
    operation, base, limit = sys.argv[2], sys.argv[3], int(sys.argv[4])
    crv.set_seed(0)
    model = Net(30, 30)
    graph = crv.JITGraph(model, crv.Adam(), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(np.ones((2, 30), np.float32), np.ones((2, 30), np.float32), 2))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        if operation == "save_weights":
            model.save_weights(base + ".weights.crv")
        else:
            graph.save_checkpoint(base)
        print(json.dumps(["ok", ""]))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
    """
)


@pytest.mark.parametrize(
    "operation,limit,failing",
    [
        ("save_weights", 1000, "weights"),
        ("save_checkpoint", 1000, "weights"),  # the state file is then not written either
        ("save_checkpoint", 5000, "opt"),  # weights (3.9 kB) fit, Adam's state (7.5 kB) not,
                                           # so neither file is replaced
    ],
)
def test_a_failed_write_leaves_the_old_file_intact(tmp_path, operation, limit, failing):
    import json

    base = tmp_path / "ckpt"
    old = {suffix: f"old {suffix} content".encode() for suffix in ("weights", "opt")}
    for suffix, content in old.items():
        (tmp_path / f"ckpt.{suffix}.crv").write_bytes(content)
    proc = subprocess.run(
        [sys.executable, "-c", FAILING_WRITE, HERE, operation, str(base), str(limit)],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    kind, message = json.loads(proc.stdout.strip().splitlines()[-1])
    assert kind == "OSError"  # EFBIG
    assert message.endswith(f"{base}.{failing}.crv")
    # A checkpoint's pair is replaced whole or not at all.
    for suffix in ("weights", "opt"):
        assert (tmp_path / f"ckpt.{suffix}.crv").read_bytes() == old[suffix]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ckpt.opt.crv", "ckpt.weights.crv"]


# ---------------------------------------------------------------------------------------------
# resuming

RESUMABLE = textwrap.dedent(
    """
    import numpy as np
    import crv_core as crv

    class MLP(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", crv.DenseLayer(6, 16))
            self.act = self.register_module("act", crv.ReLULayer())
            self.fc2 = self.register_module("fc2", crv.DenseLayer(16, 4))

        def forward(self, x):
            return self.fc2(self.act(self.fc1(x)))

    def setup():
        crv.set_seed(0)
        rng = np.random.default_rng(42)
        x = rng.normal(size=(40, 6)).astype(np.float32)
        y = np.eye(4, dtype=np.float32)[rng.integers(0, 4, size=40)]
        model = MLP()
        graph = crv.JITGraph(model, crv.Adam(0.01), crv.SoftmaxCrossEntropyLoss(),
                             crv.L2Regularizer(0.001))
        loader = crv.DataLoader(x, y, 8, shuffle=False)
        graph.trace_batch(loader)
        return model, graph, loader

    def train(graph, loader, epochs):
        for _ in range(epochs):
            loader.reset()
            graph.fast_loop(loader)
    """
)

RESUME = RESUMABLE + textwrap.dedent(
    """
    import sys
    base, epochs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    model, graph, loader = setup()
    graph.load_checkpoint(base)
    train(graph, loader, epochs)
    model.save_weights(out)
    """
)


def test_a_resumed_run_is_bit_identical(tmp_path):
    """Shuffling off: both runs see the same batches in the same order."""
    namespace = {}
    exec(RESUMABLE, namespace)
    model, graph, loader = namespace["setup"]()
    namespace["train"](graph, loader, 3)
    graph.save_checkpoint(str(tmp_path / "mid"))
    namespace["train"](graph, loader, 4)
    model.save_weights(str(tmp_path / "straight.crv"))

    proc = subprocess.run(
        [sys.executable, "-c", RESUME, str(tmp_path / "mid"), "4", str(tmp_path / "resumed.crv")],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    straight = (tmp_path / "straight.crv").read_bytes()
    assert (tmp_path / "resumed.crv").read_bytes() == straight
    assert straight != (tmp_path / "mid.weights.crv").read_bytes()
