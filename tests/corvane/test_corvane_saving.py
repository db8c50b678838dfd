"""Saving: Sequential models round-trip through one file; weights load strictly by name; a
checkpointed fit resumed after an interruption equals the uninterrupted fit bit for bit."""

import contextlib
import copy
import json
import os
import pickle
import stat
import threading
import zipfile

import numpy as np
import pytest

import corvane
import crv_core


def weights_of(model):
    return {name: t.data.copy() for name, t in model.named_parameters().items()}


def assert_same_weights(a, b):
    wa, wb = weights_of(a), weights_of(b)
    assert wa.keys() == wb.keys()
    for name in wa:
        assert np.array_equal(wa[name], wb[name]), name


def classifier(digits):
    X, y = digits
    corvane.set_seed(1)
    model = corvane.Sequential(corvane.Dense(64, 24), corvane.BatchNorm1d(24), corvane.ReLU(),
                               corvane.Dropout(0.2), corvane.Dense(24, 10))
    labels = np.array(list("abcdefghij"))[y]
    model.fit(X[:400], labels[:400], epochs=2, metrics=["accuracy"], l2=1e-3, seed=0, verbose=0)
    return model, X[400:460], labels[400:460]


def convolutional(digits):
    X, y = digits
    corvane.set_seed(2)
    conv = corvane.Conv2d(1, 4, 3, input_size=8, padding=1)
    model = corvane.Sequential(conv, corvane.LeakyReLU(0.05),
                               corvane.Conv2d(4, 2, 3, input_size=conv.output_shape[1:], stride=2),
                               corvane.Sequential(corvane.Dense(18, 10)))
    images = X.reshape(-1, 1, 8, 8)
    model.fit(images[:200], y[:200], epochs=1, seed=0, verbose=0)
    return model, images[200:230], y[200:230]


def regression(digits):
    X, _ = digits
    corvane.set_seed(3)
    model = corvane.Sequential(corvane.Dense(64, 1))
    target = X[:, :8].sum(axis=1)
    model.fit(X[:300], target[:300], epochs=2, metrics=["mae"], seed=0, verbose=0)
    return model, X[300:320], target[300:320]


def unfitted(digits):
    corvane.set_seed(4)
    return corvane.Sequential(corvane.Dense(64, 3), corvane.ReLU()), digits[0][:5], None


@pytest.mark.parametrize("make", [classifier, convolutional, regression, unfitted])
def test_save_then_load_gives_the_same_model(tmp_path, digits, make):
    model, X, y = make(digits)
    path = tmp_path / "model.crvz"
    model.save(path)
    loaded = corvane.load(path)
    assert type(loaded) is corvane.Sequential and repr(loaded) == repr(model)
    assert_same_weights(loaded, model)
    assert np.array_equal(loaded.predict(X), model.predict(X))
    if y is not None:
        assert loaded.evaluate(X, y) == model.evaluate(X, y)
    if hasattr(model, "history_") and model.history_.params["loss"] == "cross_entropy":
        assert np.array_equal(loaded.classes_, model.classes_)
        assert np.array_equal(loaded.predict_labels(X), model.predict_labels(X))
    # The weights inside are the engine's weights file.
    with zipfile.ZipFile(path) as archive:
        assert sorted(archive.namelist()) == ["corvane.json", "weights.crv"]
        (tmp_path / "inner.crv").write_bytes(archive.read("weights.crv"))
    corvane.set_seed(99)
    again = corvane.Sequential.from_config(json.loads(
        zipfile.ZipFile(path).read("corvane.json"))["model"]["config"])
    crv_core.Module.load_weights(again, str(tmp_path / "inner.crv"))
    assert np.array_equal(again.predict(X), model.predict(X))


@pytest.mark.parametrize("labels", [
    np.array([b"no", b"yes"]), np.array(["n\u00e9", "oui"], dtype=object), np.array([False, True]),
    np.array([7, 2**40], dtype=np.uint64),
])
def test_classes_of_every_label_kind_survive_saving(tmp_path, labels):
    X = np.eye(4, 3)
    model = corvane.Sequential(corvane.Dense(3, 2))
    model.fit(X, labels[[0, 1, 1, 0]], epochs=1, verbose=0)
    model.save(tmp_path / "m.crvz")
    loaded = corvane.load(tmp_path / "m.crvz")
    assert loaded.classes_.dtype == model.classes_.dtype
    assert loaded.classes_.tolist() == model.classes_.tolist()
    assert loaded.predict_labels(X).tolist() == model.predict_labels(X).tolist()


