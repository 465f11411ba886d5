"""What a finished study leaves beside its tables: the best variant's deck,
the objective against the varied values, and the best variant's
performance figure (for a study of the sweep; a study of one speed has no
curve to draw). The figures are drawn by ``stirling_sim.figures``
(``figures.study`` and ``figures.engine``)."""

from __future__ import annotations

import csv
import math
from pathlib import Path
from typing import Sequence

import pandas as pd

from ..model.run import CYCLE_COLUMNS, SPEED_TABLE_COLUMNS, SUMMARY_COLUMNS, EngineReport, Run
from .file import Study
from .ledger import Record
from .resolution import CloseCall

BEST_DECK = "best.deck"
OBJECTIVE_FIGURE = "objective.png"
BEST_PERFORMANCE_FIGURE = "best-performance.png"


def write_best_deck(study: Study, best: Record, folder: Path) -> Path:
    """The best variant's deck, written exactly (every value reads back the same)."""
    deck = study.deck(best.values).replace(name=f"{study.name}-best")
    path = folder / BEST_DECK
    deck.write(path)
    return path


def best_run(study: Study, best: Record) -> Run:
    """The best variant as a Run holding its speed table, which is all the
    performance figure draws (the study keeps no crank-angle rows)."""
    rows = [[float(v) for v in fields[1:]] for fields in csv.reader(best.table.splitlines())]
    table = pd.DataFrame(rows, columns=list(SPEED_TABLE_COLUMNS), dtype=float)
    nan = math.nan
    return Run(
        deck=study.deck(best.values).replace(name=f"{study.name}, best variant {best.variant}"),
        speed_table=table,
        summaries=pd.DataFrame(columns=list(SUMMARY_COLUMNS), dtype=float),
        cycles=pd.DataFrame(columns=["speed_hz", *CYCLE_COLUMNS], dtype=float),
        engine=EngineReport(*([nan] * len(EngineReport.names()))),
    )


def write_report(
    study: Study,
    records: list[Record],
    best: Record | None,
    folder: Path,
    close: Sequence[CloseCall] = (),
    no_best: str = "",
) -> list[Path]:
    """best.deck and the figures; returns the files written. ``close`` are
    the variants not told apart from the best, ``no_best`` why there is no
    best (see ``cluster.StudyResult``): the objective figure says both."""
    # matplotlib loads only when a figure is drawn, not in every worker.
    from ..figures.engine import performance
    from ..figures.study import objective_figure
    from ..figures.style import missing_glyphs_unsaid
    from ..files.whole_files import save_figure

    written = []
    if best is not None:
        written.append(write_best_deck(study, best, folder))
    figure = objective_figure(study, records, best, close, no_best)
    with missing_glyphs_unsaid():
        save_figure(figure, folder / OBJECTIVE_FIGURE)
    written.append(folder / OBJECTIVE_FIGURE)
    # A study of one speed keeps one row of each variant's speed table:
    # there is no curve to draw. A brake study's rows are brake's, which
    # `stirling brake best.deck` draws whole.
    if best is not None and best.table and study.objective.speeds is None and not study.objective.is_brake:
        with missing_glyphs_unsaid():
            save_figure(performance(best_run(study, best)), folder / BEST_PERFORMANCE_FIGURE)
        written.append(folder / BEST_PERFORMANCE_FIGURE)
    return written

