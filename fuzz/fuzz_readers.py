"""Fuzzing harness for the two binary readers: Module.load_weights (the weights file) and
JITGraph.load_checkpoint with Adam (the optimizer state file).

The first input byte picks the reader (even: weights file, odd: optimizer state), the rest is
the file. Each input is checked against a small reference reader written here from the file
layout, so the oracle is differential, not just "did not crash":

- weights file: a structurally damaged file is refused with a RuntimeError naming the file and
  changes nothing; an entry naming a model tensor with another shape raises the shape-mismatch
  message with the entries before it loaded; otherwise every tensor ends exactly (bit for bit)
  as the reference reader says.
- optimizer state: a file that is short, has a negative step count or one that leaves no room
  for another step, or whose count or shapes
  differ from the optimizer's parameters is refused with a RuntimeError naming the file and
  leaves the state unchanged; an accepted file is written back byte for byte by a save, and a
  training step afterwards works.

Engines: atheris (libFuzzer) when installed, with a structure-aware mutator on top of its own
byte mutations; otherwise a built-in mutation fuzzer with the same mutator. Usage:

    python3 fuzz/fuzz_readers.py --make-corpus DIR
    python3 fuzz/fuzz_readers.py --engine atheris|mutate --seconds N [--corpus DIR]
                                 [--artifacts DIR] [--seed S] [--runs N]
"""

import argparse
import os
import random
import struct
import sys
import tempfile
import time
import zlib

import numpy as np

import crv_core as crv

MAX_LEN = 4096
U64_MAX = 2**64 - 1

# ---------------------------------------------------------------------------------------------
# the model under test


