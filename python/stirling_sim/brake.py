"""Brake power: the model's indicated power with finite heat transfer in
the heater and cooler tubes, less mechanical friction.

The deck's heater and cooler temperatures are the tubes' wall
temperatures. At each speed the gas temperatures are found by fixed-point
iteration: simulate the speed with the gas temperatures in the deck, take
the cycle's mean absolute mass flow through each tube bank, its Reynolds
number and heat-transfer coefficient, and set the gas temperatures so that
each bank's heat flow crosses its wetted area at that coefficient:

    Th = Twh - Qh / (hh Ah),    Tk = Twk + Qk / (hk Ak)

until both move by less than 0.01 K (at most 50 simulations). The
iteration is plain substitution while that contracts, and relaxed once it
does not (``fixed_point``); the gas temperatures are sought between the
cooler's and the heater's wall temperatures. A speed with no fixed point
there (or none found) reports NaN for every quantity that depends on the
gas temperatures, ``converged`` False and why in ``note``. Friction is a
polynomial in the mean pressure and the speed (see ``losses``): a term
that makes it negative or not a number at a speed raises FrictionError.

    from stirling_sim import Deck, brake, read_losses

    table = brake(Deck.read("engine.deck"), read_losses("losses.toml"))

``brake_many`` works out many decks' brake power at once, their speeds
sharing each round's simulations.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Generator, Iterable

import numpy as np

from .deck import Deck
from .fixed_point import FixedPoint
from .losses import Losses, read_losses
from .run import Run
from .simulation import check_speeds, check_threads, cpu_count, simulate, simulate_many
from .workers import Flag

# pandas is imported where the table is made (see run.py).
if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "BRAKE_COLUMNS",
    "CONVERGED_K",
    "GAS_COLUMNS",
    "DEFAULT_SPEEDS",
    "MAX_SIMULATIONS",
    "Exchange",
    "TubeBank",
    "brake",
    "brake_many",
    "default_speeds",
    "gas_temperatures",
]

# The gas temperatures have converged when both move by less than this (K).
CONVERGED_K = 0.01
# Simulations per speed at most.
MAX_SIMULATIONS = 50
# Without chosen speeds, about this many whole speeds up to the sweep's last.
DEFAULT_SPEEDS = 30
# Below this Reynolds number the flow is taken as laminar: the friction
# factor's formula means nothing there.
LAMINAR_BELOW_RE = 100.0
# Fully developed laminar flow in a tube at constant wall temperature.
LAMINAR_NUSSELT = 3.66

CM2_TO_M2 = 1e-4
CM_TO_M = 1e-2

BRAKE_COLUMNS: tuple[str, ...] = (
    "speed_hz",
    "heater_gas_temp_k",
    "cooler_gas_temp_k",
    "iterations",
    "converged",
    "settled",
    "heater_reynolds",
    "cooler_reynolds",
    "heater_htc_w_m2k",
    "cooler_htc_w_m2k",
    "indicated_power_ideal_w",
    "indicated_power_w",
    "friction_power_w",
    "brake_power_w",
    "heater_power_w",
    "conduction_power_w",
    "heat_input_w",
    "brake_efficiency_pct",
    "brake_torque_nm",
    "indicated_efficiency_ideal_pct",
    "indicated_efficiency_pct",
    "note",
)

# The columns that depend on the gas temperatures: NaN at a speed whose
# fixed point was not found.
GAS_COLUMNS: tuple[str, ...] = (
    "heater_gas_temp_k",
    "cooler_gas_temp_k",
    "heater_reynolds",
    "cooler_reynolds",
    "heater_htc_w_m2k",
    "cooler_htc_w_m2k",
    "indicated_power_w",
    "brake_power_w",
    "heater_power_w",
    "heat_input_w",
    "brake_efficiency_pct",
    "brake_torque_nm",
    "indicated_efficiency_pct",
)

# Called after each speed is done, with the speed (Hz) and its brake power (W).
Progress = Callable[[float, float], None]


@dataclass(frozen=True)
class TubeBank:
    """One bank of heater or cooler tubes, in SI units."""

    count: int
    area_m2: float  # flow area of one tube
    perimeter_m: float  # wetted perimeter of one tube
    length_m: float
    mass_column: str  # the working space's mass in the cycle rows: its change is the bank's flow

    @classmethod
    def heater(cls, deck: Deck) -> TubeBank:
        return cls(
            int(deck.heater_tube_count),
            deck.heater_tube_area * CM2_TO_M2,
            deck.heater_tube_perimeter * CM_TO_M,
            deck.heater_tube_length * CM_TO_M,
            "exp_mass_kg",
        )

    @classmethod
    def cooler(cls, deck: Deck) -> TubeBank:
        return cls(
            int(deck.cooler_tube_count),
            deck.cooler_tube_area * CM2_TO_M2,
            deck.cooler_tube_perimeter * CM_TO_M,
            deck.cooler_tube_length * CM_TO_M,
            "comp_mass_kg",
        )

    @property
    def hydraulic_diameter_m(self) -> float:
        with np.errstate(all="ignore"):
            return float(4.0 * np.float64(self.area_m2) / np.float64(self.perimeter_m))

    @property
    def wetted_area_m2(self) -> float:
        return self.count * self.perimeter_m * self.length_m

    def exchange(self, cycle: pd.DataFrame, speed_hz: float, deck: Deck, factor: float) -> Exchange:
        """The bank's Reynolds number and heat-transfer coefficient over one
        recorded cycle: its mean absolute mass flow is the sum of the
        absolute changes of its working space's mass over the crank-degree
        rows, times the speed."""
        masses = cycle[self.mass_column].to_numpy(dtype=np.float64)
        # In numpy's doubles, so that an unphysical deck (no tubes, no
        # viscosity) gives infinities or NaN, as the model itself does,
        # rather than a division error.
        with np.errstate(all="ignore"):
            mass_flow = np.abs(np.diff(masses)).sum() * np.float64(speed_hz)
            flux = mass_flow / (np.float64(self.count) * np.float64(self.area_m2))
            diameter = np.float64(self.hydraulic_diameter_m)
            viscosity = np.float64(deck.gas_viscosity)
            cp = np.float64(deck.gas_cp)
            gamma = cp / np.float64(deck.gas_cv)
            prandtl = 4.0 * gamma / (9.0 * gamma - 5.0)  # Eucken
            conductivity = viscosity * cp / prandtl
            reynolds = flux * diameter / viscosity
            laminar = LAMINAR_NUSSELT * conductivity / diameter
            if reynolds >= LAMINAR_BELOW_RE:
                # Reynolds-Colburn analogy with the model's own friction factor.
                friction_factor = (0.79 * np.log(reynolds) - 1.64) ** -2
                turbulent = friction_factor / 8.0 * flux * cp * prandtl ** (-2.0 / 3.0)
                coefficient = max(turbulent, laminar)
            else:
                coefficient = laminar
        return Exchange(float(reynolds), float(factor * coefficient), float(self.wetted_area_m2))


@dataclass(frozen=True)
class Exchange:
    """A tube bank's flow over one cycle: Reynolds number, heat-transfer
    coefficient (W/(m² K)) and wetted area (m²)."""

    reynolds: float
    htc_w_m2k: float
    area_m2: float

    def temperature_difference(self, heat_w: float) -> float:
        """Wall minus gas temperature (heater) or gas minus wall (cooler) carrying ``heat_w``."""
        with np.errstate(all="ignore"):
            return float(np.float64(heat_w) / (np.float64(self.htc_w_m2k) * np.float64(self.area_m2)))


def gas_temperatures(deck: Deck, losses: Losses, run: Run, speed_hz: float) -> tuple[float, float, Exchange, Exchange]:
    """The next heater and cooler gas temperatures (K) from one simulated
    speed of ``run`` (whose deck holds the current gas temperatures), with
    the walls at ``deck``'s heater and cooler temperatures; and the two
    banks' exchanges."""
    cycle = run.cycle(speed_hz)
    summary = run.summaries.loc[run.summaries["speed_hz"] == speed_hz].iloc[0]
    heater = TubeBank.heater(deck).exchange(cycle, speed_hz, run.deck, losses.heat_transfer_factor)
    cooler = TubeBank.cooler(deck).exchange(cycle, speed_hz, run.deck, losses.heat_transfer_factor)
    heater_gas = float(deck.heater_temp) - heater.temperature_difference(float(summary["heater_power_w"]))
    cooler_gas = float(deck.cooler_temp) + cooler.temperature_difference(float(summary["cooler_power_w"]))
    return heater_gas, cooler_gas, heater, cooler


