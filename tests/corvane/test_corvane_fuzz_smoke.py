"""A short, bounded pass of the package's file fuzzer (fuzz/fuzz_files.py) in a subprocess: the
model, .npz, safetensors and weights-file readers refuse every mutated file with a ValueError
naming it, change nothing when they refuse, and stay within their memory budget. The long runs
are `bash scripts/fuzz.sh [seconds]`."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_bounded_pass_over_the_package_readers_has_no_findings(tmp_path):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "fuzz", "fuzz_files.py"),
                           "--runs", "300", "--seconds", "120", "--seed", "7",
                           "--artifacts", str(tmp_path / "artifacts")],
                          capture_output=True, text=True, timeout=300, cwd=ROOT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "300 executions" in proc.stdout and "no findings" in proc.stdout
    assert not (tmp_path / "artifacts").exists()
