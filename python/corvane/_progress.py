"""Progress of fit, written through Python's sys.stdout (so redirect_stdout, pytest's capture
and notebooks see it): a tqdm bar over the epochs on a terminal or in a notebook when tqdm is
installed, one plain line per epoch otherwise, nothing at verbose=0."""

from __future__ import annotations

import importlib
import sys
from typing import Any


def _in_notebook() -> bool:
    shell = sys.modules.get("IPython")
    get_ipython = getattr(shell, "get_ipython", None)
    return get_ipython is not None and type(get_ipython()).__name__ == "ZMQInteractiveShell"


def _number(value: float) -> str:
    return f"{value:.4f}" if value == 0 or 1e-3 <= abs(value) < 1e5 else f"{value:.3e}"


def format_logs(logs: dict[str, float]) -> str:
    return " - ".join(f"{key}: {_number(value)}" for key, value in logs.items()
                      if key not in ("seconds", "learning_rate"))


class Progress:
    def __init__(self, verbose: int, epochs: int, start_epoch: int) -> None:
        self.verbose, self.epochs = verbose, epochs
        self.bar: Any = None
        if verbose != 1:
            return
        stream = sys.stdout
        notebook = _in_notebook()
        if not (notebook or (hasattr(stream, "isatty") and stream.isatty())):
            return
        try:
            tqdm = importlib.import_module("tqdm.auto" if notebook else "tqdm").tqdm
        except ImportError:
            return
        self.bar = tqdm(total=epochs, initial=start_epoch, unit="epoch", file=stream,
                        dynamic_ncols=True, leave=True)

    def epoch_end(self, epoch: int, logs: dict[str, float]) -> None:
        if self.verbose == 0:
            return
        if self.bar is not None:
            self.bar.set_postfix_str(format_logs(logs), refresh=False)
            self.bar.update(1)
            return
        print(f"Epoch {epoch + 1}/{self.epochs} - {logs['seconds']:.3f}s - {format_logs(logs)}",
              file=sys.stdout, flush=True)

    def message(self, text: str) -> None:
        if self.verbose == 0:
            return
        if self.bar is not None:
            self.bar.write(text, file=sys.stdout)
        else:
            print(text, file=sys.stdout, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None
