"""A short, bounded pass of the reader fuzzer (fuzz/fuzz_readers.py), plus inputs it once found.

The long runs are `bash scripts/fuzz.sh [seconds]`; this pass runs the built-in mutation engine
with a fixed seed for a few hundred inputs, in a subprocess so that a crash is a failure here.
"""

import os
import struct
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.path.join(ROOT, "fuzz", "fuzz_readers.py")


def harness(*args, timeout=120):
    return subprocess.run([sys.executable, HARNESS, *args], capture_output=True, text=True,
                          timeout=timeout, cwd=ROOT)


def test_bounded_mutation_pass_has_no_findings(tmp_path):
    proc = harness("--engine", "mutate", "--runs", "400", "--seconds", "60", "--seed", "7",
                   "--artifacts", str(tmp_path / "artifacts"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "400 executions" in proc.stdout and "no findings" in proc.stdout
    assert not (tmp_path / "artifacts").exists()


def u64(v):
    return struct.pack("<Q", v)


def i64(v):
    return struct.pack("<q", v)


REGRESSIONS = {
    # A name that is not UTF-8, in an entry with a negative shape: the message quoted the raw
    # bytes and Python could not decode it (UnicodeDecodeError instead of RuntimeError).
    "non_utf8_name_negative_shape": (b"\x00" + u64(1) + u64(2) + b"\xff\xfe" + i64(-1) + i64(3),
                                     "weights:refused"),
    # Zero columns and a huge row count declare no bytes at all: skipped, not refused.
    "huge_rows_of_nothing": (b"\x00" + u64(1) + u64(2) + b"zz" + i64(2**62) + i64(0),
                             "weights:ok"),
    # A known name with that shape is a shape mismatch.
    "known_name_rows_of_nothing": (b"\x00" + u64(1) + u64(8) + b"fc1.bias" + i64(2**62) + i64(0),
                                   "weights:mismatch"),
    # Adam state with a negative step count.
    "negative_step_count": (b"\x01" + struct.pack("<iQ", -5, 4), "state:refused"),
    # A valid Adam state at the largest step count: the next step overflowed the counter.
    "last_step_count": None,
}


def adam_state(steps):
    """The state of the harness's traced Adam (fc1 2x3, fc1 bias, fc2 3x1, fc2 bias)."""
    shapes = [(2, 3), (1, 3), (3, 1), (1, 1)]
    firsts = b"".join(i64(r) + i64(c) + bytes(4 * r * c) for r, c in shapes)
    return struct.pack("<iQ", steps, len(shapes)) + firsts + bytes(4 * 13)


@pytest.mark.parametrize("name", sorted(REGRESSIONS))
def test_inputs_found_earlier_stay_handled(tmp_path, name):
    if name == "last_step_count":
        data, outcome = b"\x01" + adam_state(2**31 - 1), "state:refused"
    else:
        data, outcome = REGRESSIONS[name]
    path = tmp_path / name
    path.write_bytes(data)
    proc = harness("--replay", str(path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == f"{path} {outcome}"
