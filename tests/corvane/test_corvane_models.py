"""corvane's models and layers: registration by assignment, the forgotten super().__init__(),
Sequential's width checks, checked constructor arguments, repr and summary."""

import contextlib
import io
import math

import numpy as np
import pytest

import corvane
import crv_core


class Net(corvane.Module):
    def __init__(self):
        super().__init__()
        self.hidden = corvane.Dense(4, 6)
        self.act = corvane.ReLU()
        self.block = corvane.Sequential(corvane.Dense(6, 5), corvane.BatchNorm1d(5))
        self.out = corvane.Dense(5, 3)

    def forward(self, x):
        return self.out(self.block(self.act(self.hidden(x))))


def test_assigned_layers_register_in_order_under_their_names():
    net = Net()
    assert [name for name, _ in net.named_children()] == ["hidden", "act", "block", "out"]
    # Engine order: each child's parameters in assignment order (weights then biases).
    assert [t.data.shape for t in net.parameters()] == [
        (4, 6), (1, 6), (6, 5), (1, 5), (1, 5), (1, 5), (5, 3), (1, 3)]
    assert sorted(net.named_parameters()) == sorted([
        "hidden.weight", "hidden.bias", "out.weight", "out.bias",
        "block.0.weight", "block.0.bias",
        "block.1.weight", "block.1.bias", "block.1.running_mean", "block.1.running_var"])
    # The registered tensors are the layers' own (a write through one view shows in the other).
    net.named_parameters()["hidden.weight"].data[0, 0] = 42.0
    assert net.hidden.weight.data[0, 0] == 42.0
    assert net.predict(np.ones((2, 4))).shape == (2, 3)


def test_fit_trains_every_assigned_layer(rng):
    net = Net()
    before = {name: t.data.copy() for name, t in net.named_parameters().items()}
    X = rng.normal(size=(64, 4))
    net.fit(X, rng.integers(0, 3, size=64), epochs=2, verbose=0, seed=0)
    after = net.named_parameters()
    changed = {name for name in before if not np.array_equal(before[name], after[name].data)}
    assert changed == set(before)


class ForgetsSuperBeforeLayers(corvane.Module):
    def __init__(self):
        self.fc = corvane.Dense(2, 2)
        super().__init__()


class ForgetsSuperEntirely(corvane.Module):
    def __init__(self):
        self.width = 3


class RegistersBeforeSuper(corvane.Module):
    def __init__(self):
        self.register_module("fc", corvane.Dense(2, 2))
        super().__init__()


@pytest.mark.parametrize("cls", [ForgetsSuperBeforeLayers, ForgetsSuperEntirely,
                                 RegistersBeforeSuper])
def test_forgotten_super_init_names_the_subclass(cls):
    with pytest.raises(TypeError, match=rf"{cls.__name__}\.__init__\(\) must call "
                                        rf"super\(\)\.__init__\(\)"):
        cls()


@pytest.mark.parametrize("use", [
    lambda m: m.predict(np.ones((1, 2))),
    lambda m: m.fit(np.ones((4, 2)), [0, 1, 0, 1], epochs=1, verbose=0),
    lambda m: m.parameters(),
    lambda m: m.named_parameters(),
    lambda m: m.summary(),
    lambda m: m.save_weights("never-written.crv"),
])
def test_an_uninitialised_instance_is_refused_before_the_engine_sees_it(use):
    # __new__ without __init__: the engine's module was never constructed.
    model = Net.__new__(Net)
    with pytest.raises(TypeError, match=r"Net\.__init__\(\) must call super\(\)\.__init__\(\)"):
        use(model)


def test_a_layer_is_registered_once_however_it_is_attached():
    class Explicit(corvane.Module):
        def __init__(self):
            super().__init__()
            # The engine's idiom: register_module returns the layer, kept as an attribute.
            self.fc = self.register_module("fc", corvane.Dense(3, 2))
            self.same = self.fc

        def forward(self, x):
            return self.fc(x)

    model = Explicit()
    assert [name for name, _ in model.named_children()] == ["fc"]
    assert len(model.parameters()) == 2


