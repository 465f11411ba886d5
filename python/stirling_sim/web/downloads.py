"""The files a page downloads: the edited deck, the report, the CSV tables
and the figures as PNG, each made by the package's own writers and figure
functions, as bytes with a file name."""

from __future__ import annotations

import io
import os
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable

from ..figures import engine as plots
from ..figures.brake import brake_figure, losses_figure
from ..figures.runs import Pairs
from ..figures.style import BASELINE_STYLE, run_styles
from ..model.run import CSV_FILES, Run, write_table
from .edits import deck_bytes, written_bytes
from .session import Session

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["DOWNLOADS", "Download", "UnknownDownload", "download"]

# pyplot makes every figure (and forgets it at once); one figure is drawn at a time.
FIGURE_LOCK = threading.Lock()

# What a page may ask for, by the name in its address.
DOWNLOADS = (
    "deck",
    "results",
    *CSV_FILES,
    "performance.png",
    "pv-diagram.png",
    "cycle.png",
    "energy-balance.png",
    "brake.csv",
    "brake.png",
    "losses.png",
)


class UnknownDownload(KeyError):
    """A download the server does not make; ``name`` is what was asked for."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.name = name

    def __str__(self) -> str:
        return f"there is no download {self.name!r}; the downloads are {', '.join(DOWNLOADS)}"


@dataclass(frozen=True)
class Download:
    filename: str
    content_type: str
    data: bytes


def report_bytes(run: Run) -> bytes:
    """The ``results`` report of a sweep, as ``Run.write_results`` writes it."""
    return written_bytes(lambda folder: run.write_results(os.path.join(folder, "results")), "results")


def table_bytes(run: Run, name: str) -> bytes:
    """One CSV table of a run, as ``Run.to_csv`` writes it."""
    return written_bytes(run.to_csv, name)


def png_bytes(draw: Callable[[], object]) -> bytes:
    with FIGURE_LOCK:
        figure = draw()
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png")  # type: ignore[attr-defined]
    return buffer.getvalue()


# The baseline's colours and the design's in a figure of both: the page's grey,
# dashed baseline under the design in the first run colour (the page's blue).
SIDE_BY_SIDE_STYLES = (BASELINE_STYLE, run_styles(1)[0])


def side_by_side(current: Run, baseline: Run | None) -> Run | Pairs:
    """The run alone, or the baseline and the run labelled for a figure of both."""
    if baseline is None:
        return current
    return Pairs([("baseline", baseline), ("current design", current)])


def file_stem(session: Session) -> str:
    """The start of every download's name: the deck's name, with "-edited"
    once the page's deck differs from the deck as opened (so that saving it
    does not replace the file it came from)."""
    deck = session.deck
    return f"{deck.name}-edited" if deck != session.opened else deck.name


def sweep_figure(name: str, sweep: Run, baseline: Run | None) -> Figure:
    runs = side_by_side(sweep, baseline)
    if name == "performance.png":
        return plots.performance(runs, SIDE_BY_SIDE_STYLES)
    return plots.energy_balance(runs, SIDE_BY_SIDE_STYLES)


def point_figure(name: str, point: Run, baseline: Run | None, speed: float) -> Figure:
    if name == "cycle.png":
        return plots.cycle(point, speed, baseline=baseline)
    return plots.pv_diagram(side_by_side(point, baseline), speed, SIDE_BY_SIDE_STYLES)


async def download(session: Session, name: str) -> Download:
    """Makes one download of the page's current design; runs the sweep or
    the operating point it needs when the page has not run it yet."""
    if name not in DOWNLOADS:
        raise UnknownDownload(name)
    stem = file_stem(session)
    run_in_worker = session.run_long
    if name == "deck":
        return Download(f"{stem}.deck", "text/plain; charset=utf-8", deck_bytes(session.deck))
    if name.startswith("brake.") or name == "losses.png":
        return await brake_download(session, name, stem)
    if name == "results" or name.endswith(".csv") or name in ("performance.png", "energy-balance.png"):
        sweep = await session.sweep_for_download()
        if name == "results":
            # The report as the program names it, after the deck: a text file to read.
            report = await run_in_worker(report_bytes, sweep)
            return Download(f"{stem}-results.txt", "text/plain; charset=utf-8", report)
        if name.endswith(".csv"):
            data = await run_in_worker(table_bytes, sweep, name)
            return Download(f"{stem}-{name}", "text/csv; charset=utf-8", data)
        base = session.baseline.sweep if session.baseline is not None else None
        figure = await run_in_worker(png_bytes, lambda: sweep_figure(name, sweep, base))
        return Download(f"{stem}-{name}", "image/png", figure)
    point, base_point = await session.points_for_download()
    speed = float(point.speeds[0])
    figure = await run_in_worker(png_bytes, lambda: point_figure(name, point, base_point, speed))
    return Download(f"{stem}-{name}", "image/png", figure)


def brake_table_bytes(table: object) -> bytes:
    """brake.csv, as ``stirling brake`` writes it."""
    def write(folder: str) -> None:
        write_table(table, os.path.join(folder, "brake.csv"))  # type: ignore[arg-type]

    return written_bytes(write, "brake.csv")


async def brake_download(session: Session, name: str, stem: str) -> Download:
    """The brake table, the brake figure or the losses figure of the current
    deck's sweep with the page's losses."""
    run = session.sweep_run
    if session.losses is None:
        raise ValueError("open a losses file first: brake power needs one")
    refusal = session.losses_refusal
    if refusal is not None and refusal[0] == session.deck and refusal[1] is session.losses:
        raise ValueError(refusal[2])
    if session.brake_table is None or run is None or run.deck != session.deck:
        raise ValueError("run the sweep of this deck first: brake power follows it")
    table = session.brake_table
    deck = run.deck
    if name == "brake.csv":
        data = await session.run_long(brake_table_bytes, table)
        return Download(f"{stem}-brake.csv", "text/csv; charset=utf-8", data)
    draw = losses_figure if name == "losses.png" else brake_figure
    figure = await session.run_long(png_bytes, lambda: draw(table, deck))
    return Download(f"{stem}-{name}", "image/png", figure)
