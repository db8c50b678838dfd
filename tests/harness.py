"""Helpers shared by the ownership, thread and failure-reporting tests.

- ``isolated(case, *args)`` runs ``case`` (a module-level function of a test module) in a fresh
  child interpreter and returns an ``Outcome``: what the function returned or raised, or that
  the child crashed or hung. A case that corrupts the heap, segfaults or deadlocks therefore
  fails its own test and nothing else. ``isolated_each`` and ``isolated_table`` run a list of
  cases in one child, starting a fresh child after the case that crashed or hung it (for
  module-scoped fixtures behind parametrized tests). ``spawn(case, *args)`` starts a child and
  leaves it running, for tests that talk to it (send it a signal, wait for a line it prints).
- ``together(*calls)`` runs callables on threads released at once by a barrier and reports, per
  call, its value or exception and when it ran; ``during(background, started, action)`` runs an
  action while a background call is known to be inside its native loop.
- Small models, data and a probe of a model's training mode.

The model, data and comparison helpers of ``test_concurrency`` are re-exported here rather
than copied.
"""

import importlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from dataclasses import dataclass

import numpy as np

import crv_core as crv
from test_concurrency import (  # noqa: F401 - re-exported
    Chain,
    assert_same_parameters,
    parameter_values,
    regression_data,
)
from test_hostile_inputs import under_sanitizer

HERE = os.path.dirname(os.path.abspath(__file__))

# Generous bounds that only a hang reaches; the sanitizer build runs several times slower.
SLOWDOWN = 6 if under_sanitizer() else 1
CHILD_TIMEOUT = 90.0 * SLOWDOWN
JOIN_TIMEOUT = 60.0 * SLOWDOWN


# ---------------------------------------------------------------------------------------------
# data and models

def loader(rows=8, features=4, targets=1, batch=4, seed=0, **kwargs):
    """A non-shuffling loader over `rows` rows of seeded regression data."""
    x, y = regression_data(seed, rows, features, targets)
    kwargs.setdefault("shuffle", False)
    return crv.DataLoader(x, y, batch, **kwargs)


def mlp(features=4, hidden=8, targets=1, seed=0):
    """Dense, ReLU, dense: a small model with parameters, built from a seeded generator."""
    crv.set_seed(seed)
    return Chain([crv.DenseLayer(features, hidden), crv.ReLULayer(),
                  crv.DenseLayer(hidden, targets)])


class DropoutProbe(crv.Module):
    """A dense layer followed by dropout; `dropout_was_active` records, per forward call,
    whether the dropout changed its input (true only in training mode)."""

    def __init__(self, width=16):
        super().__init__()
        self.fc = self.register_module("fc", crv.DenseLayer(width, width))
        self.drop = self.register_module("drop", crv.DropoutLayer(0.5))
        self.dropout_was_active = []

    def forward(self, x):
        hidden = self.fc(x)
        before = np.array(hidden.data)
        out = self.drop(hidden)
        self.dropout_was_active.append(not np.array_equal(before, out.data))
        return out


def in_training_mode(model, features=16):
    """Whether `model` trains with dropout active. `model` is a DropoutProbe, or a Module
    whose forward ends in one registered as `probe` (16 outputs) and that takes `features`
    inputs. Runs one traced batch of a throwaway graph with learning rate 0: a trace keeps the
    model's mode and the rate keeps its weights, but a training-mode trace does update batch
    statistics and draw from the shared generator."""
    probe = model if isinstance(model, DropoutProbe) else model.probe
    rng = np.random.default_rng(0)
    x = rng.normal(size=(8, features)).astype(np.float32)
    y = rng.normal(size=(8, 16)).astype(np.float32)
    graph = crv.JITGraph(model, crv.SGD(0.0), crv.MSELoss())
    graph.trace_batch(crv.DataLoader(x, y, 8, shuffle=False))
    return probe.dropout_was_active[-1]


def same_buffer(a, b):
    return a.__array_interface__["data"][0] == b.__array_interface__["data"][0]