def test_a_loaded_classifier_keeps_training(tmp_path, digits):
    model, X, labels = classifier(digits)
    model.save(tmp_path / "m.crvz")
    loaded = corvane.load(tmp_path / "m.crvz")
    history = loaded.fit(digits[0][:400], np.array(list("abcdefghij"))[digits[1][:400]],
                         epochs=1, seed=0, verbose=0)
    assert np.isfinite(history["loss"][0])


@pytest.mark.parametrize("model, match", [
    (lambda: corvane.Sequential(crv_core.DenseLayer(3, 2)), r"layer 0 is a crv_core\.DenseLayer"),
    (lambda: corvane.Sequential(corvane.Dense(3, 2), crv_core.ReLULayer()),
     r"layer 1 is a crv_core\.ReLULayer"),
])
def test_only_models_of_corvane_layers_save_their_architecture(tmp_path, model, match):
    with pytest.raises(TypeError, match=match):
        model().save(tmp_path / "m.crvz")
    assert not os.listdir(tmp_path)


class Net(corvane.Module):
    def __init__(self, hidden=5, extra=False, open_sizes=False):
        super().__init__()
        self.fc1 = corvane.Dense(hidden) if open_sizes else corvane.Dense(3, hidden)
        self.fc2 = corvane.Dense(2) if open_sizes else corvane.Dense(hidden, 2)
        if extra:
            self.bn = corvane.BatchNorm1d(2)

    def forward(self, x):
        return self.fc2(self.fc1(x))


def test_a_custom_module_saves_weights_only(tmp_path):
    with pytest.raises(TypeError, match=r"Net is a custom Module.*save_weights"):
        Net().save(tmp_path / "net.crvz")
    source, target = Net(), Net()
    source.save_weights(tmp_path / "net.crv")
    target.load_weights(tmp_path / "net.crv")
    assert_same_weights(source, target)


@pytest.mark.parametrize("other, problems", [
    (lambda: Net(hidden=4), r"shape mismatch: fc1\.bias \(file 1x5, model 1x4\), "
                            r"fc1\.weight \(file 3x5, model 3x4\), fc2\.weight \(file 5x2, model 4x2\)"),
    (lambda: Net(extra=True), r"missing: bn\.bias, bn\.running_mean, bn\.running_var, bn\.weight"),
    (lambda: corvane.Sequential(corvane.Dense(3, 5), corvane.Dense(5, 2)),
     r"missing: 0\.bias, 0\.weight, 1\.bias, 1\.weight; unexpected: fc1\.bias, fc1\.weight, "
     r"fc2\.bias, fc2\.weight"),
])
def test_strict_loading_lists_every_difference_and_loads_nothing(tmp_path, other, problems):
    Net().save_weights(tmp_path / "net.crv")
    model = other()
    before = weights_of(model)
    with pytest.raises(ValueError, match=problems + r"\. Nothing was loaded"):
        model.load_weights(tmp_path / "net.crv")
    after = weights_of(model)
    assert all(np.array_equal(before[name], after[name]) for name in before)


def test_loading_into_a_model_whose_sizes_are_still_open_says_to_build_it(tmp_path):
    source = Net()
    source.save_weights(tmp_path / "net.crv")
    twin = Net(open_sizes=True)
    with pytest.raises(RuntimeError, match=r"fc1 \(Dense\(in_features=None, out_features=5\)\), "
                                           r"fc2 \(Dense.*first batch; run fit or predict once"):
        twin.load_weights(tmp_path / "net.crv")
    twin.predict(np.zeros((1, 3)))
    twin.load_weights(tmp_path / "net.crv")
    assert_same_weights(source, twin)


