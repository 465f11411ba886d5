"""Writing a command's figures: each saved into the folder, and what it
leaves out said on standard error, one line each. Nothing else of the
drawing reaches standard error: a character the font lacks (a label in
another script) is drawn as a box, not reported."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import TYPE_CHECKING

from .common import PROG, CommandFailed

if TYPE_CHECKING:  # drawing is loaded only by the commands that draw
    from matplotlib.figure import Figure

# The file formats a command writes its figures in.
FIGURE_FORMATS = ("png", "svg", "pdf")


def save_figures(figures: list[tuple[str, Figure]], folder: Path, suffix: str) -> list[Path]:
    """Saves each (name, figure) as folder/name.suffix; returns the files."""
    from ..figures.notes import warnings
    from ..figures.style import missing_glyphs_unsaid
    from ..files.whole_files import save_figure

    written = []
    for name, figure in figures:
        for warning in warnings(figure):
            print(f"{PROG}: {name}: {warning}", file=sys.stderr)
        path = folder / f"{name}.{suffix}"
        try:
            with missing_glyphs_unsaid():
                save_figure(figure, path)
        except OSError as error:
            raise CommandFailed(f"cannot write {path}: {error.strerror or error}") from None
        written.append(path)
    return written