def default_speeds(last_speed: int, count: int = DEFAULT_SPEEDS) -> list[float]:
    """About ``count`` whole speeds evenly spaced from 1 Hz to ``last_speed``, both included."""
    if last_speed <= count:
        return [float(s) for s in range(1, last_speed + 1)]
    return [float(s) for s in np.unique(np.rint(np.linspace(1.0, float(last_speed), count)))]


@dataclass
class _SpeedResult:
    speed_hz: float
    heater_gas: float
    cooler_gas: float
    iterations: int
    found: bool  # the gas temperatures' fixed point was found
    settled: bool
    heater: Exchange
    cooler: Exchange
    ideal: pd.Series  # the summary at the wall temperatures
    final: pd.Series  # the summary at the gas temperatures
    note: str = ""  # why the speed has not converged

    @property
    def converged(self) -> bool:
        return self.found and self.settled

    @property
    def indicated_w(self) -> float:
        return float(self.final["power_w"]) if self.found else math.nan


# Where the gas temperatures' fixed point lies beyond the walls' span: by
# (unknown, end) as FixedPoint.beyond gives them.
OUTSIDE = {
    (0, 1): "the heater gas would be above the heater wall",
    (0, -1): "the heater gas would be below the cooler wall",
    (1, 1): "the cooler gas would be above the heater wall",
    (1, -1): "the cooler gas would be below the cooler wall",
}