def test_lenient_loading_takes_the_matching_names(tmp_path):
    source = Net()
    source.save_weights(tmp_path / "net.crv")
    target = Net(extra=True)
    bn_before = target.named_parameters()["bn.weight"].data.copy()
    target.load_weights(tmp_path / "net.crv", strict=False)
    for name in ("fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias"):
        assert np.array_equal(target.named_parameters()[name].data,
                              source.named_parameters()[name].data)
    assert np.array_equal(target.named_parameters()["bn.weight"].data, bn_before)


def test_lenient_loading_refuses_reshaped_tensors_and_loads_nothing(tmp_path):
    Net(hidden=4).save_weights(tmp_path / "net.crv")
    target = Net(extra=True)
    before = weights_of(target)
    with pytest.raises(ValueError, match=r"shape mismatch: fc1\.bias \(file 1x4, model 1x5\).*"
                                         r"Nothing was loaded"):
        target.load_weights(tmp_path / "net.crv", strict=False)
    assert all(np.array_equal(v, weights_of(target)[k]) for k, v in before.items())


@pytest.mark.parametrize("damage, error, match", [
    (lambda data: data[:-3], ValueError, r"not a complete weights file"),
    (lambda data: data + b"\0", ValueError, r"1 bytes follow its last entry"),
    (lambda data: (10**9).to_bytes(8, "little") + data[8:], ValueError,
     r"not a complete weights file"),
    (lambda data: data[:8] + (1 << 40).to_bytes(8, "little") + data[16:], ValueError,
     r"declares a 1099511627776-byte name"),
])
def test_damaged_weights_files_are_refused(tmp_path, damage, error, match):
    Net().save_weights(tmp_path / "net.crv")
    (tmp_path / "bad.crv").write_bytes(damage((tmp_path / "net.crv").read_bytes()))
    model = Net()
    before = weights_of(model)
    with pytest.raises(error, match=match):
        model.load_weights(tmp_path / "bad.crv")
    assert all(np.array_equal(v, weights_of(model)[k]) for k, v in before.items())


def test_missing_and_foreign_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        Net().load_weights(tmp_path / "absent.crv")
    with pytest.raises(FileNotFoundError):
        corvane.load(tmp_path / "absent.crvz")
    (tmp_path / "notes.txt").write_text("hello")
    with pytest.raises(ValueError, match=r"is not a model saved by corvane"):
        corvane.load(tmp_path / "notes.txt")


@pytest.mark.parametrize("document, match", [
    (lambda d: [d], r"not a model saved by corvane"),
    (lambda d: {**d, "model": "Sequential"}, r"not a model saved by corvane"),
    (lambda d: {**d, "training": {**d["training"], "loss": "hinge"}}, r"loss 'hinge'"),
    (lambda d: {**d, "training": {**d["training"], "n_outputs": 3}}, r"3 outputs.*model has 2"),
    (lambda d: {**d, "training": {**d["training"],
                                 "classes": {"dtype": "<i8", "values": [0, 1, 2]}}},
     r"3 classes.*model has 2 outputs"),
    # Numbers beyond what they convert to, values of another type, classes that repeat.
    (lambda d: {**d, "training": {**d["training"], "n_outputs": float("inf")}}, r"n_outputs.*inf"),
    (lambda d: {**d, "training": {**d["training"], "n_outputs": "2"}}, r"n_outputs.*'2'"),
    (lambda d: {**d, "training": {**d["training"], "l2": 10**400}}, r"too large"),
    (lambda d: {**d, "training": {**d["training"], "l2": "0"}}, r"l2.*'0'"),
    (lambda d: {**d, "training": {**d["training"], "one_dim": "no"}}, r"one_dim.*'no'"),
    (lambda d: {**d, "training": {**d["training"],
                                 "classes": {"dtype": "|i1", "values": [0, 1000]}}},
     r"1000 out of bounds for int8"),
    (lambda d: {**d, "training": {**d["training"],
                                 "classes": {"dtype": "<f8", "values": [1.0, 1.0]}}},
     r"classes \[1\.0, 1\.0\] repeat"),
])
def test_damaged_model_descriptions_are_refused(tmp_path, document, match):
    model = corvane.Sequential(corvane.Dense(3, 2))
    model.fit(np.eye(3), [0, 1, 1], epochs=1, verbose=0)
    model.save(tmp_path / "m.crvz")
    with zipfile.ZipFile(tmp_path / "m.crvz") as archive:
        original = json.loads(archive.read("corvane.json"))
        weights = archive.read("weights.crv")
    with zipfile.ZipFile(tmp_path / "bad.crvz", "w") as archive:
        archive.writestr("corvane.json", json.dumps(document(original)))
        archive.writestr("weights.crv", weights)
    with pytest.raises(ValueError, match=match):
        corvane.load(tmp_path / "bad.crvz")


