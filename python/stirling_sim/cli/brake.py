"""``stirling brake``: brake power of a deck with a losses file: brake.csv
and brake.png."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

from ..files.folders import default_run_folder
from ..files.results_reader import looks_like_report
from ..model.run import write_table
from ..text import count_text, fixed_text, speed_text
from .common import PROG, Command, CommandFailed, UsageError, check_folder_outputs, positive_int, prepare_folder
from .common import progress_bar, read_deck, record_outputs, writing_into, written_line
from .outputs import brake_run, invoked
from .speeds import add_speed_argument, checked_speeds

BRAKE_CSV = "brake.csv"
BRAKE_FIGURE = "brake.png"
LOSSES_FIGURE = "losses.png"


def losses_text(losses) -> str:  # noqa: ANN001
    """The losses in a few words."""
    from ..model.losses import FRICTION_TERMS

    heat = "ideal heat exchangers" if losses.is_ideal else f"tubes' heat transfer x {losses.heat_transfer_factor:g}"
    terms = [f"{name} = {getattr(losses.friction, name):g}" for name in FRICTION_TERMS if getattr(losses.friction, name)]
    parts = [heat, f"conduction {losses.conduction_w_per_k:g} W/K" if losses.conduction_w_per_k else "no conduction"]
    parts.append("friction " + ", ".join(terms) if terms else "no friction")
    # The optional parts only when given: without them the line is as it always was.
    matrix = losses.regenerator
    if matrix is not None:
        parts.append(
            f"regenerator of {matrix.canisters} canisters of {matrix.matrix.replace('_', ' ')}s, "
            f"{matrix.wire_diameter_um:g} µm wire, porosity {matrix.porosity:g}"
        )
    if losses.shuttle is not None:
        parts.append("shuttle heat")
    if losses.heater_is_gas:
        parts.append("heater temperature is the gas's")
    return "; ".join(parts)


def brake_command(args: argparse.Namespace) -> int:
    from ..model.brake import brake
    from ..figures.brake import brake_figure, largest_brake_efficiency, losses_figure, peak_brake
    from ..figures.style import missing_glyphs_unsaid
    from ..model.losses import LossesError, read_losses
    from ..files.whole_files import save_figure

    speeds = checked_speeds("brake", args.speed)
    deck_path, losses_path = Path(args.deck), Path(args.losses)
    # A report, whole or damaged, is never taken for a deck (as by `run`).
    if looks_like_report(deck_path):
        raise UsageError(f"{PROG} brake: {deck_path} is a results report, not a deck")
    deck = read_deck(deck_path)
    try:
        losses = read_losses(losses_path)
    except LossesError as error:
        raise CommandFailed(str(error)) from None
    if losses.regenerator is not None:
        from ..model.regenerator import void_volume_remark

        remark = void_volume_remark(deck, losses.regenerator)
        if remark is not None:
            print(f"{PROG}: {losses_path}: {remark}", file=sys.stderr)
    origin = brake_run(deck, deck_path, losses.toml(), losses_path, speeds)
    origin = invoked(origin, "brake", [deck_path, losses_path], speed=None if speeds is None else sorted(speeds))
    folder = prepare_folder(Path(args.out) if args.out else default_run_folder(deck_path))
    outputs = [folder / BRAKE_CSV, folder / BRAKE_FIGURE, folder / LOSSES_FIGURE]
    inputs = {"the deck": deck_path, "the losses file": losses_path}
    check_folder_outputs("brake", folder, outputs, inputs, origin)

    progress, close = progress_bar(sys.stderr.isatty(), "brake power")
    try:
        table = brake(deck, losses, speeds=speeds, threads=args.threads, progress=progress)
    except LossesError as error:
        raise CommandFailed(str(LossesError(losses_path, error.key, error.reason))) from None
    finally:
        close()
    for _, row in table[~table["converged"]].iterrows():
        what = "no brake power" if math.isnan(row["brake_power_w"]) else "its values are the last simulation's"
        print(f"{PROG}: {speed_text(row['speed_hz'])} Hz: {row['note']}; {what}", file=sys.stderr)
    with writing_into(folder):
        write_table(table, outputs[0])
        with missing_glyphs_unsaid():
            save_figure(brake_figure(table, deck), outputs[1])
            save_figure(losses_figure(table, deck), outputs[2])
    written = record_outputs("brake", folder, origin, outputs)

    print(f"{deck.name}: brake power at {count_text(len(table), 'speed')} ({losses_text(losses)})")
    peak = peak_brake(table)
    if peak is None:
        print("  no speed has a brake power that is a number")
    else:
        print(
            f"  peak brake power {fixed_text(peak['brake_power_w'])} W at {speed_text(peak['speed_hz'])} Hz "
            f"(indicated {fixed_text(peak['indicated_power_w'])} W, with ideal heat exchangers "
            f"{fixed_text(peak['indicated_power_ideal_w'])} W; friction {fixed_text(peak['friction_power_w'])} W)"
            + (f"; {peak['note']}" if not peak["converged"] else "")
        )
    if peak is not None and losses.regenerator is not None:
        print(
            f"  regenerator at peak brake power: effectiveness {peak['regenerator_effectiveness']:.4f} "
            f"(NTU {peak['regenerator_ntu']:.3g}), matrix pumping {fixed_text(peak['regenerator_pumping_w'])} W, "
            f"largest pressure drop {fixed_text(peak['regenerator_pressure_drop_pa'])} Pa"
        )
    friction_wins = table["indicated_power_w"].notna() & (table["friction_power_w"] > table["indicated_power_w"])
    if friction_wins.any() and friction_wins.sum() == table["indicated_power_w"].notna().sum():
        print("  friction exceeds the indicated power at every speed: the engine gives no power at its shaft")
    best = largest_brake_efficiency(table)
    if best is None:
        print("  no speed has a positive brake power, so no brake efficiency")
    else:
        print(
            f"  largest brake efficiency {fixed_text(best['brake_efficiency_pct'], 4)} % at "
            f"{speed_text(best['speed_hz'])} Hz"
            + (f"; {best['note']}" if not best["converged"] else "")
        )
    print(written_line(folder, written))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("deck", metavar="DECK", help="the engine deck: its heater and cooler temperatures are the walls'")
    parser.add_argument(
        "--losses", metavar="FILE", required=True, help="the losses file (TOML): heat transfer, conduction, friction, regenerator matrix, shuttle"
    )
    add_speed_argument(
        parser,
        "only these speeds (above 0, at most 500 Hz, whole or not); default: about 30 whole speeds up to the "
        "end of the deck's sweep",
    )
    parser.add_argument("--out", metavar="FOLDER", help="folder for brake.csv, brake.png and losses.png")
    parser.add_argument(
        "--threads", type=positive_int, metavar="N", help="speeds worked on at once (default: every CPU)"
    )


COMMAND = Command(
    name="brake",
    help="brake power of a deck: finite heat transfer in the tubes and friction",
    description="Finds at each speed the heater and cooler gas temperatures that the tubes' heat-transfer "
    "coefficients leave with the walls at the deck's temperatures, simulates the engine there, and "
    "subtracts friction; with a regenerator matrix in the losses file, also its effectiveness and pumping. "
    "Writes brake.csv (one row per speed), brake.png and losses.png (the losses one by one). By default they go into "
    "the deck's run folder: engines/helium.deck -> engines/helium/, beside the deck's report and "
    "figures; a folder that holds another run's files, or another losses file's brake power (see "
    "stirling-outputs.json there), is refused.",
    add_arguments=add_arguments,
    run=brake_command,
)
