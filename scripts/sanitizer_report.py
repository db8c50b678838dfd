"""Summarises a sanitizer run of the test suite (scripts/sanitize.sh, scripts/leakcheck.sh).

Reads pytest's JUnit XML for the test figures and every sanitizer log file that the run's
processes wrote. Any AddressSanitizer or UndefinedBehaviorSanitizer error is a finding. With
--leaks, LeakSanitizer records are sorted by their allocation stacks: a record is crv_core's
when a crv_core frame lies between the allocation and the nearest Python bytecode evaluation
(so that objects crv_core asks the interpreter to create count, while what Python code
allocates when crv_core calls back into it does not); those are findings, printed in full.
The rest belong to the interpreter and the libraries it loads, which do not free everything
at exit, and are only counted.

Exit status: 0 without findings, 1 with findings, 2 when the run left no test figures.
"""

import argparse
import collections
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

ERROR_START = re.compile(r"^==(?:[^=\s]+==)?\d+==ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)")
UBSAN_LINE = re.compile(r"\S+:\d+:\d+: runtime error: ")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ (.*?)\s*\{([^}]*)\}\s*$")
OWN_MODULE = "crv_core"
PYTHON_EVAL = re.compile(r"\b_PyEval_EvalFrameDefault\b|\bPyEval_EvalCode\b")


def made_by_crv_core(frames):
    """Whether crv_core made the allocation: a crv_core frame lies between it and the nearest
    Python bytecode evaluation. Allocations made by Python code that crv_core called back
    into (an import it triggers, a Python override) belong to that code, even though crv_core
    frames lie further up the stack."""
    for text, module in frames:
        if OWN_MODULE in module:
            return True
        if PYTHON_EVAL.search(text):
            return False
    return False


def junit_figures(path):
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
    totals = collections.Counter()
    for suite in suites:
        for key in ("tests", "failures", "errors", "skipped"):
            totals[key] += int(suite.get(key, 0))
    return totals


def split_leak_records(text):
    """Yields (kind, bytes, objects, frames) per leak record; frames are (text, module)."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        header = LEAK_HEADER.match(lines[i])
        i += 1
        if not header:
            continue
        frames = []
        while i < len(lines) and lines[i].strip():
            frame = FRAME.match(lines[i])
            if frame:
                frames.append((frame.group(2), frame.group(3)))
            elif lines[i].lstrip().startswith("#"):
                frames.append((lines[i].strip(), ""))
            i += 1
        yield header.group(1), int(header.group(2)), int(header.group(3)), frames


def error_reports(text):
    """The non-leak error reports of one log file, each as its list of lines."""
    reports, current = [], None
    for line in text.splitlines():
        start = ERROR_START.match(line)
        if start or UBSAN_LINE.match(line):
            if current:
                reports.append(current)
            current = None if start and start.group(1) == "LeakSanitizer" else [line]
            continue
        if current is not None:
            current.append(line)
            if line.startswith("SUMMARY:"):
                reports.append(current)
                current = None
    if current:
        reports.append(current)
    return reports


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--junit", type=pathlib.Path, required=True)
    parser.add_argument("--reports", type=pathlib.Path, required=True)
    parser.add_argument("--output", type=pathlib.Path,
                        help="the run's console output, scanned for UBSan reports")
    parser.add_argument("--leaks", action="store_true", help="classify LeakSanitizer records")
    args = parser.parse_args()

    if args.junit.exists():
        figures = junit_figures(args.junit)
        print(f"tests: {figures['tests']} run, {figures['failures']} failed, "
              f"{figures['errors']} errors, {figures['skipped']} skipped")
    else:
        figures = None
        print("tests: no JUnit report (pytest did not finish)")

    logs = sorted(p for p in args.reports.iterdir() if p.is_file())
    errors = []
    own_leaks = collections.OrderedDict()
    other = collections.Counter()
    other_bytes = 0
    other_modules = collections.Counter()
    other_programs = collections.Counter()
    notes = []
    for log in logs:
        text = log.read_text(errors="replace")
        for report in error_reports(text):
            errors.append((log.name, report))
        for line in text.splitlines():
            if line.startswith("WARNING:") or "==WARNING:" in line:
                notes.append(f"{log.name}: {line.strip()}")
        if not args.leaks:
            continue
        for kind, size, count, frames in split_leak_records(text):
            if made_by_crv_core(frames):
                key = (kind, tuple(f for f, _ in frames))
                entry = own_leaks.setdefault(key, [0, 0, log.name, frames])
                entry[0] += size
                entry[1] += count
            else:
                other[kind] += 1
                other_bytes += size
                # Log files are named <tool>.<executable>.<pid>.
                parts = log.name.split(".")
                other_programs[parts[1] if len(parts) > 2 else "?"] += size
                modules = {pathlib.Path(m).name for _, m in frames if m}
                other_modules.update(modules)

    # UBSan reports on standard error (see scripts/sanitize.sh); a test that ran a child
    # process may show the child's report in its failure message.
    if args.output is not None and args.output.exists():
        lines = args.output.read_text(errors="replace").splitlines()
        for i, line in enumerate(lines):
            if UBSAN_LINE.search(line):
                errors.append((args.output.name, lines[i:i + 25]))

    # Refused oversized allocations are expected: the hostile-input tests ask for them.
    refused = [n for n in notes if "failed to allocate" in n]
    if refused:
        print(f"note: {len(refused)} oversized allocations refused by the allocator (expected "
              f"from the huge-size test cases)")
    for note in sorted(set(notes) - set(refused))[:20]:
        print(f"note: {note}")
    for name, report in errors:
        print(f"\n--- finding in {name} ---")
        print("\n".join(report[:60]))
    if args.leaks:
        for (kind, _), (size, count, name, frames) in own_leaks.items():
            print(f"\n--- {kind.lower()} leak made by crv_core ({size} bytes in {count} "
                  f"objects, first seen in {name}) ---")
            for text, module in frames:
                print(f"    {text}  [{pathlib.Path(module).name}]")
        print(f"\nleaks made by crv_core: {len(own_leaks)} distinct stacks")
        print(f"leaks made by others (interpreter, libraries and tools, at exit): "
              f"{sum(other.values())} records, {other_bytes} bytes")
        if other_programs:
            by_program = ", ".join(f"{p} {b} bytes" for p, b in other_programs.most_common(6))
            print(f"  by program: {by_program}")
        if other_modules:
            top = ", ".join(f"{m} ({n})" for m, n in other_modules.most_common(6))
            print(f"  modules on their stacks: {top}")

    findings = len(errors) + (len(own_leaks) if args.leaks else 0)
    print(f"sanitizer logs: {len(logs)} files; findings: {findings}")
    if findings:
        return 1
    return 0 if figures is not None else 2


if __name__ == "__main__":
    sys.exit(main())
