"""A whole study, as the ``stirling study`` command and a notebook run it:
the folder made ready, every variant run on local workers or a Dask cluster and recorded as
it finishes, then best.deck and the figures.

    from stirling_sim.study import read_study, run_study

    table = run_study(read_study("studies/phase.toml"), workers=2)

``run_study`` returns the variants table; ``execute_study`` does the same
work and returns what the command reports of it (counts, the best variant,
the files written).
"""

from __future__ import annotations

import csv
import os
import time
from dataclasses import dataclass, field
from pathlib import Path

import pandas as pd

from ..files.deck import DeckError
from ..files.folders import FolderWriteError, check_outputs, default_run_folder, make_folder, remove_folders
from ..text import count_text
from .calibrate.ledger import CALIBRATION_JSON, PREDICTIONS_CSV, CalibrationLedger
from .calibrate.run import CALIBRATED_DECK, CALIBRATED_LOSSES, CHECK_CSV, CHECK_FIGURE, FIT_CSV, FIT_FIGURE
from .calibrate.run import run_calibration, write_calibration
from .calibrate.settings import Calibrate
from .brake_ledger import BrakeLedger
from .cluster import SchedulerLost, StudyResult, check_scheduler_address, check_workers, cluster, run_variants
from .file import Study
from .ledger import SPEED_TABLES_CSV, STUDY_JSON, VARIANTS_CSV, Ledger, variant_header
from .report import BEST_DECK, BEST_PERFORMANCE_FIGURE, OBJECTIVE_FIGURE, write_report

# The columns of variants.csv that hold text; every other column is a number.
TEXT_COLUMNS = ("variant", "notices", "status", "message")
# The files a study writes into its folder; none may be one of its inputs.
STUDY_FILES = (STUDY_JSON, VARIANTS_CSV, SPEED_TABLES_CSV, BEST_DECK, OBJECTIVE_FIGURE, BEST_PERFORMANCE_FIGURE)
CALIBRATION_FILES = (
    STUDY_JSON, VARIANTS_CSV, PREDICTIONS_CSV, CALIBRATION_JSON,
    CALIBRATED_DECK, CALIBRATED_LOSSES, FIT_CSV, FIT_FIGURE, CHECK_CSV, CHECK_FIGURE,
)  # fmt: skip


def recorded_text(recorded: int) -> str:
    """How many variants a study has recorded: '1 variant is recorded', '3 variants are recorded'."""
    return f"{count_text(recorded, 'variant')} {'is' if recorded == 1 else 'are'} recorded"


class StudyInterrupted(KeyboardInterrupt):
    """The study was stopped (Ctrl-C, a notebook's interrupt, a command's
    SIGTERM) while its variants ran: ``by`` is the KeyboardInterrupt that
    stopped it, of whatever kind. The ``recorded`` variants stay in
    ``folder``; running the study again there with ``resume=True`` goes on
    with the others."""

    def __init__(self, folder: Path, recorded: int, by: KeyboardInterrupt | None = None) -> None:
        self.folder = folder
        self.recorded = recorded
        self.by = by if by is not None else KeyboardInterrupt()
        super().__init__(f"{recorded_text(recorded)} in {folder}; run the study again with resume=True to go on")


@dataclass
class StudySummary:
    """What a finished study did and wrote."""

    study: Study
    folder: Path
    result: StudyResult  # the counts, the best variant and the workers' time
    # variants.csv, speed_tables.csv (predictions.csv), then best.deck and the figures
    # (calibrated.deck, ...) written, then study.json (and calibration.json)
    files: list[Path]
    elapsed: float  # seconds of the cluster's start and the variants' run
    # Variants the folder recorded with an incomplete speed table (a study
    # stopped while writing it): run again.
    rerun: list[str] = field(default_factory=list)

    @property
    def tables_path(self) -> Path:
        """The file of per-variant rows: speed_tables.csv, or a calibration's predictions.csv."""
        return self.files[1]

    def variants_table(self) -> pd.DataFrame:
        """variants.csv as a table (see ``read_variants``)."""
        return read_variants(self.folder / VARIANTS_CSV, self.study.names)


def read_variants(path: str | os.PathLike[str], names: tuple[str, ...]) -> pd.DataFrame:
    """A study's variants.csv, whose varied values are ``names``: every number
    as the double it was written from (NaN and inf included; a failed
    variant's empty numbers are NaN), counts as integers, text as written;
    a brake study's ``converged`` as True or False (empty for a failed variant)."""
    with open(path, newline="", encoding="utf-8") as file:
        header = next(csv.reader(file), None) or list(variant_header(names))
    numeric = [c for c in header if c not in (*TEXT_COLUMNS, "converged")]
    return pd.read_csv(
        path,
        dtype={c: str for c in TEXT_COLUMNS},
        keep_default_na=False,
        na_values={c: ["", "NaN"] for c in numeric},
        float_precision="round_trip",
    )