@pytest.mark.parametrize("action, error, match", [
    (lambda m: setattr(m, "hidden", corvane.Dense(4, 6)), AttributeError,
     r"already holds a registered layer"),
    (lambda m: setattr(m, "hidden", None), AttributeError, r"cannot be replaced by NoneType"),
    (lambda m: delattr(m, "act"), AttributeError, r"registered layer"),
    (lambda m: setattr(m, "extra", [corvane.Dense(2, 2)]), TypeError,
     r"use corvane\.Sequential"),
    (lambda m: setattr(m, "extra", {"a": corvane.Dense(2, 2)}), TypeError,
     r"layers in a dict are not registered.*use corvane\.Sequential"),
    # Dotted names would collide with a child module's tensors ("block.0.weight").
    (lambda m: m.register_module("block.0", corvane.Dense(6, 5)), ValueError,
     r"'block\.0' .*cannot contain '\.'"),
    (lambda m: m.register_module("", corvane.ReLU()), ValueError, r"cannot be empty"),
    (lambda m: m.register_module(3, corvane.ReLU()), TypeError, r"name must be a str"),
    (lambda m: m.register_module("hidden", corvane.ReLU()), ValueError,
     r"already has a layer called 'hidden'"),
    (lambda m: m.register_module("x", "not a layer"), TypeError, r"needs a layer"),
])
def test_changes_the_engine_cannot_follow_are_refused(action, error, match):
    net = Net()
    names = [name for name, _ in net.named_children()]
    with pytest.raises(error, match=match):
        action(net)
    assert [name for name, _ in net.named_children()] == names


@pytest.mark.parametrize("action", [
    lambda model: setattr(model, "extra", corvane.Dense(4, 4)),
    lambda model: model.register_module("extra", corvane.ReLU()),
])
def test_a_sequential_keeps_the_layers_it_was_built_with(action):
    """Its forward chains those alone: another layer would be trained by its penalty only, and
    saved in a file that does not load."""
    model = corvane.Sequential(corvane.Dense(4, 2))
    with pytest.raises(TypeError, match=r"Sequential's layers are fixed when it is built"):
        action(model)
    assert [name for name, _ in model.named_children()] == ["0"]


def test_plain_attributes_stay_plain():
    net = Net()
    net.note = "anything"
    net.scale = 2.0
    assert net.note == "anything" and len(net.named_children()) == 4


@pytest.mark.parametrize("layers, match", [
    ((corvane.Dense(4, 8), corvane.ReLU(), corvane.Dense(7, 2)),
     r"layer 2 \(Dense\) expects 7 features per sample, but layer 1 \(ReLU\) produces 8"),
    ((corvane.Conv2d(1, 2, 3, input_size=8), corvane.Dense(50, 3)),
     r"layer 1 \(Dense\) expects 50 .* layer 0 \(Conv2d\) produces 72"),
    ((corvane.Dense(4, 8), corvane.BatchNorm1d(6)), r"expects 6 .* produces 8"),
    ((crv_core.DenseLayer(4, 8), corvane.Dense(9, 2)), r"expects 9 .* produces 8"),
])
def test_sequential_checks_the_widths_of_consecutive_layers(layers, match):
    with pytest.raises(ValueError, match=match):
        corvane.Sequential(*layers)


@pytest.mark.parametrize("args, error", [
    ((), ValueError),
    ((corvane.Dense(2, 2), "relu"), TypeError),
])
def test_sequential_needs_layers(args, error):
    with pytest.raises(error):
        corvane.Sequential(*args)


