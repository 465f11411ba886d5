"""``stirling validate``: hold a deck against measurements of its engine."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

from ..files.folders import default_run_folder
from .common import PROG, Command, CommandFailed, UsageError, check_folder_outputs, positive_int, prepare_folder
from .common import read_deck, record_outputs, writing_into, written_line
from .outputs import invoked, validation_run
from ..text import count_text, hz_text, reading_text, speed_rpm_text

# Up to this many points, each is printed with its measured and predicted values.
LISTED_POINTS = 12


def point_lines(validation) -> list[str]:  # noqa: ANN001
    """One line per point and measured quantity: measured, predicted, error."""
    from ..files.measured import POINT, SPEED

    table = validation.table
    lines = []
    for position, row in table.iterrows():
        name = f"{row[POINT]} " if POINT in table.columns and row[POINT] else f"row {position + 1} "
        for q in validation.quantities:
            measured = row[f"measured_{q}"]
            if measured != measured:  # not measured here
                continue
            predicted, error = row[f"predicted_{q}"], row[f"error_{q}_pct"]
            lines.append(
                f"  {name}at {speed_rpm_text(row[SPEED])}: {q} measured {reading_text(measured)}, "
                f"predicted {reading_text(predicted)} ({error:+.3g} %)"
            )
    return lines


def summary_lines(validation) -> list[str]:  # noqa: ANN001
    """Per quantity: the points, the mean and the largest absolute relative error."""
    from ..files.measured import POINT, SPEED

    table = validation.table
    lines = []
    for summary in validation.summaries():
        if summary.largest_at is None:
            lines.append(f"  {summary.quantity}: no point with a prediction")
            continue
        row = table.iloc[summary.largest_at]
        where = f"{row[POINT]}, " if POINT in table.columns and row[POINT] else ""
        if math.isinf(summary.largest_abs_pct):
            q = summary.quantity
            lines.append(
                f"  {q}: {count_text(summary.points, 'point')}; the relative error at "
                f"{where}{speed_rpm_text(row[SPEED])} is too large for a number: measured {row[f'measured_{q}']:g}, "
                f"predicted {reading_text(row[f'predicted_{q}'])}"
            )
            continue
        lines.append(
            f"  {summary.quantity}: {count_text(summary.points, 'point')}, mean |error| "
            f"{summary.mean_abs_pct:.3g} %, largest {summary.largest_abs_pct:.3g} % "
            f"({where}{hz_text(row[SPEED])} Hz)"
        )
    return lines


def validate_command(args: argparse.Namespace) -> int:
    from ..model.losses import LossesError, read_losses
    from ..files.measured import MeasuredError, brake_quantities, read_measured
    from ..model.validation import VALIDATION_CSV, VALIDATION_FIGURE, run_validation, write_validation

    deck_path, measured_path = Path(args.deck), Path(args.measured)
    deck = read_deck(deck_path)
    try:
        measured = read_measured(measured_path)
    except MeasuredError as error:
        raise CommandFailed(str(error)) from None
    losses = None
    if args.losses is not None:
        try:
            losses = read_losses(args.losses)
        except LossesError as error:
            raise CommandFailed(str(error)) from None
    elif brake_quantities(measured):
        raise UsageError(
            f"{PROG} validate: {measured_path} measures {brake_quantities(measured)[0]}, which is predicted "
            "with a losses file: give it with --losses FILE"
        )
    folder = prepare_folder(Path(args.out) if args.out else default_run_folder(measured_path))
    inputs = {"the deck": deck_path, "the measurements": measured_path}
    if args.losses is not None:
        inputs["the losses file"] = Path(args.losses)
    try:
        origin = validation_run(deck, deck_path, measured_path, None if losses is None else losses.toml())
    except OSError as error:
        raise CommandFailed(f"{measured_path}: cannot be read: {error.strerror or error}") from None
    origin = invoked(origin, "validate", list(inputs.values()))
    outputs = [folder / VALIDATION_CSV, folder / VALIDATION_FIGURE]
    check_folder_outputs("validate", folder, outputs, inputs, origin)

    try:
        validation = run_validation(deck, measured, threads=args.threads, losses=losses)
        for notice in validation.notices:
            print(f"{PROG}: {notice}", file=sys.stderr)
        with writing_into(folder):
            written = write_validation(validation, folder)
    except LossesError as error:  # friction that is negative or not a number at a speed
        raise CommandFailed(str(LossesError(args.losses, error.key, error.reason))) from None
    except MemoryError:
        raise CommandFailed(
            f"{measured_path}: its {count_text(len(measured), 'measured point')} are more than the memory at hand "
            "can compare; split the file"
        ) from None
    written = record_outputs("validate", folder, origin, written)

    groups = len(validation.points.groups)
    count = len(validation.table)
    print(
        f"{deck_path.stem or deck_path.name} against {count_text(count, 'measured point')} "
        f"of {measured_path.name}"
        + (f" ({groups} sets of deck values)" if groups > 1 else "")
        + ":"
    )
    if count <= LISTED_POINTS:
        for line in point_lines(validation):
            print(line)
        print("Absolute relative errors:")
    for line in summary_lines(validation):
        print(line)
    print(written_line(folder, written))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("deck", metavar="DECK", help="the engine deck the measurements were made on")
    parser.add_argument("measured", metavar="MEASURED.csv", help="the measurements: one operating point per row")
    parser.add_argument("--out", metavar="FOLDER", help="folder for validation.csv and validation.png")
    parser.add_argument(
        "--threads", type=positive_int, metavar="N", help="CPUs the simulations use (default: every CPU)"
    )
    parser.add_argument(
        "--losses",
        metavar="FILE",
        help="a losses file (TOML): brake_power_w, brake_efficiency_pct and brake_torque_nm are predicted with it",
    )


COMMAND = Command(
    name="validate",
    help="compare a deck's predictions with measurements of its engine",
    description="Simulates each measured operating point (its speed, with the deck values its row sets) "
    "and writes validation.csv (measured, predicted and relative error of each quantity) and "
    "validation.png (parity plots, and the measured points over the predicted curves). By default "
    "they go into a folder beside the measurements file named after it: rig/points.csv -> rig/points/. "
    "A folder that holds another run's files (see stirling-outputs.json there) is refused.",
    add_arguments=add_arguments,
    run=validate_command,
)
