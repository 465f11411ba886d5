"""``stirling study``: run a design study file on local worker processes or a Dask cluster, through
the same ``execute_study`` a notebook's ``run_study`` uses."""

from __future__ import annotations

import argparse
import os
import shlex
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from ..files.folders import default_run_folder
from .common import (
    PROG,
    Command,
    CommandFailed,
    UsageError,
    check_folder_outputs,
    positive_int,
    prepare_folder,
    record_outputs,
    stopped,
)
from .outputs import Origin, invoked, study_run
from ..text import count_text, reading_text

if TYPE_CHECKING:  # the study package loads only when the command runs
    from ..study import Study

DESCRIPTION = (
    "Runs every variant of the study file's grid, sample or optimisation, each a whole speed sweep "
    "(for an objective at one speed, that speed alone; for a brake objective, with the study's losses file, "
    "its brake table), "
    "by default on one single-threaded worker process per CPU of this machine, or on the Dask "
    "cluster of --scheduler. Each finished variant is appended to variants.csv and speed_tables.csv at "
    "once; at the end come best.deck and the figures. By default the results go into a folder beside "
    "the study file named after it: studies/phase.toml -> studies/phase/. A [calibrate] study instead fits "
    "deck values to measurements by least squares, each evaluation's operating points run on the cluster, "
    "and writes calibrated.deck, fit.csv and fit.png."
)


def _distinct_variants(study: Study) -> None:
    """Says at the start when a sample's points give fewer distinct variants
    (a count takes whole numbers only): each runs once."""
    from ..study import Sample, variant_id

    mode = study.mode
    if isinstance(mode, Sample):
        distinct = len({variant_id(v) for v in mode.variants()})
        if distinct < mode.count:
            print(
                f"Study {study.name}: {count_text(mode.count, 'sample')} give "
                f"{count_text(distinct, 'distinct variant')}; each runs once"
            )


def _study_files(study: Study, folder: Path) -> list[Path]:
    """The files of this study's kind in its folder."""
    from ..study import Calibrate
    from ..study.run import CALIBRATION_FILES, STUDY_FILES

    return [folder / name for name in (CALIBRATION_FILES if isinstance(study.mode, Calibrate) else STUDY_FILES)]


def _record_left(study: Study, folder: Path, origin: Origin) -> None:
    """Records the files a study that stopped before its end left in its
    folder (to go on with --resume), so that they stay the study's; a
    record that cannot be written leaves the study's own message to say
    why it stopped."""
    left = [path for path in _study_files(study, folder) if os.path.lexists(path)]
    if left:
        try:
            record_outputs("study", folder, origin, left)
        except CommandFailed:
            pass