# One speed's fixed point as it goes: it yields each deck (the gas
# temperatures changed) that it needs simulated at its speed, is sent that
# deck's Run, and returns its result.
FixedPointSteps = Generator[Deck, Run, "_SpeedResult"]


def _one_speed(deck: Deck, losses: Losses, speed: float, first: Run | None) -> FixedPointSteps:
    """The fixed point at one speed. ``first``, when given, holds this
    speed simulated at the wall temperatures (a sweep's)."""

    def run_at(heater_gas: float, cooler_gas: float) -> Deck:
        return deck.replace(heater_temp=heater_gas, cooler_temp=cooler_gas)

    def summary(run: Run) -> pd.Series:
        return run.summaries.loc[run.summaries["speed_hz"] == speed].iloc[0]

    walls = (float(deck.heater_temp), float(deck.cooler_temp))
    # The gas temperatures (heater, cooler) are sought between the walls.
    iteration = FixedPoint(
        tolerance=(CONVERGED_K, CONVERGED_K), low=(walls[1], walls[1]), high=(walls[0], walls[0])
    )
    run = first if first is not None else (yield run_at(*walls))
    ideal = summary(run)
    gas = walls
    simulations = 1
    found = False
    note = ""
    while True:
        heater_next, cooler_next, heater, cooler = gas_temperatures(deck, losses, run, speed)
        if losses.is_ideal:
            heater = Exchange(heater.reynolds, math.inf, heater.area_m2)
            cooler = Exchange(cooler.reynolds, math.inf, cooler.area_m2)
            found = True
            break
        if not (math.isfinite(heater_next) and math.isfinite(cooler_next)):
            note = "the tubes' heat transfer gives no number for the gas temperatures"
            break
        if iteration.converged(gas, (heater_next, cooler_next)):
            beyond = iteration.beyond((heater_next, cooler_next))
            found = beyond is None
            if beyond is not None:
                note = f"no fixed point with the gas temperatures between the walls: {OUTSIDE[beyond]}"
            break
        if simulations >= MAX_SIMULATIONS:
            note = f"the gas temperatures did not converge within {MAX_SIMULATIONS} simulations"
            break
        step = iteration.next(gas, (heater_next, cooler_next))
        gas = (float(step[0]), float(step[1]))
        run = yield run_at(*gas)
        simulations += 1
    settled = speed not in run.unsettled_speeds
    if found and not settled:
        note = "the last simulation did not settle"
    return _SpeedResult(
        speed, gas[0], gas[1], simulations, found, settled, heater, cooler, ideal, summary(run), note
    )


def _losses_of(losses: Losses | str | os.PathLike[str]) -> Losses:
    if isinstance(losses, Losses):
        return losses
    if isinstance(losses, (str, os.PathLike)):
        return read_losses(losses)
    raise TypeError(f"brake takes Losses or a losses file, not {type(losses).__name__}")