def test_weights_that_do_not_fit_the_architecture_name_the_model_file(tmp_path):
    corvane.Sequential(corvane.Dense(3, 2)).save(tmp_path / "m.crvz")
    corvane.Sequential(corvane.Dense(3, 4)).save_weights(tmp_path / "other.crv")
    with zipfile.ZipFile(tmp_path / "m.crvz") as archive:
        description = archive.read("corvane.json")
    with zipfile.ZipFile(tmp_path / "bad.crvz", "w") as archive:
        archive.writestr("corvane.json", description)
        archive.write(tmp_path / "other.crv", "weights.crv")
    with pytest.raises(ValueError) as refused:
        corvane.load(tmp_path / "bad.crvz")
    assert str(tmp_path / "bad.crvz") in str(refused.value)
    assert "shape mismatch: 0.bias" in str(refused.value)


def test_saving_over_what_is_not_a_plain_file(tmp_path):
    model = corvane.Sequential(corvane.Dense(3, 2))
    # A directory, or a missing folder: the error names the path asked for.
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError, match=str(tmp_path / "folder") + "$"):
        model.save(tmp_path / "folder")
    with pytest.raises(FileNotFoundError, match=str(tmp_path / "absent")):
        model.save(tmp_path / "absent" / "m.crvz")
    # A symbolic link stays a link; the file it points to gets the model.
    (tmp_path / "real.crvz").write_bytes(b"old")
    os.symlink("real.crvz", tmp_path / "link.crvz")
    model.save(tmp_path / "link.crvz")
    assert os.path.islink(tmp_path / "link.crvz")
    assert np.array_equal(corvane.load(tmp_path / "real.crvz").predict(np.eye(3)),
                          model.predict(np.eye(3)))
    # A pipe (or a device) is written into, as the engine writes its files, not replaced.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    try:
        model.save(pipe)
    finally:
        with contextlib.suppress(OSError):  # lets a reader still waiting for a writer go
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(10)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    (tmp_path / "received.crvz").write_bytes(received[0])
    assert np.array_equal(corvane.load(tmp_path / "received.crvz").predict(np.eye(3)),
                          model.predict(np.eye(3)))
    assert sorted(os.listdir(tmp_path)) == ["folder", "link.crvz", "pipe", "real.crvz",
                                            "received.crvz"]


# --- resumable fit -------------------------------------------------------------------------

def resumable_model():
    corvane.set_seed(11)
    return corvane.Sequential(corvane.Dense(64, 48), corvane.BatchNorm1d(48), corvane.ReLU(),
                              corvane.Dropout(0.3), corvane.Dense(48, 10))


class Crash(corvane.Callback):
    """Stands for a killed process: training stops with an exception after `epoch`."""

    def __init__(self, epoch):
        self.epoch = epoch

    def on_epoch_end(self, epoch, logs):
        if epoch == self.epoch:
            raise KeyboardInterrupt


# Every optimizer's state, every kind of schedule, weighted losses.
RESUMED_FITS = {
    "adam": dict(optimizer="adam"),
    "sgd": dict(optimizer="sgd"),
    "sgd_nesterov": dict(optimizer=corvane.SGD(0.05, momentum=0.9, nesterov=True)),
    "adamw_clipped_one_cycle": dict(optimizer=corvane.AdamW(0.003, clip_norm=1.0),
                                    scheduler=corvane.OneCycle()),
    "rmsprop_warmup_cosine": dict(optimizer=corvane.RMSprop(0.001, momentum=0.5),
                                  scheduler=corvane.WarmupCosine(warmup_steps=10)),
    "weighted_smoothed": dict(loss=corvane.CrossEntropy(label_smoothing=0.1),
                              class_weight="balanced", sample_weight=np.arange(700) % 3),
}