@pytest.mark.parametrize("make, error, match", [
    (lambda: corvane.Dense(0, 3), ValueError, r"in_features must be at least 1, got 0"),
    (lambda: corvane.Dense(3, -1), ValueError, r"out_features must be at least 1"),
    (lambda: corvane.Dense(2.5, 3), TypeError, r"in_features must be an integer"),
    (lambda: corvane.Dense(True, 3), TypeError, r"in_features must be an integer"),
    (lambda: corvane.Dense(2**40, 3), ValueError, r"in_features must be below 2\*\*31"),
    (lambda: corvane.Dropout(1.0), ValueError, r"p must be < 1.0"),
    (lambda: corvane.Dropout(-0.1), ValueError, r"p must be >= 0.0"),
    (lambda: corvane.LeakyReLU(math.nan), ValueError, r"negative_slope must be finite"),
    (lambda: corvane.LeakyReLU("0.1"), TypeError, r"negative_slope must be a number"),
    (lambda: corvane.BatchNorm1d(0), ValueError, r"num_features must be at least 1"),
    (lambda: corvane.BatchNorm1d(4, eps=0.0), ValueError, r"eps must be > 0.0"),
    (lambda: corvane.BatchNorm1d(4, momentum=1.5), ValueError, r"momentum must be <= 1.0"),
    (lambda: corvane.Conv2d(1, 4, 5, input_size=3), ValueError,
     r"kernel_size 5 is larger than the padded input 3x3"),
    (lambda: corvane.Conv2d(1, 4, 3, input_size=(8, 8), stride=0), ValueError,
     r"stride must be at least 1"),
    (lambda: corvane.Conv2d(1, 4, 3, input_size=(8, 8, 1)), ValueError,
     r"input_size must be \(height, width\)"),
    (lambda: corvane.Conv2d(1, 4, 3, input_size=(8, 8), padding=-1), ValueError,
     r"padding must be at least 0"),
    (lambda: corvane.Adam(learning_rate=0.0), ValueError, r"learning_rate must be > 0.0"),
    (lambda: corvane.SGD(learning_rate=math.inf), ValueError, r"learning_rate must be finite"),
    (lambda: corvane.StepLR(0), ValueError, r"step_size must be at least 1"),
    (lambda: corvane.EarlyStopping(patience=0), ValueError, r"patience must be at least 1"),
    (lambda: corvane.EarlyStopping(mode="up"), ValueError, r"mode must be"),
    (lambda: corvane.EarlyStopping(restore_best_weights="no"), TypeError,
     r"restore_best_weights must be True or False"),
    (lambda: corvane.EarlyStopping(monitor=3), TypeError, r"monitor must be a history key"),
    (lambda: corvane.set_seed(-1), ValueError, r"seed must be at least 0"),
    (lambda: corvane.set_seed(2**32), ValueError, r"seed must be below 2\*\*32"),
    (lambda: corvane.set_seed(1.5), TypeError, r"seed must be an integer"),
])
def test_constructor_arguments_are_checked(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_layers_build_the_engine_layers_they_describe():
    conv = corvane.Conv2d(2, 3, 3, input_size=(6, 5), stride=2, padding=1)
    assert isinstance(conv, crv_core.Conv2dLayer)
    assert conv.output_shape == (3, 3, 3) and conv.out_features == 27
    assert conv.weight.data.shape == (3, 2 * 3 * 3)
    leaky = corvane.Sequential(corvane.LeakyReLU(0.25))
    assert np.allclose(leaky.predict([[-4.0, 2.0]]), [[-1.0, 2.0]])
    dropout = corvane.Sequential(corvane.Dropout(0.9))
    assert np.array_equal(dropout.predict([[1.0, 2.0]]), [[1.0, 2.0]])  # off when predicting
    bn = corvane.BatchNorm1d(2, eps=0.5)
    assert np.allclose(corvane.Sequential(bn).predict([[1.0, 1.0]]), 1 / np.sqrt(1.5))


def test_images_are_flattened_channel_by_channel_for_the_convolution(rng):
    conv = corvane.Conv2d(2, 1, 1, input_size=(2, 3))  # 1x1 kernel: a weighted sum of channels
    conv.weight.data[:] = [[1.0, 10.0]]
    images = rng.normal(size=(4, 2, 2, 3))
    model = corvane.Sequential(conv)
    expected = (images[:, 0] + 10 * images[:, 1]).reshape(4, 6)
    assert np.allclose(model.predict(images), expected, atol=1e-5)
    assert np.array_equal(model.predict(images), model.predict(images.reshape(4, -1)))


def test_repr_and_summary_show_layers_widths_and_counts():
    model = corvane.Sequential(corvane.Conv2d(1, 4, 3, input_size=8, padding=1), corvane.ReLU(),
                               corvane.Dense(256, 10), corvane.BatchNorm1d(10),
                               corvane.Dropout(0.5), corvane.Sequential(corvane.Dense(10, 3)))
    assert repr(model).splitlines()[:3] == [
        "Sequential(",
        "  (0): Conv2d(in_channels=1, out_channels=4, kernel_size=3, input_size=(8, 8), "
        "stride=1, padding=1)",
        "  (1): ReLU()"]
    assert "  (5): Sequential(\n    (0): Dense(in_features=10, out_features=3)\n  )" in repr(model)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        model.summary()
    lines = out.getvalue().splitlines()
    rows = {line.split()[0]: line.split()[1:] for line in lines[3:-1]}
    assert rows == {"0": ["Conv2d", "4x8x8", "40"], "1": ["ReLU", "4x8x8", "0"],
                    "2": ["Dense", "10", "2570"], "3": ["BatchNorm1d", "10", "20"],
                    "4": ["Dropout", "10", "0"], "5.0": ["Dense", "3", "33"]}
    assert lines[-1] == "Trainable params: 2,663; non-trainable params: 20; total: 2,683"


def test_summary_counts_no_parameters_for_layers_whose_sizes_are_still_open():
    model = corvane.Sequential(corvane.Dense(8), corvane.ReLU(), corvane.Dense(2))

    def summary():
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            model.summary()
        lines = out.getvalue().splitlines()
        return {line.split()[0]: line.split()[1:] for line in lines[3:-1]}, lines[-1]

    assert summary() == ({"0": ["Dense", "8", "?"], "1": ["ReLU", "8", "0"],
                          "2": ["Dense", "2", "?"]},
                         "Trainable params: ?; non-trainable params: ?; total: ? (sizes are "
                         "taken from the first batch)")
    model.predict(np.zeros((1, 3)))
    assert summary() == ({"0": ["Dense", "8", "32"], "1": ["ReLU", "8", "0"],
                          "2": ["Dense", "2", "18"]},
                         "Trainable params: 50; non-trainable params: 0; total: 50")


def test_summary_of_a_custom_module_lists_every_layer():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        Net().summary()
    names = [line.split()[0] for line in out.getvalue().splitlines()[3:-1]]
    assert names == ["hidden", "act", "block.0", "block.1", "out"]


@pytest.mark.parametrize("images, match", [
    (np.zeros((2, 8, 8, 3)), r"images of shape \(8, 8, 3\).*\(3, 8, 8\).*transpose\(0, 3, 1, 2\)"),
    (np.zeros((2, 3, 4, 16)), r"images of shape \(3, 4, 16\).*\(3, 8, 8\)"),
    (np.zeros((2, 8, 24)), r"images of shape \(8, 24\).*\(3, 8, 8\)"),
])
@pytest.mark.parametrize("use", ["predict", "fit"])
def test_images_must_have_the_first_convolutions_shape(images, match, use):
    """Images with the right number of values but another shape would be read scrambled."""
    conv = corvane.Conv2d(3, 2, 3, input_size=(8, 8))
    model = corvane.Sequential(corvane.Sequential(conv), corvane.Dense(conv.out_features, 2))
    with pytest.raises(ValueError, match=match):
        if use == "predict":
            model.predict(images)
        else:
            model.fit(images, [0, 1], epochs=1, verbose=0)
    assert model.predict(np.zeros((2, 3, 8, 8))).shape == (2, 2)  # channels first is right


def test_images_must_have_the_shape_a_model_without_convolution_was_first_given():
    model = corvane.Sequential(corvane.GlobalAvgPool2d(), corvane.Dense(2))
    model.predict(np.zeros((2, 3, 8, 8)))
    with pytest.raises(ValueError, match=r"images of shape \(3, 4, 4\), but the model takes "
                                         r"images of shape \(3, 8, 8\).*the images it was "
                                         r"first given"):
        model.predict(np.zeros((2, 3, 4, 4)))


class AutoEncoder(corvane.Module):
    """Private attribute names of the user's own, some of them common ones."""

    def __init__(self):
        super().__init__()
        self._encoder = corvane.Sequential(corvane.Dense(4, 2), corvane.ReLU())
        self._decoder = corvane.Dense(2, 4)
        self._children = ["encoder", "decoder"]
        self._l2 = 0.5
        self._metric_names = "none"

    def forward(self, x):
        return self._decoder(self._encoder(x))


def test_a_modules_private_attributes_are_its_own(rng):
    model = AutoEncoder()
    X = rng.normal(size=(32, 4))
    model.fit(X, X, epochs=1, verbose=0, l2=1e-3)
    assert [name for name, _ in model.named_children()] == ["_encoder", "_decoder"]
    assert (model._children, model._l2, model._metric_names) == (["encoder", "decoder"], 0.5,
                                                                 "none")
    assert isinstance(model._encoder, corvane.Sequential)
    assert model.evaluate(X, X)["loss"] > 0