def brake(
    deck: Deck,
    losses: Losses | str | os.PathLike[str],
    speeds: Iterable[float] | None = None,
    threads: int | None = None,
    *,
    progress: Progress | None = None,
    cancel: Flag | None = None,
) -> pd.DataFrame:
    """Brake power of ``deck`` with ``losses`` (a ``Losses`` or a losses
    file), one row per speed, ascending (columns in BRAKE_COLUMNS).

    Without ``speeds``, the deck's sweep is simulated first (it gives each
    speed's model at the wall temperatures) and about 30 whole speeds
    evenly spaced up to its last are taken. The speeds' fixed points go
    in rounds: each round simulates the next gas temperatures of every
    speed not yet done in one ``simulate_many`` call, on ``threads``
    threads (default: every CPU), so that the speeds share the model's
    lanes. ``progress(speed, brake_power)`` is called as each speed is
    done. A speed has
    ``converged`` False when its gas temperatures have no fixed point
    between the walls or none was found within 50 simulations (every
    column in GAS_COLUMNS is then NaN), or when its last simulation did
    not settle (``settled`` False, its values kept); ``note`` says which.
    Friction that is negative or not a number at a speed raises
    LossesError naming the term and the speed, before anything runs when
    ``speeds`` are given. Ctrl-C, or setting ``cancel`` (a
    ``threading.Event``, from any thread), stops it within moments with
    KeyboardInterrupt or ``stirling_sim.workers.Cancelled``, no simulation
    left running.
    """
    if not isinstance(deck, Deck):
        raise TypeError(f"brake takes a Deck, not {type(deck).__name__}")
    if cancel is not None and not callable(getattr(cancel, "is_set", None)):
        raise TypeError(f"cancel takes a threading.Event (anything with is_set()) or None, not {cancel!r}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress takes a function of (speed, brake power) or None, not {progress!r}")
    losses = _losses_of(losses)
    thread_count = cpu_count() if threads is None else check_threads(threads)
    sweep: Run | None = None
    if speeds is None:
        sweep = simulate(deck, threads=thread_count, cancel=cancel)
        chosen = default_speeds(int(round(sweep.speeds[-1])))
    else:
        chosen = sorted(check_speeds(speeds))
    losses.friction.check(float(deck.mean_pressure), chosen)

    def first_run(speed: float) -> Run | None:
        if sweep is None:
            return None
        return Run(
            deck=deck,
            speed_table=sweep.speed_table[sweep.speed_table["speed_hz"] == speed],
            summaries=sweep.summaries[sweep.summaries["speed_hz"] == speed],
            cycles=sweep.cycles[sweep.cycles["speed_hz"] == speed],
            engine=sweep.engine,
            unsettled_speeds=[s for s in sweep.unsettled_speeds if s == speed],
            is_sweep=False,
        )

    def done(result: _SpeedResult) -> None:
        if progress is not None:
            friction = losses.friction.power_w(float(deck.mean_pressure), result.speed_hz)
            progress(result.speed_hz, result.indicated_w - friction)

    steps = [(s, _one_speed(deck, losses, s, first_run(s))) for s in chosen]
    results = _in_rounds(steps, thread_count, cancel, done)
    return _table(deck, losses, results)


def brake_many(
    items: Iterable[tuple[Deck, Losses | str | os.PathLike[str], Iterable[float]]],
    threads: int | None = None,
    *,
    cancel: Flag | None = None,
) -> list[pd.DataFrame | Exception]:
    """``brake`` of many decks at once: ``items`` are triples ``(deck,
    losses, speeds)``, and each table is what ``brake(deck, losses,
    speeds=speeds)`` gives for it alone, in item order. Every round
    simulates the next gas temperatures of every deck's speeds not yet done
    in one ``simulate_many`` call, so that the decks share the model's
    lanes. An item that ``brake`` refuses (its deck, losses, speeds or
    friction) holds that exception instead of a table; check each result
    with ``isinstance(result, Exception)``. ``cancel`` and Ctrl-C stop it
    as they stop ``brake``."""
    if cancel is not None and not callable(getattr(cancel, "is_set", None)):
        raise TypeError(f"cancel takes a threading.Event (anything with is_set()) or None, not {cancel!r}")
    thread_count = cpu_count() if threads is None else check_threads(threads)
    out: list[pd.DataFrame | Exception | None] = []
    decks: dict[int, tuple[Deck, Losses]] = {}
    steps: list[tuple[float, FixedPointSteps]] = []
    owners: list[int] = []
    for index, (deck, losses, speeds) in enumerate(items):
        out.append(None)
        try:
            if not isinstance(deck, Deck):
                raise TypeError(f"brake takes a Deck, not {type(deck).__name__}")
            losses = _losses_of(losses)
            chosen = sorted(check_speeds(speeds))
            losses.friction.check(float(deck.mean_pressure), chosen)
        except (TypeError, ValueError) as error:  # the item's own refusal, as brake raises it
            out[index] = error
            continue
        decks[index] = (deck, losses)
        steps.extend((s, _one_speed(deck, losses, s, None)) for s in chosen)
        owners.extend([index] * len(chosen))
    results = _in_rounds(steps, thread_count, cancel, lambda result: None)
    for index, (deck, losses) in decks.items():
        out[index] = _table(deck, losses, [r for r, owner in zip(results, owners) if owner == index])
    return out  # type: ignore[return-value]