class FuzzNet(crv.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = self.register_module("fc1", crv.DenseLayer(2, 3))
        self.fc2 = self.register_module("fc2", crv.DenseLayer(3, 1))

    def forward(self, x):
        return self.fc2(self.fc1(x))


class Target:
    """One model, one traced Adam graph and their baseline state, reused for every input."""

    def __init__(self, workdir):
        self.workdir = workdir
        crv.set_seed(0)
        self.model = FuzzNet()
        self.optimizer = crv.Adam()
        self.graph = crv.JITGraph(self.model, self.optimizer, crv.MSELoss())
        rng = np.random.default_rng(0)
        x = rng.normal(size=(4, 2)).astype(np.float32)
        y = rng.normal(size=(4, 1)).astype(np.float32)
        self.loader = crv.DataLoader(x, y, 2, shuffle=False)
        self.graph.trace_batch(self.loader)
        self.graph.fast_loop(self.loader)
        self.params = self.model.named_parameters()
        self.shapes = {name: tuple(np.array(t.data).shape) for name, t in self.params.items()}
        self.order = [tuple(np.array(t.data).shape) for t in self.model.parameters()]
        self.baseline = {name: np.array(t.data) for name, t in self.params.items()}
        self.base = os.path.join(workdir, "ckpt")
        self.graph.save_checkpoint(self.base)
        with open(self.base + ".opt.crv", "rb") as f:
            self.baseline_state = f.read()
        with open(self.base + ".weights.crv", "rb") as f:
            self.baseline_weights = f.read()
        self.weights_path = os.path.join(workdir, "input.weights.crv")
        self.probe_base = os.path.join(workdir, "probe")
        self.state_base = os.path.join(workdir, "state")
        with open(self.state_base + ".weights.crv", "wb") as f:
            f.write(self.baseline_weights)

    # -- helpers --------------------------------------------------------------------------------

    def values(self):
        return {name: np.array(t.data) for name, t in self.params.items()}

    def restore_values(self):
        for name, t in self.params.items():
            t.data = self.baseline[name]

    def current_state(self):
        self.graph.save_checkpoint(self.probe_base)
        with open(self.probe_base + ".opt.crv", "rb") as f:
            return f.read()

    def restore_state(self):
        self.graph.load_checkpoint(self.base)


class Finding(AssertionError):
    pass


def expect(condition, what):
    if not condition:
        raise Finding(what)


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float32)
    b = np.ascontiguousarray(b, dtype=np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# ---------------------------------------------------------------------------------------------
# reference readers


class Damaged(Exception):
    pass


class Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n > self.remaining():
            raise Damaged
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def float_block(self, rows, cols):
        if rows < 0 or cols < 0 or rows * cols * 4 > self.remaining():
            raise Damaged
        if rows * cols == 0:  # any number of rows of nothing: no tensor has such a shape
            return None
        return np.frombuffer(self.take(rows * cols * 4), "<f4").reshape(rows, cols)


def reference_weights(data, shapes):
    """('damaged', None) | ('mismatch', (name, {})) | ('ok', loaded); loaded maps names to
    the arrays assigned, in file order (a later duplicate wins). A file with a mismatch loads
    nothing, and damage anywhere is reported before any mismatch."""
    cur = Cursor(data)
    entries = []
    try:
        count = cur.unpack("<Q")
        if count > cur.remaining() // 24:
            raise Damaged
        for _ in range(count):
            name = cur.take(cur.unpack("<Q"))
            rows, cols = cur.unpack("<q"), cur.unpack("<q")
            entries.append((name, rows, cols, cur.float_block(rows, cols)))
    except Damaged:
        return "damaged", None
    loaded = {}
    for name, rows, cols, values in entries:
        try:
            key = name.decode("utf-8")
        except UnicodeDecodeError:
            continue
        if key not in shapes:
            continue
        if (rows, cols) != shapes[key]:
            return "mismatch", (key, {})
        loaded[key] = values
    return "ok", loaded


def reference_state(data, shapes):
    """('refused', None) | ('ok', consumed_length)."""
    cur = Cursor(data)
    try:
        steps = cur.unpack("<i")
        if steps < 0 or steps == 2**31 - 1:  # no room for another step
            raise Damaged
        if cur.unpack("<Q") != len(shapes):
            raise Damaged
        for shape in shapes:
            rows, cols = cur.unpack("<q"), cur.unpack("<q")
            if (rows, cols) != shape:
                raise Damaged
            cur.float_block(rows, cols)
        for rows, cols in shapes:
            cur.float_block(rows, cols)
    except Damaged:
        return "refused", None
    return "ok", cur.pos


# ---------------------------------------------------------------------------------------------
# one input


def check_weights(target, data):
    path = target.weights_path
    with open(path, "wb") as f:
        f.write(data)
    target.restore_values()
    verdict, detail = reference_weights(data, target.shapes)
    error = None
    try:
        target.model.load_weights(path)
    except RuntimeError as e:
        error = str(e)
    except Exception as e:  # MemoryError, UnicodeDecodeError, ...: never acceptable here
        raise Finding(f"load_weights raised {type(e).__name__}: {e}") from e
    error_kind(error)
    after = target.values()
    if verdict == "damaged":
        expect(error is not None, "a damaged weights file was accepted")
        expect(path in error, f"message does not name the file: {error!r}")
        for name, value in after.items():
            expect(same_bits(value, target.baseline[name]), f"{name} changed by a refused file")
        return "refused"
    if verdict == "mismatch":
        name, loaded = detail
        expect(error == "Tensor shape mismatch in saved weights for layer: " + name,
               f"expected the shape mismatch of {name}, got {error!r}")
    else:
        loaded = detail
        expect(error is None, f"a valid weights file was refused: {error!r}")
    for name, value in after.items():
        want = loaded.get(name, target.baseline[name])
        expect(same_bits(value, want), f"{name} holds other values than the file says")
    return verdict


def check_state(target, data):
    with open(target.state_base + ".opt.crv", "wb") as f:
        f.write(data)
    verdict, consumed = reference_state(data, target.order)
    error = None
    try:
        target.graph.load_checkpoint(target.state_base)
    except RuntimeError as e:
        error = str(e)
    except Exception as e:
        raise Finding(f"load_checkpoint raised {type(e).__name__}: {e}") from e
    error_kind(error)
    if verdict == "refused":
        expect(error is not None, "an inconsistent optimizer state was accepted")
        expect(target.state_base + ".opt.crv" in error, f"message does not name the file: {error!r}")
        # Reading the state back means saving it, which syncs to disk: sample one input in
        # eight (by content, so a finding reproduces).
        if zlib.crc32(data) % 8 == 0:
            expect(target.current_state() == target.baseline_state, "a refused state changed Adam")
        return "refused"
    expect(error is None, f"a valid optimizer state was refused: {error!r}")
    expect(target.current_state() == data[:consumed], "the loaded state does not save back")
    target.loader.reset()
    target.graph.fast_loop(target.loader)  # a step on the loaded moments must work
    target.restore_state()
    target.restore_values()
    return "ok"


def error_kind(error):
    """Which of the reader's checks fired. The branches matter to a coverage-guided engine: they
    are the only signal of which native check an input reached."""
    if error is None:
        return "none"
    if "entry count" in error or "entries but only" in error:
        return "count"
    if "name length" in error:
        return "name_length"
    if "negative shape" in error:
        return "negative_shape"
    if "rows" in error or "cols" in error:
        return "shape_field"
    if "x" in error and "values but only" in error:
        return "shape_size"
    if "values" in error:
        return "values"
    if "negative step count" in error:
        return "step_count"
    if "holds" in error:
        return "moment_count"
    if "has shape" in error:
        return "moment_shape"
    if "Tensor shape mismatch" in error:
        return "mismatch"
    return "other"


def check_one(target, data):
    if not data:
        return "empty"
    if data[0] % 2 == 0:
        return "weights:" + check_weights(target, bytes(data[1:]))
    return "state:" + check_state(target, bytes(data[1:]))


# ---------------------------------------------------------------------------------------------
# corpus and mutations


def make_corpus(target, directory):
    os.makedirs(directory, exist_ok=True)
    seeds = {}
    seeds["weights_valid"] = b"\x00" + target.baseline_weights
    empty = os.path.join(target.workdir, "empty.crv")
    crv.Module().save_weights(empty)
    with open(empty, "rb") as f:
        seeds["weights_empty"] = b"\x00" + f.read()
    other = os.path.join(target.workdir, "other.crv")

    class Other(crv.Module):
        def __init__(self):
            super().__init__()
            self.fc1 = self.register_module("fc1", crv.DenseLayer(3, 2))
            self.extra = self.register_module("extra", crv.DenseLayer(2, 2))

        def forward(self, x):
            return self.extra(self.fc1(x))

    Other().save_weights(other)
    with open(other, "rb") as f:
        seeds["weights_mismatch_and_unknown"] = b"\x02" + f.read()
    seeds["state_valid"] = b"\x01" + target.baseline_state
    seeds["state_fresh"] = b"\x03" + struct.pack("<iQ", 0, 0)
    for name, blob in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(blob)
    return list(seeds.values())


INTERESTING = [0, 1, 2, 3, 4, 8, 24, 0x7F, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000,
               0xFFFFFFFF, 2**32, 2**40, 2**62, 2**63 - 1, 2**63, U64_MAX]


def field_offsets(body):
    """Offsets and widths of the integer fields of either layout, as far as they parse."""
    fields = []
    # weights layout
    pos = 0
    if len(body) >= 8:
        fields.append((0, 8))
        count = struct.unpack_from("<Q", body, 0)[0]
        pos = 8
        for _ in range(min(count, 64)):
            if pos + 8 > len(body):
                break
            fields.append((pos, 8))
            n = struct.unpack_from("<Q", body, pos)[0]
            pos += 8 + n
            if n > len(body) or pos + 16 > len(body):
                break
            fields += [(pos, 8), (pos + 8, 8)]
            r, c = struct.unpack_from("<qq", body, pos)
            pos += 16
            if r < 0 or c < 0 or r * c * 4 > len(body):
                break
            pos += 4 * r * c
    # optimizer state layout
    if len(body) >= 12:
        fields += [(0, 4), (4, 8)]
        pos = 12
        while pos + 16 <= len(body) and len(fields) < 128:
            fields += [(pos, 8), (pos + 8, 8)]
            r, c = struct.unpack_from("<qq", body, pos)
            if r < 0 or c < 0 or r * c * 4 > len(body):
                break
            pos += 16 + 4 * r * c
    return [(o, w) for o, w in fields if o + w <= len(body)]


def mutate_structured(data, rng, max_size):
    if not data:
        return bytes([rng.randrange(256)])
    head, body = data[:1], bytearray(data[1:])
    choice = rng.randrange(8)
    fields = field_offsets(bytes(body))
    if choice <= 2 and fields:  # set an integer field to an interesting or nearby value
        offset, width = rng.choice(fields)
        mask = (1 << (8 * width)) - 1
        old = int.from_bytes(body[offset:offset + width], "little")
        value = rng.choice(INTERESTING + [old + 1, old - 1, old * 2, -old, old + 2**32])
        body[offset:offset + width] = (value & mask).to_bytes(width, "little")
    elif choice == 3 and body:  # cut at a field boundary or anywhere
        cut = rng.choice([o for o, _ in fields] or [0]) if rng.random() < 0.5 else None
        body = body[:cut if cut is not None else rng.randrange(len(body))]
    elif choice == 4 and fields:  # repeat a stretch (duplicate entries, extra records)
        start = rng.choice(fields)[0]
        end = rng.randrange(start, len(body) + 1)
        body = body[:end] + body[start:end] + body[end:]
    elif choice == 5:  # switch reader
        head = bytes([head[0] ^ 1])
    elif choice == 6 and body:  # flip bits
        for _ in range(rng.randrange(1, 4)):
            i = rng.randrange(len(body))
            body[i] ^= 1 << rng.randrange(8)
    else:  # splice random bytes in or out
        i = rng.randrange(len(body) + 1)
        if rng.random() < 0.5 and body:
            del body[i:i + rng.randrange(1, 9)]
        else:
            body[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    return (head + bytes(body))[:max_size]


# ---------------------------------------------------------------------------------------------
# engines


def run_mutate(target, corpus, seconds, runs, seed, artifacts):
    rng = random.Random(seed)
    pool = list(corpus)
    outcomes = {}
    start = time.monotonic()
    executions = 0
    while time.monotonic() - start < seconds and (runs is None or executions < runs):
        data = rng.choice(pool)
        for _ in range(rng.randrange(1, 5)):
            data = mutate_structured(data, rng, MAX_LEN)
        try:
            outcome = check_one(target, data)
        except Finding as e:
            path = save_artifact(artifacts, data)
            print(f"FINDING after {executions} executions: {e}\n  input saved to {path}",
                  flush=True)
            return 1
        executions += 1
        if outcome not in outcomes:
            pool.append(data)  # keep inputs that reach an outcome not seen before
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if len(pool) < 256 and rng.random() < 0.02:
            pool.append(data)
    elapsed = time.monotonic() - start
    print(f"mutate: {executions} executions in {elapsed:.1f} s, no findings; outcomes: "
          + ", ".join(f"{k}={v}" for k, v in sorted(outcomes.items())), flush=True)
    return 0


def save_artifact(directory, data):
    import hashlib

    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "finding-" + hashlib.sha1(data).hexdigest()[:16])
    with open(path, "wb") as f:
        f.write(data)
    return path


def run_atheris(target, corpus_dir, seconds, seed, artifacts, runs):
    import atheris

    # Only the Python side can be instrumented (the extension is built without coverage
    # hooks): the reference readers and the outcome checks give the engine a picture of the
    # input's structure and of which native check fired.
    module = sys.modules[__name__]
    for name in ("reference_weights", "reference_state", "check_weights", "check_state",
                 "check_one", "error_kind"):
        setattr(module, name, atheris.instrument_func(getattr(module, name)))
    for name in ("take", "unpack", "float_block"):
        setattr(Cursor, name, atheris.instrument_func(getattr(Cursor, name)))

    def test_one_input(data):
        check_one(target, data)

    def custom_mutator(data, max_size, mutation_seed):
        rng = random.Random(mutation_seed)
        if rng.random() < 0.5:
            return atheris.Mutate(data, max_size)
        return mutate_structured(data, rng, max_size)

    os.makedirs(artifacts, exist_ok=True)
    argv = [sys.argv[0], corpus_dir, f"-max_total_time={int(seconds)}", f"-max_len={MAX_LEN}",
            f"-seed={seed}", f"-artifact_prefix={artifacts}/", "-print_final_stats=1",
            "-rss_limit_mb=4096", "-timeout=20"]
    if runs is not None:
        argv.append(f"-runs={runs}")
    atheris.Setup(argv, test_one_input, custom_mutator=custom_mutator)
    atheris.Fuzz()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--make-corpus", metavar="DIR")
    parser.add_argument("--engine", choices=["atheris", "mutate"], default="mutate")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--corpus", metavar="DIR")
    parser.add_argument("--artifacts", metavar="DIR", default="fuzz-artifacts")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--replay", nargs="*", metavar="FILE",
                        help="run the given inputs once each and report their outcome")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="crv-fuzz-") as workdir:
        target = Target(workdir)
        if args.make_corpus:
            seeds = make_corpus(target, args.make_corpus)
            print(f"wrote {len(seeds)} seed inputs to {args.make_corpus}")
            return 0
        if args.replay is not None:
            for path in args.replay:
                with open(path, "rb") as f:
                    print(path, check_one(target, f.read()))
            return 0
        corpus_dir = args.corpus or os.path.join(workdir, "corpus")
        seeds = make_corpus(target, corpus_dir) if not args.corpus else None
        if args.engine == "atheris":
            run_atheris(target, corpus_dir, args.seconds, args.seed, args.artifacts, args.runs)
            return 0
        if seeds is None:
            seeds = []
            for name in sorted(os.listdir(corpus_dir)):
                with open(os.path.join(corpus_dir, name), "rb") as f:
                    seeds.append(f.read())
        for data in seeds:  # every seed must pass as it is
            check_one(target, data)
        return run_mutate(target, seeds, args.seconds, args.runs, args.seed, args.artifacts)


if __name__ == "__main__":
    sys.exit(main())
