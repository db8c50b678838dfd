"""The JAX peers of the benchmark: the same networks written with jax.numpy and optax.

Two forms per training workload, both compiled by XLA:
  "jax jit"   a jitted train step called from a Python loop over the shuffled batches;
  "jax scan"  the whole epoch (shuffle + every batch) in one jitted call, the full batches in a
              `lax.scan` and the final partial batch, if any, as one more step inside the same
              call, so both forms train on exactly the batches the other peers see.
Inference (workload 6): one jitted forward in evaluation mode.

Same initial weights as crv_core (taken from its model), softmax cross-entropy on the mean over
the batch, Adam (lr 1e-3, optax defaults = PyTorch's) with the L2 term added to the gradient first
(`optax.add_decayed_weights`, which is what PyTorch's `weight_decay` does). Parameters, running
statistics, optimizer state and the dropout key travel together as one carry, donated to each
call so XLA can update them in place.

Threads: XLA's CPU client sizes its intra-op pool by the CPUs the process may run on, so the
benchmark restricts its affinity to two CPUs (run.py) and JAX then uses two threads; the
measurement that shows it is in bench/README.md.
"""

import numpy as np

import crv_core as crv
from workloads import L2, LEARNING_RATE, crv_graph, one_hot

BN_EPS = 1e-5        # crv_core's BatchNorm1dLayer defaults
BN_MOMENTUM = 0.1


def _modules():
    import jax
    import jax.numpy as jnp
    import optax
    return jax, jnp, optax


def params_from_crv(model, wl):
    """Per-layer parameters (dense: w (in, out), b (out,); bn: gamma, beta; conv: w OIHW, b)
    copied from a crv_core model, plus the running statistics of each BatchNorm layer."""
    _, jnp, _ = _modules()
    named = model.named_parameters()
    params, state = [], []
    names = iter(model.param_layers)
    for layer_def in wl.layers:
        kind = layer_def[0]
        if kind not in ("dense", "bn", "conv"):
            continue
        name = next(names)
        w = np.array(named[name + ".weight"].data, dtype=np.float32)
        b = np.array(named[name + ".bias"].data, dtype=np.float32).reshape(-1)
        if kind == "conv":
            _, cin, cout, _, _, k, _, _ = layer_def
            w = w.reshape(cout, cin, k, k)
        elif kind == "bn":
            w = w.reshape(-1)
            state.append((jnp.zeros(w.shape, jnp.float32), jnp.ones(w.shape, jnp.float32)))
        params.append((jnp.asarray(w), jnp.asarray(b)))
    return tuple(params), tuple(state)


def make_forward(wl):
    """forward(params, state, x, training, key) -> (logits, new_state)."""
    jax, jnp, _ = _modules()

    def forward(params, state, x, training, key):
        p_iter, s_iter = iter(params), iter(state)
        new_state = []
        for layer_def in wl.layers:
            kind = layer_def[0]
            if kind == "dense":
                w, b = next(p_iter)
                x = x @ w + b
            elif kind == "relu":
                x = jnp.maximum(x, 0.0)
            elif kind == "bn":
                gamma, beta = next(p_iter)
                mean_run, var_run = next(s_iter)
                if training:
                    n = x.shape[0]
                    mean = x.mean(axis=0)
                    var = ((x - mean) ** 2).mean(axis=0)
                    x = (x - mean) * jax.lax.rsqrt(var + BN_EPS) * gamma + beta
                    unbiased = n / (n - 1) if n >= 2 else 1.0
                    new_state.append((mean_run * (1 - BN_MOMENTUM) + mean * BN_MOMENTUM,
                                      var_run * (1 - BN_MOMENTUM) + var * (BN_MOMENTUM * unbiased)))
                else:
                    x = (x - mean_run) * jax.lax.rsqrt(var_run + BN_EPS) * gamma + beta
                    new_state.append((mean_run, var_run))
            elif kind == "dropout":
                if training:
                    keep = 1.0 - layer_def[1]
                    key, sub = jax.random.split(key)
                    x = jnp.where(jax.random.bernoulli(sub, keep, x.shape), x / keep, 0.0)
            elif kind == "conv":
                _, cin, cout, h, w_in, k, stride, pad = layer_def
                w, b = next(p_iter)
                img = x.reshape(x.shape[0], cin, h, w_in)
                y = jax.lax.conv_general_dilated(img, w, (stride, stride), [(pad, pad), (pad, pad)],
                                                 dimension_numbers=("NCHW", "OIHW", "NCHW"))
                x = (y + b[None, :, None, None]).reshape(x.shape[0], -1)
            else:
                raise ValueError(kind)
        return x, tuple(new_state)
    return forward


def make_step(wl):
    """step(carry, x, labels) -> (carry, loss); carry = (params, state, opt_state, key)."""
    jax, jnp, optax = _modules()
    forward = make_forward(wl)
    optimizer = optax.chain(optax.add_decayed_weights(L2), optax.adam(LEARNING_RATE))

    def loss_fn(params, state, x, labels, key):
        logits, new_state = forward(params, state, x, True, key)
        loss = optax.softmax_cross_entropy_with_integer_labels(logits, labels).mean()
        return loss, new_state

    def step(carry, x, labels):
        params, state, opt_state, key = carry
        key, sub = jax.random.split(key)
        (loss, state), grads = jax.value_and_grad(loss_fn, has_aux=True)(params, state, x, labels, sub)
        updates, opt_state = optimizer.update(grads, opt_state, params)
        params = optax.apply_updates(params, updates)
        return (params, state, opt_state, key), loss

    return step, optimizer, loss_fn