def _in_rounds(
    steps: list[tuple[float, FixedPointSteps]],
    threads: int,
    cancel: Flag | None,
    done: Callable[[_SpeedResult], None],
) -> list[_SpeedResult]:
    """Runs each speed's fixed point to its end, in rounds: a round
    simulates the next deck of every speed not yet done in one
    ``simulate_many`` call, so that the speeds share the model's lanes and
    the threads. A simulation that raises ends everything with its
    exception (the first in the order of ``steps``). ``done`` is called with each
    speed's result as it ends. The results come in the order of ``steps``."""
    results: list[_SpeedResult | None] = [None] * len(steps)
    asked: dict[int, Deck] = {}

    def advance(index: int, run: Run | None) -> None:
        try:
            asked[index] = steps[index][1].send(run)  # type: ignore[arg-type]
        except StopIteration as end:
            results[index] = end.value
            done(end.value)

    for index in range(len(steps)):
        advance(index, None)
    while asked:
        order = sorted(asked)
        runs = simulate_many([(asked[i], [steps[i][0]]) for i in order], threads=threads, cancel=cancel)
        asked.clear()
        for run in runs:
            if isinstance(run, Exception):
                raise run
        for index, run in zip(order, runs):
            advance(index, run)  # type: ignore[arg-type]
    return results  # type: ignore[return-value]


def _table(deck: Deck, losses: Losses, results: list[_SpeedResult]) -> pd.DataFrame:
    import pandas as pd

    speeds = np.array([r.speed_hz for r in results], dtype=np.float64)

    def column(values: Iterable[float]) -> np.ndarray:
        return np.array(list(values), dtype=np.float64)

    indicated = column(r.final["power_w"] for r in results)
    heater_power = column(r.final["heater_power_w"] for r in results)
    found = np.array([r.found for r in results], dtype=bool)
    friction = column(losses.friction.power_w(float(deck.mean_pressure), s) for s in speeds)
    brake_power = indicated - friction
    conduction = np.full(len(results), losses.conduction_w_per_k * (float(deck.heater_temp) - float(deck.cooler_temp)))
    heat_input = heater_power + conduction
    with np.errstate(divide="ignore", invalid="ignore"):
        table = {
            "speed_hz": speeds,
            "heater_gas_temp_k": column(r.heater_gas for r in results),
            "cooler_gas_temp_k": column(r.cooler_gas for r in results),
            "iterations": np.array([r.iterations for r in results], dtype=np.int64),
            "converged": np.array([r.converged for r in results], dtype=bool),
            "settled": np.array([r.settled for r in results], dtype=bool),
            "heater_reynolds": column(r.heater.reynolds for r in results),
            "cooler_reynolds": column(r.cooler.reynolds for r in results),
            "heater_htc_w_m2k": column(r.heater.htc_w_m2k for r in results),
            "cooler_htc_w_m2k": column(r.cooler.htc_w_m2k for r in results),
            "indicated_power_ideal_w": column(r.ideal["power_w"] for r in results),
            "indicated_power_w": indicated,
            "friction_power_w": friction,
            "brake_power_w": brake_power,
            "heater_power_w": heater_power,
            "conduction_power_w": conduction,
            "heat_input_w": heat_input,
            "brake_efficiency_pct": 100.0 * brake_power / heat_input,
            "brake_torque_nm": brake_power / (2.0 * math.pi * speeds),
            "indicated_efficiency_ideal_pct": column(r.ideal["efficiency_pct"] for r in results),
            "indicated_efficiency_pct": column(r.final["efficiency_pct"] for r in results),
            "note": [r.note for r in results],
        }
    for name in GAS_COLUMNS:
        table[name] = np.where(found, table[name], math.nan)
    frame = pd.DataFrame(table, columns=list(BRAKE_COLUMNS))
    return frame.sort_values("speed_hz", kind="stable").reset_index(drop=True)
