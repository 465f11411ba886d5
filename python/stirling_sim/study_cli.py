"""``stirling study``: run a design study file on a Dask cluster."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

from .study_file import StudyError, read_study, spelled

COMMAND_HELP = "run a design study (grid, sample or optimisation) on a Dask cluster"
DESCRIPTION = (
    "Runs every variant of the study file's grid, sample or optimisation, each a whole speed sweep, "
    "on a Dask cluster: by default a local one with one single-threaded worker process per CPU, or the "
    "cluster of --scheduler. Each finished variant is appended to variants.csv and speed_tables.csv at "
    "once; at the end come best.deck and the figures. By default the results go into a folder beside "
    "the study file named after it: studies/phase.toml -> studies/phase/."
)


def add_study_command(commands: argparse._SubParsersAction, positive_int) -> None:  # noqa: ANN001
    study = commands.add_parser("study", help=COMMAND_HELP, description=DESCRIPTION)
    study.add_argument("study", metavar="STUDY.toml", help="the study file")
    study.add_argument("--out", metavar="FOLDER", help="folder for the results (created when missing)")
    study.add_argument(
        "--workers", type=positive_int, metavar="N", help="worker processes of the local cluster (default: one per CPU)"
    )
    study.add_argument(
        "--scheduler", metavar="ADDRESS", help="use the running Dask cluster of this scheduler (tcp://host:port)"
    )
    study.add_argument(
        "--resume", action="store_true", help="go on with the study in FOLDER: run only the variants it lacks"
    )
    study.set_defaults(handler=command_study)


def _describe_values(study, record) -> str:  # noqa: ANN001
    return ", ".join(f"{n} = {spelled(record.values[n])}" for n in study.names)


def command_study(args: argparse.Namespace) -> int:
    from .cli import PROG, CommandFailed, UsageError, _prepare_folder, default_run_folder
    from .study_ledger import SPEED_TABLES_CSV, STUDY_JSON, VARIANTS_CSV, FolderError, Ledger
    from .study_report import BEST_DECK, write_report
    from .study_run import ClusterError, cluster, run_study

    if args.workers is not None and args.scheduler is not None:
        raise UsageError(f"{PROG} study: --workers is for the local cluster; with --scheduler the cluster has its own")
    try:
        study = read_study(args.study)
    except StudyError as error:
        raise UsageError(f"{PROG}: {error}") from None
    folder = _prepare_folder(Path(args.out) if args.out else default_run_folder(study.path))
    for name in (BEST_DECK, STUDY_JSON, VARIANTS_CSV, SPEED_TABLES_CSV):
        if (folder / name).resolve() in (study.path.resolve(), study.base_path.resolve()):
            raise UsageError(f"{PROG} study: {folder / name} would replace the study's own files; choose another --out")
    try:
        ledger = Ledger(study, folder, resume=args.resume)
    except FolderError as error:
        raise UsageError(f"{PROG} study: {error}") from None
    except OSError as error:
        raise CommandFailed(f"cannot write into {folder}: {error.strerror or error}") from None

    start = time.monotonic()
    try:
        with cluster(args.workers, args.scheduler) as client:
            ledger.open()
            result = run_study(study, ledger, client)
    except ClusterError as error:
        ledger.close()
        raise CommandFailed(str(error)) from None
    except KeyboardInterrupt:
        ledger.close()
        print(
            f"{PROG}: interrupted; {len(ledger.records)} variants are recorded in {folder}, "
            "go on with --resume",
            file=sys.stderr,
        )
        return 130
    except OSError as error:
        ledger.close()
        raise CommandFailed(f"cannot write the study's files: {error.strerror or error}") from None
    elapsed = time.monotonic() - start

    records = list(ledger.records.values())
    try:
        written = write_report(study, records, result.best, folder)
    except OSError as error:
        raise CommandFailed(f"cannot write the study's files: {error.strerror or error}") from None
    finally:
        ledger.close()

    counts = result.counts
    print(
        f"Study {study.name}: {result.variants} variants ({counts.get('ok', 0)} ok, "
        f"{counts.get('not-settled', 0)} not settled, {counts.get('failed', 0)} failed); "
        f"{result.ran} run now in {elapsed:.1f} s ({result.seconds:.1f} s of worker time)"
    )
    if result.optimizer is not None:
        print(f"Differential evolution: {result.optimizer.generations} generations; {result.optimizer.message}")
    if result.best is None:
        print(f"{PROG}: no variant settled with a {study.objective.describe()}; no best.deck", file=sys.stderr)
    else:
        print(
            f"Best variant {result.best.variant}: {study.objective.describe()} {result.best.objective:,.6g}; "
            f"{_describe_values(study, result.best)}"
        )
    print(f"Written to {folder}:")
    for path in [ledger.variants_path, ledger.tables_path, *written]:
        print(f"  {path.name}")
    return 0 if result.best is not None else 1