@pytest.mark.parametrize("restore_best", [True, False])
@pytest.mark.parametrize("fit", RESUMED_FITS)
def test_resumed_fit_equals_the_uninterrupted_fit_bit_for_bit(tmp_path, digits, restore_best,
                                                              fit):
    X, y = digits[0][:700], digits[1][:700]
    settings = dict(epochs=6, batch_size=64, validation_split=0.2, metrics=["accuracy"], l2=1e-4,
                    scheduler=corvane.StepLR(2, 0.5), seed=5, verbose=0,
                    early_stopping=corvane.EarlyStopping(patience=10,
                                                         restore_best_weights=restore_best))
    settings.update(RESUMED_FITS[fit])
    whole = resumable_model()
    expected = whole.fit(X, y, checkpoint=tmp_path / "whole", **settings)

    interrupted = resumable_model()
    with pytest.raises(KeyboardInterrupt):
        interrupted.fit(X, y, checkpoint=tmp_path / "run", callbacks=[Crash(3)], **settings)
    state = json.loads((tmp_path / "run" / "state.json").read_text())
    assert state["epoch"] == 2
    # Another process would start with another generator state and other initial weights.
    corvane.set_seed(12345)
    corvane.Dense(30, 30)
    resumed = corvane.Sequential(corvane.Dense(64, 48), corvane.BatchNorm1d(48), corvane.ReLU(),
                                 corvane.Dropout(0.3), corvane.Dense(48, 10))
    history = resumed.fit(X, y, checkpoint=tmp_path / "run", resume=True, **settings)

    assert_same_weights(resumed, whole)
    drop_seconds = lambda h: {k: v for k, v in h.history.items() if k != "seconds"}  # noqa: E731
    assert drop_seconds(history) == drop_seconds(expected)
    assert (history.epoch, history.best_epoch, history.stopped_epoch) == (
        expected.epoch, expected.best_epoch, expected.stopped_epoch)
    assert np.array_equal(resumed.predict(X), whole.predict(X))
    # Only the last completed epoch's files are kept, beside the folder's marker.
    assert sorted(p.name for p in (tmp_path / "run").iterdir()) == sorted(
        [".corvane-checkpoint", "state.json", "epoch-00005.weights.crv", "epoch-00005.opt.crv"]
        + (["epoch-00005.best.crv"] if restore_best else []))


def test_resuming_a_finished_fit_changes_nothing(tmp_path, digits):
    X, y = digits[0][:300], digits[1][:300]
    model = resumable_model()
    first = model.fit(X, y, epochs=2, checkpoint=tmp_path, seed=1, verbose=0)
    weights = weights_of(model)
    again = model.fit(X, y, epochs=2, checkpoint=tmp_path, resume=True, verbose=0)
    assert again.history == first.history and again.epoch == [0, 1]
    assert all(np.array_equal(v, weights_of(model)[k]) for k, v in weights.items())


@pytest.mark.parametrize("change, names", [
    (dict(batch_size=16), "batch_size"),
    (dict(l2=0.1), "l2"),
    (dict(optimizer=corvane.SGD()), "optimizer"),
    (dict(X_scale=2.0), "data"),
    (dict(scheduler=corvane.OneCycle()), "scheduler"),
    # A per-batch schedule spans the whole fit: more epochs would bend the part already run.
    (dict(first=dict(scheduler=corvane.WarmupCosine()), scheduler=corvane.WarmupCosine()),
     "scheduler"),
])
def test_resume_refuses_another_fit(tmp_path, digits, change, names):
    X, y = digits[0][:200], digits[1][:200]
    change = dict(change)
    resumable_model().fit(X, y, epochs=1, checkpoint=tmp_path, seed=1, verbose=0,
                          **change.pop("first", {}))
    scale = change.pop("X_scale", 1.0)
    with pytest.raises(ValueError, match=rf"belongs to another fit: {names} differ"):
        resumable_model().fit(X * scale, y, epochs=3, checkpoint=tmp_path, resume=True, seed=1,
                              verbose=0, **change)


