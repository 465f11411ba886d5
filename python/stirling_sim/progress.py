"""The progress bar on standard error that the commands and studies show:
a sweep's speeds, a study's variants, a calibration's evaluations.

    bar = progress_bar("variants", "{desc}: {n_fmt}/{total_fmt} done [{elapsed}{postfix}]", total=40)
    if bar is not None:
        bar.advance("2 failed")   # one more done, with the words after the count
        bar.close()

The bar is drawn again every second even when nothing more is done, so
that its time runs on through a long first step. tqdm draws it; without
tqdm one line on standard error says so and the work goes on without a bar.
"""

from __future__ import annotations

import sys
import threading
from typing import Any

from .text import count_text

__all__ = ["Bar", "progress_bar"]

NO_TQDM = "no progress bar: the tqdm package (python3-tqdm) is not installed"
# Seconds between redraws of a bar whose count has not moved.
TICK_S = 1.0


class Bar:
    """A bar being drawn: ``advance`` counts one more done. A thread draws
    it again every ``TICK_S`` seconds until ``close``, so that the time it
    shows runs on while nothing is done."""

    def __init__(self, bar: Any) -> None:
        self._bar = bar
        self._closed = threading.Event()
        self._ticker = threading.Thread(target=self._tick, args=(TICK_S,), name="progress bar", daemon=True)
        self._ticker.start()

    def _tick(self, tick_s: float) -> None:
        while not self._closed.wait(tick_s):
            self._bar.refresh()  # under tqdm's own lock, as its updates are

    def advance(self, postfix: str) -> None:
        """One more done; ``postfix`` is what the bar shows after its count."""
        self._bar.set_postfix_str(postfix, refresh=False)
        self._bar.update(1)

    def close(self) -> None:
        self._closed.set()
        self._ticker.join()
        self._bar.close()


def progress_bar(
    desc: str,
    bar_format: str,
    *,
    total: int | None = None,
    counted: str | None = None,
    leave: bool = True,
    program: str = "stirling",
) -> Bar | None:
    """A tqdm bar on standard error with tqdm's ``bar_format``; with
    ``counted`` (a noun: "speed"), its ``{done}`` field reads the count in
    words: "1 speed done", "2 speeds done", and with a ``total``, "2 of 30
    speeds done". None when tqdm is not
    installed, after one line on standard error, ``program: no progress
    bar: ...``."""
    try:
        from tqdm import tqdm
    except ImportError:
        print(f"{program}: {NO_TQDM}", file=sys.stderr)
        return None
    kind = tqdm
    if counted is not None:
        noun = counted

        class CountedBar(tqdm):  # type: ignore[misc, valid-type]
            """The bar with its count in words."""

            @property
            def format_dict(self) -> dict:  # type: ignore[type-arg]
                values = super().format_dict
                if values.get("total") is None:
                    values["done"] = f"{count_text(values['n'], noun)} done"
                else:
                    values["done"] = f"{values['n']:,} of {count_text(values['total'], noun)} done"
                return values

        kind = CountedBar
    return Bar(kind(total=total, desc=desc, file=sys.stderr, dynamic_ncols=True, leave=leave, bar_format=bar_format))
