"""``stirling export``: write a report's tables as CSV files."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..model.run import CSV_FILES
from .common import (
    Command,
    check_folder_outputs,
    prepare_folder,
    read_report,
    record_outputs,
    report_origin,
    write_tables,
    written_line,
)
from .outputs import invoked


def export_command(args: argparse.Namespace) -> int:
    source = Path(args.results)
    run = read_report(source)
    origin = invoked(report_origin(source), "export", [source])
    folder = prepare_folder(Path(args.out) if args.out else source.parent)
    outputs = [folder / name for name in CSV_FILES]
    check_folder_outputs("export", folder, outputs, {"the report": source}, origin)
    written = record_outputs("export", folder, origin, write_tables(run, folder))
    print(f"Tables of {run.name}:")
    print(written_line(folder, written))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("results", help="a results report")
    parser.add_argument("--out", metavar="FOLDER", help="folder for the CSV files (created when missing)")


COMMAND = Command(
    name="export",
    help="write a report's tables as CSV files",
    description="Writes speed_table.csv, summaries.csv, cycles.csv and engine.csv, with a header row "
    "and every number at full round-trip precision. By default they go beside the report; a folder that "
    "holds another run's files (see stirling-outputs.json there) is refused.",
    add_arguments=add_arguments,
    run=export_command,
)