def test_resume_without_a_checkpoint(tmp_path, digits):
    with pytest.raises(FileNotFoundError, match=r"no checkpoint to resume"):
        resumable_model().fit(*digits, epochs=1, checkpoint=tmp_path / "none", resume=True,
                              verbose=0)


def first_epoch_checkpoint(tmp_path, digits):
    """The checkpoint of a fit stopped in its second epoch: the first one's state."""
    with pytest.raises(KeyboardInterrupt):
        resumable_model().fit(*digits, epochs=3, checkpoint=tmp_path / "run", seed=0, verbose=0,
                              callbacks=[Crash(1)])
    return tmp_path / "run"


@pytest.mark.parametrize("damage, error, match", [
    (lambda run: (run / "state.json").write_text("{not json"), ValueError,
     r"state\.json is not a corvane checkpoint"),
    (lambda run: (run / "state.json").write_text("[1, 2]"), ValueError,
     r"state\.json is not a corvane checkpoint"),
    (lambda run: (run / "state.json").write_text(json.dumps(
        {**json.loads((run / "state.json").read_text()), "files": None, "tracker": None})),
     ValueError, r"state\.json is not a corvane checkpoint: its files, tracker are damaged"),
    (lambda run: (run / "epoch-00000.opt.crv").unlink(), FileNotFoundError,
     r"epoch-00000\.opt\.crv"),
    (lambda run: (run / "epoch-00000.weights.crv").unlink(), FileNotFoundError,
     r"epoch-00000\.weights\.crv"),
])
def test_a_damaged_checkpoint_is_refused_before_anything_changes(tmp_path, digits, damage, error,
                                                                  match):
    run = first_epoch_checkpoint(tmp_path, digits)
    damage(run)
    model = resumable_model()
    before = weights_of(model)
    with pytest.raises(error, match=match):
        model.fit(*digits, epochs=3, checkpoint=run, resume=True, seed=0, verbose=0)
    assert all(np.array_equal(v, weights_of(model)[k]) for k, v in before.items())


def test_a_checkpoint_path_that_is_a_file_is_refused_before_training(tmp_path, digits):
    (tmp_path / "run").write_text("notes")
    model = resumable_model()
    before = weights_of(model)
    with pytest.raises(NotADirectoryError, match=r"checkpoint .*run is a file"):
        model.fit(*digits, epochs=1, checkpoint=tmp_path / "run", verbose=0)
    assert all(np.array_equal(v, weights_of(model)[k]) for k, v in before.items())


def tied(digits):
    """One Dense at two places of the chain: both places must stay one layer."""
    corvane.set_seed(5)
    shared = corvane.Dense(64, 64)
    model = corvane.Sequential(shared, corvane.ReLU(), shared, corvane.Dense(64, 10))
    model.fit(*digits, epochs=1, seed=0, verbose=0)
    return model


def through_file(model, tmp_path):
    model.save(tmp_path / "tied.crvz")
    return corvane.load(tmp_path / "tied.crvz")


@pytest.mark.parametrize("round_trip", [
    through_file, lambda model, _: pickle.loads(pickle.dumps(model)),
    lambda model, _: copy.deepcopy(model),
])
def test_a_layer_used_twice_stays_one_layer(tmp_path, digits, round_trip):
    model = tied(digits)
    again = round_trip(model, tmp_path)
    assert again[0] is again[2]
    for each in (model, again):
        each.fit(*digits, epochs=1, seed=1, verbose=0)
    assert np.array_equal(again.predict(digits[0]), model.predict(digits[0]))


def test_a_layer_shared_across_nested_chains_cannot_be_saved(tmp_path):
    shared = corvane.Dense(3, 3)
    model = corvane.Sequential(shared, corvane.Sequential(shared, corvane.Dense(3, 2)))
    with pytest.raises(TypeError, match=r"layer 1\.0 is layer 0 again"):
        model.save(tmp_path / "m.crvz")
    copied = pickle.loads(pickle.dumps(model))
    assert copied[0] is copied[1][0]