class _JaxTrainer:
    def __init__(self, wl):
        jax, jnp, _ = _modules()
        self.jax = jax
        x, labels = wl.data
        model, _ = crv_graph(wl)           # seed 0: the weights crv_core's trainer starts from
        params, state = params_from_crv(model, wl)
        step, optimizer, _ = make_step(wl)
        self.carry = (params, state, optimizer.init(params), jax.random.PRNGKey(0))
        self.x, self.labels, self.batch = x, labels.astype(np.int32), wl.batch
        self.step = step


class JaxStepTrainer(_JaxTrainer):
    """The jitted step in a Python loop; batches sliced from a NumPy reshuffle like PyTorch's."""
    name = "jax jit"

    def __init__(self, wl):
        super().__init__(wl)
        self.jit_step = self.jax.jit(self.step, donate_argnums=0)
        self.rng = np.random.default_rng(0)

    def epoch(self):
        perm = self.rng.permutation(self.x.shape[0])
        x, y = self.x[perm], self.labels[perm]
        b, carry = self.batch, self.carry
        for i in range(0, x.shape[0], b):
            carry, _ = self.jit_step(carry, x[i:i + b], y[i:i + b])
        self.carry = self.jax.block_until_ready(carry)


class JaxScanTrainer(_JaxTrainer):
    """One jitted call per epoch: shuffle on the device, `lax.scan` over the full batches, then
    the final partial batch as one more step inside the same call."""
    name = "jax scan"

    def __init__(self, wl):
        super().__init__(wl)
        jax, jnp, _ = _modules()
        n, b = self.x.shape[0], self.batch
        full, rest = divmod(n, b)
        step = self.step

        def epoch(carry, x, labels, key):
            perm = jax.random.permutation(key, n)
            xs, ys = jnp.take(x, perm, axis=0), jnp.take(labels, perm, axis=0)
            batches = (xs[:full * b].reshape(full, b, -1), ys[:full * b].reshape(full, b))
            carry, losses = jax.lax.scan(lambda c, xy: step(c, *xy), carry, batches)
            total = losses.sum()
            if rest:
                carry, last = step(carry, xs[full * b:], ys[full * b:])
                total = total + last
            return carry, total

        self.jit_epoch = jax.jit(epoch, donate_argnums=0)
        self.x_dev, self.y_dev = jax.device_put(self.x), jax.device_put(self.labels)
        self.key = jax.random.PRNGKey(1)

    def epoch(self):
        self.key, sub = self.jax.random.split(self.key)
        self.carry, total = self.jit_epoch(self.carry, self.x_dev, self.y_dev, sub)
        self.jax.block_until_ready((self.carry, total))


def predictor(model, wl):
    """A call(x) that runs the jitted evaluation forward of crv_core `model`'s weights."""
    jax, _, _ = _modules()
    params, state = params_from_crv(model, wl)
    forward = make_forward(wl)
    run = jax.jit(lambda p, s, x: forward(p, s, x, False, None)[0])

    def call(x):
        return run(params, state, x).block_until_ready()
    return call


def validate(wl, rows=64):
    """crv_core against JAX on identical weights: evaluation forward, first-batch loss with the
    L2 penalty, and every parameter gradient with the L2 term (as crv_core reports it)."""
    jax, jnp, optax = _modules()
    x, labels = wl.data
    x, labels = x[:rows], labels[:rows]
    model, graph = crv_graph(wl, seed=1)
    params, state = params_from_crv(model, wl)   # before trace_batch, which takes a step

    def rel(a, b):
        a, b = np.asarray(a), np.asarray(b)
        return float(np.max(np.abs(a - b)) / max(1e-12, float(np.max(np.abs(b)))))

    forward = make_forward(wl)
    errors = {"forward": rel(model.predict(x), forward(params, state, jnp.asarray(x), False, None)[0])}
    if not any(s[0] == "dropout" for s in wl.layers):
        loader = crv.DataLoader(x, one_hot(labels, wl.classes), batch_size=rows, shuffle=False)
        crv_loss = graph.trace_batch(loader)
        _, _, loss_fn = make_step(wl)
        (loss, _), grads = jax.value_and_grad(loss_fn, has_aux=True)(
            params, state, jnp.asarray(x), jnp.asarray(labels, dtype=jnp.int32), None)
        leaves = jax.tree_util.tree_leaves(params)
        total = float(loss) + 0.5 * L2 * sum(float((p ** 2).sum()) for p in leaves)
        errors["loss"] = abs(crv_loss - total) / abs(total)
        named = model.named_parameters()
        worst = 0.0
        for name, (gw, gb), (w, b) in zip(model.param_layers, grads, params, strict=True):
            for part, g, p in (("weight", gw, w), ("bias", gb, b)):
                expected = np.asarray(g + L2 * p)
                worst = max(worst, rel(named[f"{name}.{part}"].grad.reshape(expected.shape), expected))
        errors["grads"] = worst
    text = ", ".join(f"{k} {v:.1e}" for k, v in errors.items())
    if max(errors.values()) > 1e-3:
        raise AssertionError(f"workload {wl.key}: crv_core and JAX disagree ({text})")
    return text