def execute_study(
    study: Study,
    out: str | os.PathLike[str] | None = None,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    resume: bool = False,
    progress: bool | None = None,
) -> StudySummary:
    """Runs a study and writes its files; see ``run_study`` for the arguments
    and the errors. Returns what the study did and wrote."""
    if workers is not None and scheduler is not None:
        raise ValueError("workers is for the local cluster; with a scheduler the cluster has its own")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    if workers is not None:
        check_workers(workers)
    if scheduler is not None:
        check_scheduler_address(scheduler)
    calibrating = isinstance(study.mode, Calibrate)
    folder = Path(out) if out is not None else default_run_folder(study.path)
    created = make_folder(folder)
    ledger: Ledger | None = None

    def give_up() -> None:
        # The folder's lock is let go whatever happens (its file goes with
        # the last hold), so that a notebook can run the study there again;
        # a folder made for this study is removed again when the study ends
        # before writing anything there.
        if ledger is None:
            remove_folders(created)  # where empty: a lock that another study holds stays
            return
        ledger.close()
        if created and not ledger.opened:
            remove_folders(created)

    try:
        inputs = {"the study file": study.path, "the base deck": study.base_path}
        if calibrating:
            inputs |= {f"the measurements {file.path.name}": file.path for file in study.mode.files()}
            if study.mode.losses_path is not None:
                inputs["the losses file"] = study.mode.losses_path
        if study.losses_path is not None:
            inputs["the losses file"] = study.losses_path
        check_outputs([folder / name for name in (CALIBRATION_FILES if calibrating else STUDY_FILES)], inputs)
        kind = CalibrationLedger if calibrating else BrakeLedger if study.objective.is_brake else Ledger
        ledger = kind(study, folder, resume=resume)
    except OSError as error:
        give_up()
        raise FolderWriteError(f"cannot write into {folder}: {error.strerror or error}") from None
    except BaseException:
        give_up()
        raise

    start = time.monotonic()
    try:
        ledger.load()
        with cluster(workers, scheduler) as client:
            ledger.open()
            if calibrating:
                result = run_calibration(study, ledger, client, progress)  # type: ignore[arg-type]
            else:
                result = run_variants(study, ledger, client, progress)
    except KeyboardInterrupt as stop:
        give_up()
        raise StudyInterrupted(folder, len(ledger.records), stop) from None
    except SchedulerLost as lost:
        give_up()
        raise SchedulerLost(lost.address, folder, len(ledger.records)) from None
    except OSError as error:
        give_up()
        raise _cannot_write(error) from None
    except BaseException:
        give_up()
        raise
    elapsed = time.monotonic() - start

    try:
        if calibrating:
            # A fit that ended on no settled set has nothing to write but its rows.
            written = write_calibration(study, result.calibration, folder) if result.best is not None else []
        else:
            written = write_report(
                study, list(ledger.records.values()), result.best, folder, result.close, result.no_best
            )
    except OSError as error:
        raise _cannot_write(error) from None
    except DeckError as error:  # best.deck or calibrated.deck
        raise FolderWriteError(f"cannot write {error.path}: {error.reason.removeprefix('cannot be written: ')}") from None
    finally:
        ledger.close()
    files = [ledger.variants_path, ledger.tables_path, *written, ledger.stamp_path]
    if calibrating:
        files.append(ledger.inputs_path)  # type: ignore[attr-defined]
    return StudySummary(study, folder, result, files, elapsed, rerun=list(ledger.incomplete))


def _cannot_write(error: OSError) -> FolderWriteError:
    """The one line for a study's file that could not be written, naming it."""
    what = os.fsdecode(error.filename) if error.filename else "the study's files"
    return FolderWriteError(f"cannot write {what}: {error.strerror or error}")


def run_study(
    study: Study,
    out: str | os.PathLike[str] | None = None,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    resume: bool = False,
    progress: bool | None = None,
) -> pd.DataFrame:
    """Runs every variant of a study on local worker processes (or a Dask
    cluster) and writes its files, as ``stirling study`` does; returns the
    variants table.

    - ``out``: the folder for the files (created when missing); by default
      the folder beside the study file named after it.
    - ``workers``: local worker processes (default: one per CPU; no more
      are started than variants run at once, and more than four per CPU
      are refused);
      ``scheduler``: the address (``tcp://host:8786``) of a running
      cluster to use instead.
    - ``resume``: go on with the study already in ``out``, running only the
      variants it lacks (and again those whose speed table was cut short).
    - ``progress``: a progress bar on standard error (default: when that is
      a terminal).

    The table is variants.csv as written: one row per variant in study
    order, the varied values, the objective and the sweep's numbers (NaN
    where a variant has none), ``notices``, ``status`` and ``message``.

    Raises ValueError for both ``workers`` and ``scheduler``, ``workers``
    far beyond this machine's CPUs, or a ``scheduler`` that is not an address; FolderError for a folder that
    holds another study or one running now, whose files would replace the
    study file or its deck, or (resuming) holds a damaged line, named with
    its file and number (FolderWriteError, one of them, when it cannot be
    written); ClusterError when the cluster cannot be started or reached
    (SchedulerLost, one of them, when its scheduler goes away while the
    study runs, with the variants recorded so far kept);
    StudyInterrupted (a KeyboardInterrupt) when stopped, with the variants
    recorded so far kept. A folder made for the study is removed again when
    the study ends before writing anything there.
    """
    summary = execute_study(study, out, workers=workers, scheduler=scheduler, resume=resume, progress=progress)
    return summary.variants_table()
