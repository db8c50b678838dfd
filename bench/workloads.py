"""The benchmark workloads, each built three ways on the same data: crv_core, PyTorch, scikit-learn.

Every training workload uses softmax cross-entropy, Adam (learning rate 1e-3) and an L2 term of
1e-4 on every parameter (crv_core's L2Regularizer; PyTorch's Adam weight_decay, which adds the
same l2 * w to the gradient; scikit-learn's alpha). One epoch = reshuffle + one pass in batches.
"""

from dataclasses import dataclass, field

import numpy as np

import crv_core as crv

LEARNING_RATE = 1e-3
L2 = 1e-4


@dataclass
class Workload:
    key: str
    title: str
    layers: list          # ("dense", in, out) | ("relu",) | ("bn", n) | ("dropout", p) | ("conv", ...)
    batch: int
    samples: int
    classes: int = 10
    sklearn_hidden: tuple | None = None   # None: scikit-learn cannot express the model
    note: str = ""
    data: tuple = field(default=None, repr=False)

    @property
    def inputs(self):
        return self.layers[0][1] if self.layers[0][0] == "dense" else self.layers[0][1] * 784

    def epoch_batches(self):
        return -(-self.samples // self.batch)


def mnist_like(samples, seed=0):
    """Synthetic MNIST-shaped data: 784 pixel values in [0, 1) and a label that depends on them."""
    rng = np.random.default_rng(seed)
    x = rng.random((samples, 784), dtype=np.float32)
    labels = (x[:, :10] * np.arange(1, 11, dtype=np.float32)).sum(axis=1).astype(np.int64) % 10
    return x, labels


def digits():
    from sklearn.datasets import load_digits
    d = load_digits()
    return (d.data / 16.0).astype(np.float32), d.target.astype(np.int64)


def random_rows(samples, cols, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((samples, cols), dtype=np.float32),
            rng.integers(0, 10, samples).astype(np.int64))


def one_hot(labels, classes):
    out = np.zeros((labels.size, classes), dtype=np.float32)
    out[np.arange(labels.size), labels] = 1.0
    return out


def make_workloads(scale=1.0):
    """The training workloads 1-5. `scale` shrinks the sample counts (identically for all peers)."""
    def n(full):
        return max(256, int(full * scale))
    w = [
        Workload("1", "784-128-10 MLP, batch 64", [("dense", 784, 128), ("relu",), ("dense", 128, 10)],
                 64, n(60000), sklearn_hidden=(128,)),
        Workload("2", "digits 64-64-10, batch 32", [("dense", 64, 64), ("relu",), ("dense", 64, 10)],
                 32, 1797, sklearn_hidden=(64,), note="all 1797 digits; last batch has 5 rows"),
        Workload("3", "1024-1024-1024-10, batch 256",
                 [("dense", 1024, 1024), ("relu",), ("dense", 1024, 1024), ("relu",), ("dense", 1024, 10)],
                 256, n(8192), sklearn_hidden=(1024, 1024)),
        Workload("4", "conv 1->16 3x3 pad 1, ReLU, 12544-10, batch 64",
                 [("conv", 1, 16, 28, 28, 3, 1, 1), ("relu",), ("dense", 12544, 10)], 64, n(10000)),
        Workload("5", "784-256 BN ReLU Dropout(0.2) 256-10, batch 64",
                 [("dense", 784, 256), ("bn", 256), ("relu",), ("dropout", 0.2), ("dense", 256, 10)],
                 64, n(60000)),
    ]
    for wl in w:
        if wl.key == "2":
            wl.data = digits()
        elif wl.key == "3":
            wl.data = random_rows(wl.samples, 1024)
        else:
            wl.data = mnist_like(wl.samples)
    return w


# ----------------------------------------------------------------------------------------------
# crv_core

class CrvNet(crv.Module):
    def __init__(self, layers):
        super().__init__()
        self.chain = []
        self.param_layers = []   # names of the layers with parameters, in order
        for i, layer_def in enumerate(layers):
            kind = layer_def[0]
            if kind == "dense":
                layer = crv.DenseLayer(layer_def[1], layer_def[2])
            elif kind == "relu":
                layer = crv.ReLULayer()
            elif kind == "bn":
                layer = crv.BatchNorm1dLayer(layer_def[1])
            elif kind == "dropout":
                layer = crv.DropoutLayer(layer_def[1])
            elif kind == "conv":
                layer = crv.Conv2dLayer(*layer_def[1:])
            else:
                raise ValueError(kind)
            self.chain.append(self.register_module(f"{kind}{i}", layer))
            if kind in ("dense", "bn", "conv"):
                self.param_layers.append(f"{kind}{i}")

    def forward(self, x):
        for layer in self.chain:
            x = layer(x)
        return x


def crv_graph(wl, seed=0):
    crv.set_seed(seed)
    model = CrvNet(wl.layers)
    graph = crv.JITGraph(model, crv.Adam(LEARNING_RATE), crv.SoftmaxCrossEntropyLoss(),
                         crv.L2Regularizer(L2))
    return model, graph


def engine_threads(threads):
    """A context that runs crv_core on `threads` threads from the calling thread (None: as set);
    builds from before the package's thread control ignore it."""
    import contextlib
    try:
        from corvane._threads import engine_threads as limit
    except ImportError:
        return contextlib.nullcontext()
    return limit(threads)


class CrvTrainer:
    """One epoch = DataLoader.reset (reshuffle) + JITGraph.fast_loop over every batch, on the
    engine's default threads or on `threads`."""

    def __init__(self, wl, threads=None):
        x, labels = wl.data
        self.name = "crv_core" if threads is None else f"crv_core {threads}t"
        self.threads = threads
        self.model, self.graph = crv_graph(wl)
        self.loader = crv.DataLoader(x, one_hot(labels, wl.classes), batch_size=wl.batch, shuffle=True)
        self.graph.trace_batch(self.loader)

    def epoch(self):
        with engine_threads(self.threads):
            self.loader.reset()
            self.graph.fast_loop(self.loader)


# ----------------------------------------------------------------------------------------------
# PyTorch

def torch_net(wl):
    import torch.nn as nn
    mods = []
    for layer_def in wl.layers:
        kind = layer_def[0]
        if kind == "dense":
            if mods and isinstance(mods[-1], nn.ReLU) and any(isinstance(m, nn.Conv2d) for m in mods):
                mods.append(nn.Flatten())
            mods.append(nn.Linear(layer_def[1], layer_def[2]))
        elif kind == "relu":
            mods.append(nn.ReLU())
        elif kind == "bn":
            mods.append(nn.BatchNorm1d(layer_def[1]))
        elif kind == "dropout":
            mods.append(nn.Dropout(layer_def[1]))
        elif kind == "conv":
            _, cin, cout, h, w, k, stride, pad = layer_def
            mods += [nn.Unflatten(1, (cin, h, w)), nn.Conv2d(cin, cout, k, stride, pad)]
    return nn.Sequential(*mods)


def copy_crv_to_torch(model, net):
    """Gives the PyTorch net the crv_core model's parameter values."""
    import torch
    import torch.nn as nn
    named = model.named_parameters()
    layers = [m for m in net if isinstance(m, (nn.Linear, nn.Conv2d, nn.BatchNorm1d))]
    with torch.no_grad():
        for mod, name in zip(layers, model.param_layers, strict=True):
            w = named[name + ".weight"].data
            b = named[name + ".bias"].data
            if isinstance(mod, nn.Linear):
                mod.weight.copy_(torch.from_numpy(w.T.copy()))
            else:
                mod.weight.copy_(torch.from_numpy(w.reshape(mod.weight.shape).copy()))
            mod.bias.copy_(torch.from_numpy(b.reshape(-1).copy()))


class TorchTrainer:
    """Strong eager PyTorch: tensors prepared once, batches by slicing, set_to_none, fused Adam."""

    def __init__(self, wl, compiled=False):
        import torch
        import torch.nn.functional as F
        x, labels = wl.data
        torch.manual_seed(0)
        self.net = torch_net(wl)
        copy_crv_to_torch(crv_graph(wl)[0], self.net)   # the weights crv_core's trainer starts from
        self.name = "torch.compile" if compiled else "torch eager"
        self.x = torch.from_numpy(x)
        self.y = torch.from_numpy(labels)
        self.batch = wl.batch
        opt = torch.optim.Adam(self.net.parameters(), lr=LEARNING_RATE, weight_decay=L2, fused=True)
        forward = torch.compile(self.net) if compiled else self.net

        def step(xb, yb):
            opt.zero_grad(set_to_none=True)
            loss = F.cross_entropy(forward(xb), yb)
            loss.backward()
            opt.step()
        self.step = step
        self.torch = torch

    def epoch(self):
        perm = self.torch.randperm(self.x.shape[0])
        x, y = self.x[perm], self.y[perm]
        b = self.batch
        for i in range(0, x.shape[0], b):
            self.step(x[i:i + b], y[i:i + b])


# ----------------------------------------------------------------------------------------------
# scikit-learn

class SklearnTrainer:
    """MLPClassifier(solver="adam"); one partial_fit call is one shuffled epoch in mini-batches."""
    name = "sklearn MLP"

    def __init__(self, wl):
        from sklearn.neural_network import MLPClassifier
        x, labels = wl.data
        self.x, self.y = x, labels
        self.classes = np.arange(wl.classes)
        self.clf = MLPClassifier(hidden_layer_sizes=wl.sklearn_hidden, activation="relu",
                                 solver="adam", alpha=L2, batch_size=wl.batch,
                                 learning_rate_init=LEARNING_RATE, shuffle=True, random_state=0)

    def epoch(self):
        self.clf.partial_fit(self.x, self.y, classes=self.classes)


# ----------------------------------------------------------------------------------------------
# Validation before timing: same weights, same batch, the numbers must agree.

def validate(wl, rows=64):
    """Compares crv_core and PyTorch on identical weights: evaluation forward, first-batch loss
    with the L2 penalty, and every parameter gradient of that batch. Returns a short text."""
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
    x, labels = wl.data
    x, labels = x[:rows], labels[:rows]
    model, graph = crv_graph(wl, seed=1)
    net = torch_net(wl)
    copy_crv_to_torch(model, net)

    def rel(a, b):
        return float(np.max(np.abs(a - b)) / max(1e-12, float(np.max(np.abs(b)))))

    net.eval()
    with torch.no_grad():
        ref = net(torch.from_numpy(x)).numpy()
    errors = {"forward": rel(model.predict(x), ref)}

    has_dropout = any(s[0] == "dropout" for s in wl.layers)
    if not has_dropout:  # dropout masks come from different generators; compare the rest only
        net.train()
        loader = crv.DataLoader(x, one_hot(labels, wl.classes), batch_size=rows, shuffle=False)
        crv_loss = graph.trace_batch(loader)   # loss before the step; grads stay after it
        out = net(torch.from_numpy(x))
        loss = F.cross_entropy(out, torch.from_numpy(labels))
        penalty = 0.5 * L2 * sum((p.detach() ** 2).sum() for p in net.parameters())
        total = float((loss + penalty).detach())
        loss.backward()
        errors["loss"] = abs(crv_loss - total) / abs(total)
        named = model.named_parameters()
        grad_err = 0.0
        layers = [m for m in net if isinstance(m, (nn.Linear, nn.Conv2d, nn.BatchNorm1d))]
        for mod, name in zip(layers, model.param_layers, strict=True):
            for part, tp in (("weight", mod.weight), ("bias", mod.bias)):
                g = (tp.grad + L2 * tp.detach()).numpy()
                if isinstance(mod, nn.Linear) and part == "weight":
                    g = g.T
                cg = named[f"{name}.{part}"].grad
                grad_err = max(grad_err, rel(cg.reshape(g.shape), g))
        errors["grads"] = grad_err
    worst = max(errors.values())
    text = ", ".join(f"{k} {v:.1e}" for k, v in errors.items())
    if worst > 1e-3:
        raise AssertionError(f"workload {wl.key}: crv_core and PyTorch disagree ({text})")
    return text
