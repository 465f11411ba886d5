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
from ..text import INDICATED_POWER, INDICATED_POWER_MEANING, count_text, fixed_text, speed_text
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
    from ..figures.brake import brake_figure, largest_brake_efficiency, losses_figure, peak_brake
    from ..figures.style import missing_glyphs_unsaid
    from ..model.losses import LossesError, read_losses
    from ..model.shaft_power import no_shaft_power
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

    table = _brake_power(deck, losses, losses_path, speeds, args.threads)
    for _, row in table[~table["converged"]].iterrows():
        what = "no brake power" if math.isnan(row["brake_power_w"]) else "its values are the last simulation's"
        print(f"{PROG}: {speed_text(row['speed_hz'])} Hz: {row['note']}; {what}", file=sys.stderr)
    with writing_into(folder):
        write_table(table, outputs[0])
        with missing_glyphs_unsaid():
            save_figure(brake_figure(table, deck), outputs[1])
            save_figure(losses_figure(table, deck), outputs[2])
    written = record_outputs("brake", folder, origin, outputs)

    chosen = speeds is not None
    at = count_text(len(table), "chosen speed") if chosen else f"{count_text(len(table), 'speed')} {speeds_span(table)}"
    print(f"{deck.name}: brake power at {at} ({losses_text(losses)})")
    peak = peak_brake(table)
    if peak is None:
        print("  no speed has a brake power that is a number")
    else:
        print(
            f"  {peak_words(chosen)} {fixed_text(peak['brake_power_w'])} W at {speed_text(peak['speed_hz'])} Hz"
            + (f"; {peak['note']}" if not peak["converged"] else "")
        )
        for line in steps_text(peak, losses.regenerator is not None):
            print(f"    {line}")
    found = no_shaft_power(table)
    if found is not None:
        print(f"  {found.text()}: the engine gives no power at its shaft")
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


def _brake_power(deck, losses, losses_path: Path, speeds: list[float] | None, threads: int | None):  # noqa: ANN001, ANN202
    """The brake table, with a progress bar on a terminal: without chosen
    speeds, first the deck's sweep, then the speeds spaced over it."""
    from ..model.brake import brake, default_speeds
    from ..model.losses import LossesError
    from ..model.simulation import simulate

    shown = sys.stderr.isatty()
    try:
        sweep = None
        if speeds is None:
            progress, close = progress_bar(shown, "the deck's sweep, before brake power")
            try:
                sweep = simulate(deck, threads=threads, progress=progress)
            finally:
                close()
            count = len(default_speeds(int(round(sweep.speeds[-1]))))
        else:
            count = len(speeds)
        progress, close = progress_bar(shown, "brake power", count)
        try:
            return brake(deck, losses, speeds=speeds, threads=threads, progress=progress, sweep=sweep)
        finally:
            close()
    except LossesError as error:
        raise CommandFailed(str(LossesError(losses_path, error.key, error.reason))) from None


def speeds_span(table) -> str:  # noqa: ANN001
    """Where the speeds spaced over a sweep lie: "from 8 to 241 Hz"."""
    speeds = table["speed_hz"]
    if len(speeds) == 1:
        return f"at {speed_text(speeds.iloc[0])} Hz"
    return f"from {speed_text(speeds.iloc[0])} to {speed_text(speeds.iloc[-1])} Hz"


def peak_words(chosen: bool) -> str:
    from ..figures.brake import peak_words as words

    return words(chosen)


def _signed(watts: float) -> str:
    """A step's power with its sign: what it takes (-), what it gives (+)."""
    if not math.isfinite(watts) or watts == 0:
        return f"{fixed_text(watts)} W"
    return ("+" if watts > 0 else "-") + f"{fixed_text(abs(watts))} W"


def steps_text(row, matrix: bool) -> list[str]:  # noqa: ANN001
    """The steps from the model's indicated power at the walls to brake
    power at one speed of the brake table, a line each, as losses.png draws them."""
    from ..model.brake import loss_steps

    steps = loss_steps(row.to_frame().T).iloc[0]
    lines = [
        f"{INDICATED_POWER} at the walls' temperatures {fixed_text(row['indicated_power_ideal_w'])} W "
        f"(as stirling run gives it: {INDICATED_POWER_MEANING})"
    ]
    if matrix:
        lines.append(
            f"the regenerator matrix's fractions, not the deck's: {_signed(-steps['regenerator'])} "
            f"(effectiveness {row['regenerator_effectiveness']:.4f}, NTU {row['regenerator_ntu']:.3g})"
        )
    lines.append(f"the tubes' heat transfer: {_signed(-steps['heat_transfer'])}")
    if matrix:
        lines.append(
            f"the matrix's pumping: {_signed(-steps['matrix_pumping'])} "
            f"(largest pressure drop {fixed_text(row['regenerator_pressure_drop_pa'])} Pa)"
        )
    lines.append(f"friction: {_signed(-steps['friction'])}")
    return lines


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("deck", metavar="DECK", help="the engine deck: its heater and cooler temperatures are the walls'")
    parser.add_argument(
        "--losses", metavar="FILE", required=True, help="the losses file (TOML): heat transfer, conduction, friction, regenerator matrix, shuttle"
    )
    add_speed_argument(
        parser,
        "only these speeds (above 0, at most 500 Hz, whole or not), drawn as points; default: 30 whole "
        "speeds evenly spaced from the sweep's last speed / 30 up to its last (8, 16, ..., 241 Hz for a "
        "sweep to 241 Hz; every whole speed from 1 Hz for a sweep of 30 or fewer)",
    )
    parser.add_argument("--out", metavar="FOLDER", help="folder for brake.csv, brake.png and losses.png")
    parser.add_argument(
        "--threads", type=positive_int, metavar="N", help="speeds worked on at once (default: every CPU)"
    )


COMMAND = Command(
    name="brake",
    help="brake power of a deck: finite heat transfer in the tubes and friction",
    description="Simulates the deck's sweep (unless --speed is given) and takes 30 speeds evenly spaced up to "
    "its last, starting at its last / 30: brake power at a few revolutions a minute tells a designer nothing. "
    "Finds at each speed the heater and cooler gas temperatures that the tubes' heat-transfer "
    "coefficients leave with the walls at the deck's temperatures, simulates the engine there, and "
    "subtracts friction; with a regenerator matrix in the losses file, also its effectiveness and pumping. "
    "Writes brake.csv (one row per speed), brake.png and losses.png (the losses one by one). By default they go into "
    "the deck's run folder: engines/helium.deck -> engines/helium/, beside the deck's report and "
    "figures; a folder that holds another run's files, or another losses file's brake power (see "
    "stirling-outputs.json there), is refused.",
    add_arguments=add_arguments,
    run=brake_command,
)