def study_command(args: argparse.Namespace) -> int:
    # The study package (pandas, SciPy, Dask) loads only for this command.
    from ..study import (
        ClusterError,
        FitStopped,
        FolderError,
        FolderWriteError,
        StudyError,
        StudyInterrupted,
        check_scheduler_address,
        execute_study,
        read_study,
    )
    from ..study.cluster import SchedulerLost, check_workers
    from ..study.run import recorded_text
    from ..study.ledger import StudyFolderTaken
    from ..study.edges import edge_line, edges, extents
    from ..study.resolution import close_line
    from ..study.values import spelled

    if args.workers is not None and args.scheduler is not None:
        raise UsageError(f"{PROG} study: --workers is for the local cluster; with --scheduler the cluster has its own")
    if args.scheduler is not None:
        try:
            check_scheduler_address(args.scheduler)
        except ValueError as error:
            raise UsageError(f"{PROG} study: --scheduler {error}") from None
    if args.workers is not None:
        try:
            check_workers(args.workers)
        except ValueError as error:
            raise UsageError(f"{PROG} study: --workers {error}") from None
    try:
        study = read_study(args.study)
    except StudyError as error:
        raise UsageError(f"{PROG}: {error}") from None
    _distinct_variants(study)
    # The study's folder is refused where another command's files are, as
    # every command's is; one study from another, the study's own record tells.
    folder = Path(args.out) if args.out else default_run_folder(study.path)
    origin = invoked(study_run(study.path), "study", [study.path])
    # Held from here to its record: no other command writes there meanwhile.
    prepare_folder(folder, staged=False)
    check_folder_outputs("study", folder, _study_files(study, folder), {"the study file": study.path}, origin)
    try:
        try:
            summary = execute_study(
                study, args.out or None, workers=args.workers, scheduler=args.scheduler, resume=args.resume
            )
        except (ClusterError, FitStopped, StudyInterrupted):
            _record_left(study, folder, origin)
            raise
    except FolderWriteError as error:
        raise CommandFailed(str(error)) from None
    except StudyFolderTaken as taken:
        again = [PROG, "study", args.study, *(["--out", args.out] if args.out else []), "--resume"]
        raise UsageError(
            f"{PROG} study: {taken.folder} holds a study already ({taken.file}); go on with it: "
            f"{shlex.join(again)}, or choose another --out"
        ) from None
    except FolderError as error:
        raise UsageError(f"{PROG} study: {error}") from None
    except SchedulerLost as lost:
        raise CommandFailed(
            f"lost the scheduler at {lost.address} (its connection closed); "
            f"{recorded_text(lost.recorded)} in {lost.folder}, go on with --resume"
        ) from None
    except (ClusterError, FitStopped) as error:
        raise CommandFailed(str(error)) from None
    except StudyInterrupted as stop:  # Ctrl-C or SIGTERM: that command's word and status
        word, status = stopped(stop.by)
        print(f"{PROG}: {word}; {recorded_text(stop.recorded)} in {stop.folder}, go on with --resume", file=sys.stderr)
        return status

    result = summary.result
    counts = result.counts
    print(
        f"Study {study.name}: {count_text(result.variants, 'variant')} ({counts.get('ok', 0)} ok, "
        f"{counts.get('not-settled', 0)} not settled, {counts.get('failed', 0)} failed); "
        f"{result.ran} run now in {summary.elapsed:.1f} s ({result.seconds:.1f} s of worker time)"
    )
    if summary.rerun:
        rows = "incomplete predictions" if result.calibration is not None else "an incomplete speed table"
        print(
            f"{len(summary.rerun)} of them ran again: the folder recorded them with {rows} "
            f"in {summary.tables_path.name} (a study stopped while writing it)"
        )
    if result.optimizer is not None:
        print(f"Differential evolution: {result.optimizer.generations} generations; {result.optimizer.reason()}")
    if result.best is None:
        made = "calibrated.deck" if result.calibration is not None else "best.deck"
        print(f"{PROG}: {result.no_best}; no {made}", file=sys.stderr)
    elif result.calibration is not None:
        from ..study.calibrate.run import calibration_lines

        print("\n".join(calibration_lines(result.calibration)))
    else:
        values = ", ".join(f"{n} = {spelled(result.best.values[n])}" for n in study.names)
        print(
            f"Best variant {result.best.variant}: {study.objective.describe()} "
            f"{reading_text(result.best.objective)}; {values}"
        )
        # The runner-up or the base deck less than a sampled peak's shortfall below it.
        at_edge = edge_line(edges(extents(study.mode), result.best.values), "The best variant")
        for line in (close_line(study, result.close), at_edge):
            if line:
                print(line)
    written = record_outputs("study", folder, origin, summary.files)
    print(f"Written to {summary.folder}:")
    for path in written:
        print(f"  {path.name}")
    return 0 if result.best is not None else 1


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("study", metavar="STUDY.toml", help="the study file")
    parser.add_argument("--out", metavar="FOLDER", help="folder for the results (created when missing)")
    parser.add_argument(
        "--workers", type=positive_int, metavar="N", help="worker processes of the local cluster (default: one per CPU)"
    )
    parser.add_argument(
        "--scheduler", metavar="ADDRESS", help="use the running Dask cluster of this scheduler (tcp://host:port)"
    )
    parser.add_argument(
        "--resume", action="store_true", help="go on with the study in FOLDER: run only the variants it lacks"
    )


COMMAND = Command(
    name="study",
    help="run a design study (grid, sample, optimisation or calibration) on local workers or a Dask cluster",
    description=DESCRIPTION,
    add_arguments=add_arguments,
    run=study_command,
)