# ---------------------------------------------------------------------------------------------
# threads

@dataclass
class ThreadResult:
    value: object = None
    error: BaseException = None
    start: float = None
    end: float = None


def together(*calls, timeout=JOIN_TIMEOUT):
    """Runs each callable on its own thread, all released at once; never raises what they raise.

    Returns one ThreadResult per callable. A thread still running after `timeout` fails the
    caller (it is a daemon thread, so a child interpreter can still exit).
    """
    barrier = threading.Barrier(len(calls))
    results = [ThreadResult() for _ in calls]

    def run(result, call):
        try:
            barrier.wait()
            result.start = time.perf_counter()
            result.value = call()
        except BaseException as exc:  # noqa: BLE001 - reported to the caller
            result.error = exc
        finally:
            result.end = time.perf_counter()

    threads = [threading.Thread(target=run, args=(r, c), daemon=True)
               for r, c in zip(results, calls)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
        assert not thread.is_alive(), f"a thread did not finish within {timeout} s"
    return results


@dataclass
class During:
    """What `during` saw: the action's value or error, the background call's ThreadResult,
    and whether the action ran entirely while the background call was inside its loop."""
    value: object
    error: BaseException
    background: ThreadResult
    inside: bool


def during(background, started, action, timeout=JOIN_TIMEOUT):
    """Starts `background` on a thread, waits until `started()` is true (evidence that its
    native loop is running, e.g. a parameter view that changed), runs `action` on this thread,
    then waits for the background call. `inside` is false when the background call had already
    returned by the time the action finished (the round proves nothing then)."""
    done = threading.Event()
    result = ThreadResult()

    def run():
        result.start = time.perf_counter()
        try:
            result.value = background()
        except BaseException as exc:  # noqa: BLE001 - reported to the caller
            result.error = exc
        finally:
            result.end = time.perf_counter()
            done.set()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while not started() and not done.is_set():
        assert time.monotonic() < deadline, "the background call never started"
        time.sleep(0.0005)
    value = error = None
    inside = not done.is_set()
    try:
        value = action()
    except BaseException as exc:  # noqa: BLE001 - reported to the caller
        error = exc
    inside = inside and not done.is_set()
    thread.join(max(0.0, deadline - time.monotonic()))
    assert not thread.is_alive(), f"the background call did not finish within {timeout} s"
    return During(value, error, result, inside)


def changed(view):
    """A predicate that becomes true once the array `view` no longer holds its current values
    (a parameter view changes as soon as a training loop has stepped once)."""
    first = np.array(view)
    return lambda: not np.array_equal(view, first)


# ---------------------------------------------------------------------------------------------
# crash-isolated child interpreters

# Runs the cases of a table in order and logs, per case, a start marker and then its result,
# so that the parent can tell which case a crash or hang interrupted.
CHILD = textwrap.dedent("""
    import faulthandler, importlib, json, sys, traceback
    faulthandler.enable()
    sys.path.insert(0, {here!r})
    if {limit_memory}:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    table_path, first, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    table = json.load(open(table_path))
    log = open(log_path, "a", buffering=1)
    for index in range(first, len(table)):
        module_name, name, args = table[index]
        log.write(json.dumps({{"start": index}}) + "\\n")
        try:
            case = getattr(importlib.import_module(module_name), name)
            result = {{"value": case(*args)}}
        except BaseException as exc:
            result = {{"raised": type(exc).__name__, "message": str(exc),
                       "traceback": traceback.format_exc()}}
        result["index"] = index
        log.write(json.dumps(result, default=repr) + "\\n")
""")


@dataclass
class Outcome:
    """How one case ended in a child interpreter."""
    result: dict = None  # None: the case never finished
    crash: str = None  # how the child ended, when that was not a clean exit
    stderr: str = ""
    crashed_after: bool = False  # the crash came after the case had finished

    def __repr__(self):
        return f"<Outcome: {self.describe().splitlines()[0]}>"

    def describe(self):
        if self.crash and not self.crashed_after:
            what = self.crash
        elif "raised" in self.result:
            what = f"raised {self.result['raised']}: {self.result['message']}"
        else:
            what = f"returned {self.result['value']!r}"
        if self.crashed_after:
            what += f", then {self.crash} (after this case, and any that followed it there)"
        details = ""
        if self.result and "traceback" in self.result:
            details += "\n--- traceback in the child:\n" + self.result["traceback"]
        if self.crash and self.stderr.strip():
            details += "\n--- child stderr (end):\n" + self.stderr[-4000:]
        return f"the case, in a child interpreter, {what}{details}"

    def value(self):
        """The case's return value; fails unless the case returned and its child interpreter
        exited cleanly."""
        assert self.crash is None and "raised" not in self.result, self.describe()
        return self.result["value"]

    def raised(self, exc_type, match):
        """Fails unless the case raised `exc_type` (by name) with a message in which the
        regular expression `match` is found, and its child interpreter exited cleanly."""
        assert self.crash is None and self.result.get("raised") == exc_type.__name__, \
            self.describe()
        assert re.search(match, self.result["message"]), self.describe()


def _table_entry(case, args):
    module = case.__module__
    assert getattr(importlib.import_module(module), case.__name__) is case, \
        "a case must be a module-level function of an importable module"
    return [module, case.__name__, list(args)]


def _how_it_ended(returncode, hung, timeout):
    if hung:
        return f"hung (killed after {timeout:g} s)"
    if returncode < 0:
        try:
            return f"died of {signal.Signals(-returncode).name}"
        except ValueError:
            return f"died of signal {-returncode}"
    return f"exited with status {returncode}"


def isolated_each(calls, timeout=CHILD_TIMEOUT, cwd=None):
    """Runs each `(case, args)` of `calls` in turn in a child interpreter (JSON-serialisable
    arguments and results) and returns one Outcome per call. A case gets `timeout` seconds;
    when it crashes or hangs the child, it is reported as such and a fresh child resumes with
    the next case."""
    table = [_table_entry(case, args) for case, args in calls]
    outcomes = [None] * len(table)
    script = CHILD.format(here=HERE, limit_memory=not under_sanitizer())
    with tempfile.TemporaryDirectory(prefix="crv-child-") as work:
        table_path = os.path.join(work, "table.json")
        with open(table_path, "w") as f:
            json.dump(table, f)
        first, attempt = 0, 0
        while first < len(table):
            attempt += 1
            log_path = os.path.join(work, f"log-{attempt}.jsonl")
            stderr_path = os.path.join(work, f"stderr-{attempt}.txt")
            with open(stderr_path, "w") as stderr:
                proc = subprocess.Popen(
                    [sys.executable, "-c", script, table_path, str(first), log_path],
                    cwd=cwd or work, stdout=subprocess.DEVNULL, stderr=stderr)
                running, since, hung = None, time.monotonic(), False
                finished = []
                while True:
                    exited = proc.poll() is not None
                    running, finished, since = _read_log(log_path, running, finished, since)
                    if exited:
                        break
                    if time.monotonic() - since > timeout:
                        # SIGABRT first: faulthandler writes every thread's Python stack to
                        # the child's stderr, which the outcome reports.
                        proc.send_signal(signal.SIGABRT)
                        try:
                            proc.wait(10)
                        except subprocess.TimeoutExpired:
                            proc.kill()
                            proc.wait()
                        hung = True
                        running, finished, since = _read_log(log_path, running, finished,
                                                             since)
                        break
                    time.sleep(0.01)
            with open(stderr_path) as f:
                err = f.read()
            for record in finished:
                outcomes[record["index"]] = Outcome(record)
            clean = proc.returncode == 0 and not hung
            if running is not None:
                outcomes[running] = Outcome(None, _how_it_ended(proc.returncode, hung, timeout),
                                            err)
                first = running + 1
            elif clean:
                first = max([r["index"] for r in finished], default=first - 1) + 1
                if not finished:
                    raise RuntimeError(f"the child ran no case:\n{err[-4000:]}")
            else:
                # The child died between cases or at exit: every case it ran is suspect.
                how = _how_it_ended(proc.returncode, hung, timeout)
                for record in finished:
                    outcomes[record["index"]] = Outcome(record, how, err, crashed_after=True)
                if not finished:
                    raise RuntimeError(f"the child {how} before its first case:\n{err[-4000:]}")
                first = finished[-1]["index"] + 1
    return outcomes


def _read_log(path, running, finished, since):
    """Reads the child's log again: the case now running (or None), the results so far, and
    when the running case started (by this process's clock)."""
    records = []
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return running, finished, since
    current = None
    for line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            break  # a line still being written
        if "start" in record:
            current = record["start"]
        else:
            records.append(record)
            current = None
    if current != running:
        since = time.monotonic()
    return current, records, since


def isolated(case, *args, timeout=CHILD_TIMEOUT, cwd=None):
    """Runs `case(*args)` alone in a child interpreter; see `isolated_each`."""
    return isolated_each([(case, args)], timeout, cwd)[0]


class Spawned:
    """A running child interpreter executing one case; see `spawn`. Its standard output is
    collected line by line."""

    def __init__(self, case, args, cwd):
        self._work = tempfile.TemporaryDirectory(prefix="crv-child-")
        table_path = os.path.join(self._work.name, "table.json")
        with open(table_path, "w") as f:
            json.dump([_table_entry(case, args)], f)
        self._log_path = os.path.join(self._work.name, "log.jsonl")
        script = CHILD.format(here=HERE, limit_memory=not under_sanitizer())
        self.proc = subprocess.Popen([sys.executable, "-c", script, table_path, "0",
                                      self._log_path], cwd=cwd or self._work.name,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self._lines, self._stderr = [], []
        self._new_line = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(stream, lines), daemon=True)
                       for stream, lines in ((self.proc.stdout, self._lines),
                                             (self.proc.stderr, self._stderr))]
        for pump in self._pumps:
            pump.start()

    def _pump(self, stream, lines):
        for line in stream:
            with self._new_line:
                lines.append(line.rstrip("\n"))
                self._new_line.notify_all()

    @property
    def lines(self):
        with self._new_line:
            return list(self._lines)

    def wait_for_line(self, prefix, timeout):
        """The first line of standard output that starts with `prefix`; None when none came
        within `timeout` seconds (or the child exited without printing it)."""
        deadline = time.monotonic() + timeout
        with self._new_line:
            while True:
                for line in self._lines:
                    if line.startswith(prefix):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.proc.poll() is not None:
                    return None
                self._new_line.wait(min(remaining, 0.05))

    def finish(self, timeout):
        """Waits for the child (killing it after `timeout` seconds) and returns its Outcome."""
        try:
            self.proc.wait(timeout=timeout)
            hung = False
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            hung = True
        for pump in self._pumps:
            pump.join(5.0)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        _, finished, _ = _read_log(self._log_path, None, [], 0.0)
        self._work.cleanup()
        record = finished[0] if finished else None
        clean = self.proc.returncode == 0 and not hung
        crash = None if clean else _how_it_ended(self.proc.returncode, hung, timeout)
        return Outcome(record, crash, "\n".join(self._stderr),
                       crashed_after=crash is not None and record is not None)


def spawn(case, *args, cwd=None):
    """Starts `case(*args)` in a child interpreter and returns at once (a `Spawned`)."""
    return Spawned(case, args, cwd)


def isolated_table(case, params, timeout=CHILD_TIMEOUT):
    """`isolated_each` over `case` called with each of `params` (a tuple is spread into
    arguments); returns a dict from each param to its Outcome. For module-scoped fixtures
    behind a parametrized test: one child interpreter serves the whole table unless a case
    crashes it."""
    calls = [(case, p if isinstance(p, tuple) else (p,)) for p in params]
    return dict(zip(params, isolated_each(calls, timeout)))
