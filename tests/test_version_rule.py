"""The import-time interpreter check: the version string must begin with "3.11" and must not
continue with a digit. The rule is checked as a native function fed with version strings, and
the real import path is exercised with a faked Py_GetVersion where the platform allows it."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
NATIVE = os.path.join(HERE, "native")

MISMATCH = ("Python version mismatch: module was compiled for Python 3.11, but the "
            "interpreter version is incompatible: {}.")

CASES = [
    ("3.11.7 (main, Dec 18 2023, 12:00:00) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.11.0", True),
    ("3.11rc1", True),
    ("3.11+ (heads/3.11:abc, Jan 1 2024)", True),
    ("3.11 (custom build)", True),
    ("3.10.1 (main)", False),
    ("3.110", False),
    ("3.119.2", False),
    ("3.12.0", False),
    ("3.1", False),
    ("3.1.11", False),
    ("2.7.18", False),
    ("4.11.0", False),
    (" 3.11.7", False),
    ("", False),
]


def compiler(env_var, default):
    path = shutil.which(os.environ.get(env_var, default))
    if path is None:
        pytest.skip(f"no {default} compiler available")
    return path


@pytest.fixture(scope="module")
def rule_results(tmp_path_factory):
    cxx = compiler("CXX", "c++")
    exe = tmp_path_factory.mktemp("version_rule") / "version_rule_check"
    subprocess.run([cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", SRC,
                    os.path.join(NATIVE, "version_rule_check.cpp"), "-o", str(exe)],
                   check=True, capture_output=True, text=True)
    run = subprocess.run([str(exe), "3.11"] + [v for v, _ in CASES],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == len(CASES)
    return {version: line == "1" for (version, _), line in zip(CASES, lines)}


@pytest.mark.parametrize("version, accepted", CASES, ids=[repr(v) for v, _ in CASES])
def test_version_rule(rule_results, version, accepted):
    assert rule_results[version] is accepted


@pytest.fixture(scope="module")
def fake_version_lib(tmp_path_factory):
    if not sys.platform.startswith("linux"):
        pytest.skip("interposing Py_GetVersion needs the Linux dynamic loader")
    cc = compiler("CC", "cc")
    lib = tmp_path_factory.mktemp("fake_version") / "fake_py_version.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", os.path.join(NATIVE, "fake_py_version.c"),
                    "-o", str(lib)], check=True, capture_output=True, text=True)
    return str(lib)


IMPORT_PROBE = textwrap.dedent("""
    import ctypes, json
    get_version = ctypes.pythonapi.Py_GetVersion
    get_version.restype = ctypes.c_char_p
    result = {"seen": get_version().decode()}
    try:
        import crv_core
        result.update(imported=True, doc=crv_core.__doc__, names=len(crv_core.__dict__))
    except ImportError as e:
        result.update(imported=False, type=type(e).__name__, message=str(e),
                      cause=repr(e.__cause__))
    print(json.dumps(result))
""")


@pytest.mark.parametrize("fake, accepted", [
    ("3.10.1 (main, Jan 1 2024, 00:00:00) [GCC 12.2.0]", False),
    ("3.110.0 (fake)", False),
    ("3.12.1", False),
    ("3.11.99+ (fake)", True),
])
def test_import_under_a_faked_interpreter_version(fake_version_lib, tmp_path, fake, accepted):
    env = dict(os.environ, CRV_FAKE_PY_VERSION=fake)
    # After any existing preload (a sanitizer runtime must stay first); still ahead of libpython.
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), fake_version_lib]))
    run = subprocess.run([sys.executable, "-c", IMPORT_PROBE], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    if result["seen"] != fake:
        pytest.skip("this interpreter resolves Py_GetVersion before preloaded libraries")
    if accepted:
        assert result["imported"] and result["doc"] == "C++ Core Engine for Corvane"
    else:
        assert result == {"seen": fake, "imported": False, "type": "ImportError",
                          "message": MISMATCH.format(fake), "cause": "None"}
