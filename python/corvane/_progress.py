"""Progress of fit, nothing at verbose=0:

- one plain line per epoch through Python's sys.stdout (so redirect_stdout, pytest's capture and
  log files see it): at verbose=2, and at verbose=1 when the output is neither a terminal nor a
  notebook;
- on a terminal (verbose=1): the same lines, broken between metrics to fit the terminal's width
  (a metric is never cut), above a tqdm bar over the epochs when tqdm is installed;
- in a notebook (verbose=1): one output that each epoch replaces, a text bar and the last
  epoch's metrics. It needs neither tqdm nor ipywidgets, and a fit of any length leaves one
  output behind (tqdm's text bar left one per refresh there).
"""

from __future__ import annotations

import importlib
import io
import os
import shutil
import sys
import textwrap
import time
from typing import Any, TextIO

_SEPARATOR = " - "


def _notebook_shell() -> bool:
    shell = sys.modules.get("IPython")
    get_ipython = getattr(shell, "get_ipython", None)
    return get_ipython is not None and type(get_ipython()).__name__ == "ZMQInteractiveShell"


def _columns(stream: TextIO) -> int:
    """The width of the terminal `stream` writes to (COLUMNS, then 80, when it has none)."""
    try:
        return os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return shutil.get_terminal_size((80, 24)).columns


def _width() -> int:
    # One column short of the terminal's (as tqdm's own): a line exactly as wide as the
    # terminal wraps early on some.
    return _columns(sys.stdout) - 1


def _number(value: float) -> str:
    return f"{value:.4f}" if value == 0 or 1e-3 <= abs(value) < 1e5 else f"{value:.3e}"


def _metrics(logs: dict[str, float]) -> list[str]:
    return [f"{key}: {_number(value)}" for key, value in logs.items()
            if key not in ("seconds", "learning_rate")]


def _epoch_items(epoch: int, epochs: int, logs: dict[str, float]) -> list[str]:
    return [f"Epoch {epoch + 1}/{epochs}", f"{logs['seconds']:.3f}s", *_metrics(logs)]


def _wrap(items: list[str], width: int) -> str:
    """Joins `items` into lines of at most `width` characters, breaking only between items
    (continuation lines indented); an item wider than that stands alone on its line."""
    lines: list[str] = []
    line = ""
    for item in items:
        candidate = f"{line}{_SEPARATOR}{item}" if line else item
        if line and len(candidate) > width:
            lines.append(line)
            candidate = f"  {item}"
        line = candidate
    lines.append(line)
    return "\n".join(lines)


class _NotebookOutput:
    """One display output updated in place: a text bar over the epochs and the last metrics."""

    def __init__(self, epochs: int, start_epoch: int) -> None:
        self.display = importlib.import_module("IPython.display").display
        self.epochs, self.start_epoch = epochs, start_epoch
        self.began = time.monotonic()
        self.handle: Any = None

    def update(self, epoch: int, logs: dict[str, float]) -> None:
        done = epoch + 1
        elapsed = time.monotonic() - self.began
        cells = 30 * done // max(self.epochs, 1)
        head = f"Epoch {done}/{self.epochs} [{'#' * cells}{'.' * (30 - cells)}] {elapsed:.1f}s"
        if done > self.start_epoch and done < self.epochs:
            left = elapsed / (done - self.start_epoch) * (self.epochs - done)
            head += f", about {left:.1f}s left"
        text = head + "\n" + _wrap(_metrics(logs), 100)
        bundle = {"text/plain": text}
        if self.handle is None:
            self.handle = self.display(bundle, raw=True, display_id=True)
        else:
            self.handle.update(bundle, raw=True)


class Progress:
    def __init__(self, verbose: int, epochs: int, start_epoch: int) -> None:
        self.verbose, self.epochs = verbose, epochs
        self.bar: Any = None
        self.notebook: _NotebookOutput | None = None
        self.terminal = False
        if verbose != 1:
            return
        if _notebook_shell():
            self.notebook = _NotebookOutput(epochs, start_epoch)
            return
        stream = sys.stdout
        self.terminal = hasattr(stream, "isatty") and stream.isatty()
        if not self.terminal:
            return
        try:
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError:
            return
        # No metrics in the bar itself: they are printed above it, where they have the width.
        self.bar = tqdm(total=epochs, initial=start_epoch, unit="epoch", file=stream,
                        ncols=_width(), leave=True)

    def epoch_end(self, epoch: int, logs: dict[str, float]) -> None:
        if self.verbose == 0:
            return
        if self.notebook is not None:
            self.notebook.update(epoch, logs)
            return
        items = _epoch_items(epoch, self.epochs, logs)
        if not self.terminal:
            print(_SEPARATOR.join(items), file=sys.stdout, flush=True)
            return
        self._write(_wrap(items, _width()))
        if self.bar is not None:
            self.bar.ncols = _width()  # follows a resized terminal
            self.bar.update(1)

    def message(self, text: str) -> None:
        if self.verbose == 0:
            return
        if self.terminal:
            text = textwrap.fill(text, _width(), subsequent_indent="  ", break_long_words=False,
                                 break_on_hyphens=False)
        self._write(text)

    def _write(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=sys.stdout)
        else:
            print(text, file=sys.stdout, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None
