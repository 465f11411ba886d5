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
cooler's and the heater's wall temperatures.

With a regenerator matrix in the losses, each round also works out the
matrix's flow friction and effectiveness ε from the round's cycle
(``regenerator``): ε is a third unknown (to 1e-5, between 0 and 1) that
sets the deck's two regenerator fractions for the next simulation, the gas
leaving the matrix (1 − ε)(Th − Tk) short of each end, and the matrix's
pumping power comes off the indicated power. With ``heater_temp_is =
"gas"`` the heater gas stays at the deck's heater temperature and the wall
it implies is reported; shuttle heat adds to the heat input as conduction
does. Once a speed's fixed point with a matrix is found, one more
simulation runs the deck at its own (the walls') temperatures with the
matrix's fractions: it parts what the matrix's effectiveness does from
what the tubes' heat transfer does (``loss_steps``). The per-speed
iteration (``SpeedIteration``) says which deck to simulate next and takes
the simulation; how the simulations are run is apart from it. A speed with no fixed point
there (or none found) reports NaN for every quantity that depends on the
gas temperatures, ``converged`` False and why in ``note``. Friction is a
polynomial in the mean pressure and the speed (see ``losses``): a term
that makes it negative or not a number at a speed raises FrictionError.

    from stirling_sim import Deck, brake, read_losses

    table = brake(Deck.read("engine.deck"), read_losses("losses.toml"))

``brake_many`` works out many decks' brake power at once, their speeds
sharing the model's lanes.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Generator, Iterable

import numpy as np

from .. import _core
from ..files.deck import Deck
from .fixed_point import FixedPoint
from .losses import Losses, read_losses
from .regenerator import MatrixFlow, end_fractions, gas_conduction, matrix_flow, shuttle_power_w
from .run import Run
from .simulation import SimulationStream, check_speeds, check_threads, cpu_count, simulate
from .workers import Flag

# pandas is imported where the table is made (see run.py).
if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "BRAKE_COLUMNS",
    "LOSS_STEPS",
    "CONVERGED_EFFECTIVENESS",
    "CONVERGED_K",
    "GAS_COLUMNS",
    "DEFAULT_SPEEDS",
    "MAX_SIMULATIONS",
    "REGENERATOR_COLUMNS",
    "Exchange",
    "SpeedIteration",
    "TubeBank",
    "brake",
    "brake_many",
    "chosen_speeds",
    "default_speeds",
    "gas_temperatures",
    "loss_steps",
]

# The gas temperatures have converged when both move by less than this (K).
CONVERGED_K = 0.01
# ... and the regenerator's effectiveness, when the losses describe its matrix, by less than this.
CONVERGED_EFFECTIVENESS = 1e-5
# Simulations per speed at most.
MAX_SIMULATIONS = 50
# Without chosen speeds, this many whole speeds evenly spaced up to the sweep's last.
DEFAULT_SPEEDS = 30
# Below this Reynolds number the flow is taken as laminar: the friction
# factor's formula means nothing there.
LAMINAR_BELOW_RE = 100.0
# Fully developed laminar flow in a tube at constant wall temperature
# (Incropera and DeWitt, Fundamentals of Heat and Mass Transfer, 5th ed.,
# 2002, eq. 8.55).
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
    "heater_wall_temp_k",
    "shuttle_power_w",
    "regenerator_reynolds",
    "regenerator_ntu",
    "regenerator_effectiveness",
    "regen_hot_drop",
    "regen_cold_rise",
    "regenerator_pumping_w",
    "regenerator_pressure_drop_pa",
    "indicated_power_regenerator_w",
    "indicated_efficiency_regenerator_pct",
    "note",
)

# The columns of the regenerator's matrix: NaN without one in the losses,
# and at a speed whose fixed point was not found.
REGENERATOR_COLUMNS: tuple[str, ...] = (
    "regenerator_reynolds",
    "regenerator_ntu",
    "regenerator_effectiveness",
    "regenerator_pumping_w",
    "regenerator_pressure_drop_pa",
)

# The model at the deck's (the walls') temperatures with the regenerator's
# fractions that the speed's last simulation held: with a matrix, its
# converged fractions (NaN at a speed whose fixed point was not found);
# without one, the deck's, the same as the "ideal" columns.
REGENERATED_COLUMNS: tuple[str, ...] = ("indicated_power_regenerator_w", "indicated_efficiency_regenerator_pct")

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
        return float(_core.hydraulic_diameter(self.area_m2, self.perimeter_m))

    @property
    def wetted_area_m2(self) -> float:
        return self.count * self.perimeter_m * self.length_m

    def exchange(self, cycle: pd.DataFrame, speed_hz: float, deck: Deck, factor: float) -> Exchange:
        """The bank's Reynolds number and heat-transfer coefficient over one
        recorded cycle: the gas it passes in a cycle, both ways, is the sum of
        the absolute changes of its working space's mass over the
        crank-degree rows; its mean absolute mass flow is that times the
        speed. The Reynolds number and the friction factor are the core's
        tube formulas."""
        masses = cycle[self.mass_column].to_numpy(dtype=np.float64)
        # In numpy's doubles, so that an unphysical deck (no tubes, no
        # viscosity) gives infinities or NaN, as the model itself does,
        # rather than a division error.
        with np.errstate(all="ignore"):
            passed = np.abs(np.diff(masses)).sum()
            flux = (passed * np.float64(speed_hz)) / (np.float64(self.count) * np.float64(self.area_m2))
            diameter = np.float64(self.hydraulic_diameter_m)
            cp = np.float64(deck.gas_cp)
            prandtl, conductivity = gas_conduction(deck)
            # Four times what one tube passes each way in a cycle: passed / (2 count), four times.
            four_stroke_mass = (passed / np.float64(self.count)) * 2.0
            reynolds = np.float64(
                _core.tube_reynolds(four_stroke_mass, float(speed_hz), self.perimeter_m, float(deck.gas_viscosity))
            )
            laminar = LAMINAR_NUSSELT * conductivity / diameter
            if reynolds >= LAMINAR_BELOW_RE:
                # Reynolds-Colburn analogy, St Pr^(2/3) = f/8 (Colburn, Trans. AIChE 29,
                # 174-210, 1933), with the friction factor of the core's flow law
                # (Petukhov, Advances in Heat Transfer 6, 503-564, 1970).
                friction_factor = np.float64(_core.friction_factor(float(reynolds)))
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
    banks' exchanges. With ``heater_temp_is = "gas"`` the heater gas stays
    at ``deck``'s heater temperature."""
    cycle = run.cycle(speed_hz)
    summary = run.summary(speed_hz)
    heater = TubeBank.heater(deck).exchange(cycle, speed_hz, run.deck, losses.heat_transfer_factor)
    cooler = TubeBank.cooler(deck).exchange(cycle, speed_hz, run.deck, losses.heat_transfer_factor)
    if losses.heater_is_gas:
        heater_gas = float(deck.heater_temp)
    else:
        heater_gas = float(deck.heater_temp) - heater.temperature_difference(float(summary["heater_power_w"]))
    cooler_gas = float(deck.cooler_temp) + cooler.temperature_difference(float(summary["cooler_power_w"]))
    return heater_gas, cooler_gas, heater, cooler


def default_speeds(last_speed: int, count: int = DEFAULT_SPEEDS) -> list[float]:
    """``count`` whole speeds evenly spaced from ``last_speed / count`` up to
    ``last_speed`` (241 Hz: 8, 16, 24, ..., 241 Hz); every whole speed from
    1 Hz when there are no more than ``count``. Brake power at a few
    revolutions a minute tells a designer nothing, and a slow speed's long
    cycles would set the time of the whole brake."""
    if last_speed <= count:
        return [float(s) for s in range(1, last_speed + 1)]
    return [float(s) for s in np.unique(np.rint(np.linspace(last_speed / count, float(last_speed), count)))]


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
    heater_wall: float = math.nan  # the heater tubes' wall temperature (K)
    effectiveness: float = math.nan  # the regenerator's, that the last simulation's fractions hold
    hot_drop: float = math.nan  # the last simulation's regenerator fractions
    cold_rise: float = math.nan
    matrix: MatrixFlow | None = None  # the matrix over the last simulation's cycle
    regenerated: pd.Series | None = None  # the summary at the walls with the matrix's fractions

    @property
    def converged(self) -> bool:
        return self.found and self.settled

    @property
    def model_w(self) -> float:
        """The model's power at the gas temperatures (and fractions)."""
        return float(self.final["power_w"]) if self.found else math.nan

    @property
    def indicated_w(self) -> float:
        """The model's power less the matrix's pumping power."""
        if self.matrix is None:
            return self.model_w
        return self.model_w - self.matrix.pumping_w


# Where the fixed point lies beyond the span: by (unknown, end) as
# FixedPoint.beyond gives them.
OUTSIDE = {
    (0, 1): "the heater gas would be above the heater wall",
    (0, -1): "the heater gas would be below the cooler wall",
    (1, 1): "the cooler gas would be above the heater wall",
    (1, -1): "the cooler gas would be below the cooler wall",
    (2, 1): "the regenerator's effectiveness would be above 1",
    (2, -1): "the regenerator's effectiveness would be below 0",
}


class SpeedIteration:
    """The fixed point at one speed, round by round, apart from how its
    simulations are run: ``pending`` is the deck to simulate next at the
    speed (None once done), ``take(run)`` gives the iteration that
    simulation, and ``result()`` the outcome.

    The unknowns are the heater and cooler gas temperatures and, with a
    regenerator matrix in the losses, its effectiveness, which sets the
    deck's two regenerator fractions (``end_fractions``). The first
    simulation is the deck itself (walls and the deck's fractions); with a
    matrix it only starts the iteration, its fractions coming from no
    effectiveness. Every later simulation is at exactly the unknowns.

    Once the fixed point with a matrix is found, one more simulation (not
    counted in ``simulations``) runs the deck at its own temperatures with
    the fractions of the last one: the model with the matrix's
    effectiveness and without the tubes' heat transfer. Where the gas is at
    the walls (``heat_transfer = "ideal"``) the last simulation is that
    already, and none runs."""

    def __init__(self, deck: Deck, losses: Losses, speed_hz: float) -> None:
        self.deck = deck
        self.losses = losses
        self.speed_hz = speed_hz
        self.walls = (float(deck.heater_temp), float(deck.cooler_temp))
        matrix = losses.regenerator is not None
        # The gas temperatures (heater, cooler) are sought between the walls;
        # the effectiveness between 0 and 1.
        self._iteration = FixedPoint(
            tolerance=(CONVERGED_K, CONVERGED_K, *((CONVERGED_EFFECTIVENESS,) if matrix else ())),
            low=(self.walls[1], self.walls[1], *((0.0,) if matrix else ())),
            high=(self.walls[0], self.walls[0], *((1.0,) if matrix else ())),
        )
        self.unknowns: tuple[float, ...] = (*self.walls, *((math.nan,) if matrix else ()))
        self.pending: Deck | None = deck
        self.simulations = 0
        self.found = False
        self.note = ""
        self._ideal: pd.Series | None = None
        self._last: Run | None = None
        self._heater: Exchange | None = None
        self._cooler: Exchange | None = None
        self._matrix: MatrixFlow | None = None
        self._heater_wall = self.walls[0]
        self._regenerating = False  # pending is the walls with the matrix's fractions
        self._regenerated: pd.Series | None = None

    def deck_at(self, unknowns: tuple[float, ...]) -> Deck:
        """The deck simulated at these unknowns."""
        heater_gas, cooler_gas = unknowns[0], unknowns[1]
        if len(unknowns) == 2:
            return self.deck.replace(heater_temp=heater_gas, cooler_temp=cooler_gas)
        hot_drop, cold_rise = end_fractions(unknowns[2], heater_gas, cooler_gas)
        return self.deck.replace(
            heater_temp=heater_gas, cooler_temp=cooler_gas, regen_hot_drop=hot_drop, regen_cold_rise=cold_rise
        )

    def _next_unknowns(self, run: Run) -> tuple[float, ...]:
        """G of the round: the unknowns that the simulation ``run`` gives."""
        losses, speed = self.losses, self.speed_hz
        heater_next, cooler_next, heater, cooler = gas_temperatures(self.deck, losses, run, speed)
        if losses.is_ideal:
            heater = Exchange(heater.reynolds, math.inf, heater.area_m2)
            cooler = Exchange(cooler.reynolds, math.inf, cooler.area_m2)
            heater_next, cooler_next = self.walls
        self._heater, self._cooler = heater, cooler
        if losses.heater_is_gas:
            heater_power = float(run.summary(speed)["heater_power_w"])
            self._heater_wall = float(run.deck.heater_temp) + heater.temperature_difference(heater_power)
        if losses.regenerator is None:
            return heater_next, cooler_next
        self._matrix = matrix_flow(losses.regenerator, run.cycle(speed), speed, run.deck)
        return heater_next, cooler_next, self._matrix.effectiveness

    def take(self, run: Run) -> None:
        """Takes the simulation of ``pending`` at the speed; sets the next
        ``pending``, or None when the iteration is done."""
        if self.pending is None:
            raise RuntimeError("the iteration at this speed is done")
        if self._regenerating:
            self._regenerated = run.summary(self.speed_hz)
            self.pending = None
            return
        self.simulations += 1
        self._last = run
        if self._ideal is None:
            self._ideal = run.summary(self.speed_hz)
        x = self.unknowns
        g = self._next_unknowns(run)
        self.pending = None
        # The first round with a matrix was not simulated at any effectiveness.
        starting = len(x) == 3 and self.simulations == 1
        if self.losses.is_ideal and len(x) == 2:
            self.found = True
            return
        if not all(math.isfinite(v) for v in g):
            self.note = (
                "the tubes' heat transfer gives no number for the gas temperatures"
                if not all(math.isfinite(v) for v in g[:2])
                else "the regenerator's matrix gives no number for its effectiveness"
            )
            return
        if not starting and self._iteration.converged(x, g):
            beyond = self._iteration.beyond(g)
            self.found = beyond is None
            if beyond is not None:
                self.note = f"no fixed point with the gas temperatures between the walls: {OUTSIDE[beyond]}"
            elif len(x) == 3:
                self._regenerate(run)
            return
        if self.simulations >= MAX_SIMULATIONS:
            self.note = f"the gas temperatures did not converge within {MAX_SIMULATIONS} simulations"
            return
        if starting:
            step = np.clip(np.asarray(g, dtype=np.float64), self._iteration.low, self._iteration.high)
        else:
            step = self._iteration.next(x, g)
        self.unknowns = tuple(float(v) for v in step)
        self.pending = self.deck_at(self.unknowns)

    def _regenerate(self, run: Run) -> None:
        """After a matrix's fixed point: the walls with ``run``'s fractions next,
        unless ``run`` was at the walls already."""
        walls = self.deck.replace(regen_hot_drop=run.deck.regen_hot_drop, regen_cold_rise=run.deck.regen_cold_rise)
        if (float(run.deck.heater_temp), float(run.deck.cooler_temp)) == self.walls:
            self._regenerated = run.summary(self.speed_hz)
            return
        self._regenerating = True
        self.pending = walls

    def result(self) -> _SpeedResult:
        """The speed's outcome, once ``pending`` is None."""
        if self.pending is not None or self._last is None:
            raise RuntimeError("the iteration at this speed is not done")
        # (_last stays the fixed point's last simulation: the walls' run after it only gives _regenerated.)
        run = self._last
        assert self._ideal is not None and self._heater is not None and self._cooler is not None
        settled = self.speed_hz not in run.unsettled_speeds
        note = self.note
        if self.found and not settled:
            note = "the last simulation did not settle"
        x = self.unknowns
        return _SpeedResult(
            self.speed_hz,
            x[0],
            x[1],
            self.simulations,
            self.found,
            settled,
            self._heater,
            self._cooler,
            self._ideal,
            run.summary(self.speed_hz),
            note,
            heater_wall=self._heater_wall,
            effectiveness=x[2] if len(x) == 3 else math.nan,
            hot_drop=float(run.deck.regen_hot_drop),
            cold_rise=float(run.deck.regen_cold_rise),
            matrix=self._matrix,
            regenerated=self._regenerated if self.losses.regenerator is not None else self._ideal,
        )


# One speed's fixed point as it goes: it yields each deck (the unknowns
# changed) that it needs simulated at its speed, is sent that deck's Run,
# and returns its result.
FixedPointSteps = Generator[Deck, Run, "_SpeedResult"]


def _one_speed(deck: Deck, losses: Losses, speed: float, first: Run | None) -> FixedPointSteps:
    """The fixed point at one speed. ``first``, when given, holds this
    speed simulated at the wall temperatures (a sweep's)."""
    iteration = SpeedIteration(deck, losses, speed)
    if first is not None:
        iteration.take(first)
    while iteration.pending is not None:
        run = yield iteration.pending
        iteration.take(run)
    return iteration.result()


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
    sweep: Run | None = None,
) -> pd.DataFrame:
    """Brake power of ``deck`` with ``losses`` (a ``Losses`` or a losses
    file), one row per speed, ascending (columns in BRAKE_COLUMNS).

    Without ``speeds``, the deck's sweep is simulated first (it gives each
    speed's model at the wall temperatures), or ``sweep`` is taken when
    given (the deck's sweep, simulated already), and 30 whole speeds
    evenly spaced up to its last are taken (``default_speeds``: 8, 16, ...,
    241 Hz for a sweep to 241 Hz). The table's ``attrs["chosen_speeds"]``
    says whether the speeds were chosen (``chosen_speeds``): the figures
    then draw them as points, not as a curve. The speeds' fixed points run
    side by side in one ``SimulationStream`` on ``threads`` threads
    (default: every CPU): each speed's next gas temperatures are simulated
    as soon as its last simulation ends, never waiting for another speed,
    and the speeds share the model's lanes. ``progress(speed,
    brake_power)`` is called as each speed is done. A speed has
    ``converged`` False when its gas temperatures have no fixed point
    between the walls or none was found within 50 simulations (every
    column in GAS_COLUMNS is then NaN, and so are the matrix's), or when its last simulation did
    not settle (``settled`` False, its values kept); ``note`` says which.
    Friction that is negative or not a number at a speed raises
    LossesError naming the term and the speed, before anything runs when
    ``speeds`` are given. Ctrl-C, or setting ``cancel`` (a
    ``threading.Event``, from any thread), stops it within moments with
    KeyboardInterrupt or ``stirling_sim.model.workers.Cancelled``, no simulation
    left running.
    """
    if not isinstance(deck, Deck):
        raise TypeError(f"brake takes a Deck, not {type(deck).__name__}")
    if cancel is not None and not callable(getattr(cancel, "is_set", None)):
        raise TypeError(f"cancel takes a threading.Event (anything with is_set()) or None, not {cancel!r}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress takes a function of (speed, brake power) or None, not {progress!r}")
    if sweep is not None:
        if speeds is not None:
            raise TypeError("brake takes chosen speeds or the deck's sweep, not both")
        if not isinstance(sweep, Run) or not sweep.is_sweep or sweep.source is not None or sweep.deck != deck:
            raise ValueError("brake's sweep must be this deck's sweep as simulate gives it")
    losses = _losses_of(losses)
    thread_count = cpu_count() if threads is None else check_threads(threads)
    if speeds is None:
        if sweep is None:
            sweep = simulate(deck, threads=thread_count, cancel=cancel)
        chosen = default_speeds(int(round(sweep.speeds[-1])))
    else:
        chosen = sorted(check_speeds(speeds))
    losses.friction.check(float(deck.mean_pressure), chosen)

    def first_run(speed: float) -> Run | None:
        return None if sweep is None else sweep.only([speed])

    def done(result: _SpeedResult) -> None:
        if progress is not None:
            friction = losses.friction.power_w(float(deck.mean_pressure), result.speed_hz)
            progress(result.speed_hz, result.indicated_w - friction)

    steps = [(s, _one_speed(deck, losses, s, first_run(s))) for s in chosen]
    results = _run_fixed_points(steps, thread_count, cancel, done)
    return _finished_table(deck, losses, results, chosen=speeds is not None)


def brake_many(
    items: Iterable[tuple[Deck, Losses | str | os.PathLike[str], Iterable[float]]],
    threads: int | None = None,
    *,
    cancel: Flag | None = None,
) -> list[pd.DataFrame | Exception]:
    """``brake`` of many decks at once: ``items`` are triples ``(deck,
    losses, speeds)``, and each table is what ``brake(deck, losses,
    speeds=speeds)`` gives for it alone, in item order. Every deck's speeds
    run side by side in one ``SimulationStream``, as ``brake`` runs its
    speeds, so that the decks share the model's lanes. An item that ``brake`` refuses (its deck, losses, speeds or
    friction), or whose working out raises, holds that exception instead
    of a table, and the other items go on; check each result with
    ``isinstance(result, Exception)``. ``cancel`` and Ctrl-C stop it as
    they stop ``brake``."""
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
        steps.extend((s, _held(_one_speed(deck, losses, s, None))) for s in chosen)
        owners.extend([index] * len(chosen))
    results = _run_fixed_points(steps, thread_count, cancel, lambda result: None)
    for index, (deck, losses) in decks.items():
        own = [r for r, owner in zip(results, owners) if owner == index]
        failed = next((r for r in own if isinstance(r, Exception)), None)
        try:
            if failed is not None:
                raise failed
            out[index] = _finished_table(deck, losses, own, chosen=True)
        except Exception as error:  # the item's own, held in its place
            out[index] = error
    return out  # type: ignore[return-value]


def _held(steps: FixedPointSteps) -> Generator[Deck, Run, _SpeedResult | Exception]:
    """One speed's fixed point whose exception, should it raise one, is its
    result: it belongs to its item alone, and the other items go on."""
    try:
        return (yield from steps)
    except Exception as error:
        return error


# What a converged speed gives as numbers: one that is not (an infinite
# heat input, say) has a note instead, and is not converged.
FINITE_COLUMNS: tuple[str, ...] = (
    "indicated_power_w",
    "friction_power_w",
    "brake_power_w",
    "heat_input_w",
    "brake_efficiency_pct",
    "brake_torque_nm",
)


def _finished_table(deck: Deck, losses: Losses, results: list[_SpeedResult], chosen: bool) -> pd.DataFrame:
    """The table of the speeds' results, no numpy warning reaching the
    caller (a quantity beyond the doubles is inf or NaN in it); a converged
    speed whose brake quantities are not all finite numbers gets a note
    naming them and ``converged`` False."""
    with np.errstate(all="ignore"):
        table = _table(deck, losses, results, chosen)
    values = table[list(FINITE_COLUMNS)].to_numpy(dtype=np.float64)
    for row in np.flatnonzero(table["converged"].to_numpy(dtype=bool) & ~np.isfinite(values).all(axis=1)):
        names = [c for c, v in zip(FINITE_COLUMNS, values[row]) if not math.isfinite(v)]
        table.at[row, "note"] = f"{', '.join(names)} {'is' if len(names) == 1 else 'are'} not a finite number"
        table.at[row, "converged"] = False
    return table


def _run_fixed_points(
    steps: list[tuple[float, FixedPointSteps]],
    threads: int,
    cancel: Flag | None,
    done: Callable[[_SpeedResult], None],
) -> list[_SpeedResult]:
    """Runs each speed's fixed point to its end through one
    ``SimulationStream``: a speed's next deck is added as soon as its last
    simulation ends, so that no speed waits for another and the speeds
    keep the model's lanes and threads busy. Each speed's iteration needs
    nothing from the others, so the results do not depend on the order the
    simulations end in. A simulation that raises ends everything with its
    exception. ``done`` is called with each speed's result as it ends. The
    results come in the order of ``steps``."""
    results: list[_SpeedResult | None] = [None] * len(steps)
    owners: dict[int, int] = {}  # stream ticket: index in steps

    with SimulationStream(threads=threads, passes=len(steps), cancel=cancel) as stream:

        def advance(index: int, run: Run | None) -> None:
            speed, iteration = steps[index]
            try:
                deck = iteration.send(run)  # type: ignore[arg-type]
            except StopIteration as end:
                results[index] = end.value
                done(end.value)
                return
            owners[stream.add(deck, [speed])] = index

        for index in range(len(steps)):
            advance(index, None)
        while stream.busy:
            for ticket, run in stream.finished():
                advance(owners.pop(ticket), run)
    return results  # type: ignore[return-value]


def _table(deck: Deck, losses: Losses, results: list[_SpeedResult], chosen: bool) -> pd.DataFrame:
    import pandas as pd

    speeds = np.array([r.speed_hz for r in results], dtype=np.float64)

    def column(values: Iterable[float]) -> np.ndarray:
        return np.array(list(values), dtype=np.float64)

    def matrix(name: str) -> np.ndarray:
        return column(math.nan if r.matrix is None else getattr(r.matrix, name) for r in results)

    def regenerated(name: str) -> np.ndarray:
        return column(math.nan if r.regenerated is None else r.regenerated[name] for r in results)

    model_power = column(r.final["power_w"] for r in results)
    # The matrix's pumping comes off the model's power, only where there is a matrix.
    pumping = matrix("pumping_w")
    indicated = model_power if losses.regenerator is None else model_power - pumping
    heater_power = column(r.final["heater_power_w"] for r in results)
    found = np.array([r.found for r in results], dtype=bool)
    friction = column(losses.friction.power_w(float(deck.mean_pressure), s) for s in speeds)
    brake_power = indicated - friction
    if losses.heater_is_gas:
        # The walls' difference follows the heater wall that each speed's gas implies.
        heater_wall = column(r.heater_wall for r in results)
        conduction = losses.conduction_w_per_k * (heater_wall - float(deck.cooler_temp))
    else:
        heater_wall = np.full(len(results), float(deck.heater_temp))
        conduction = np.full(
            len(results), losses.conduction_w_per_k * (float(deck.heater_temp) - float(deck.cooler_temp))
        )
    heat_input = heater_power + conduction
    if losses.shuttle is None:
        shuttle = np.zeros(len(results))
    else:
        shuttle = column(shuttle_power_w(losses.shuttle, deck, w, float(deck.cooler_temp)) for w in heater_wall)
        heat_input = heat_input + shuttle
    if losses.regenerator is None:
        hot_drop = np.full(len(results), float(deck.regen_hot_drop))
        cold_rise = np.full(len(results), float(deck.regen_cold_rise))
    else:
        hot_drop = column(r.hot_drop for r in results)
        cold_rise = column(r.cold_rise for r in results)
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
            "heater_wall_temp_k": heater_wall,
            "shuttle_power_w": shuttle,
            "regenerator_reynolds": matrix("reynolds"),
            "regenerator_ntu": matrix("ntu"),
            "regenerator_effectiveness": column(r.effectiveness for r in results),
            "regen_hot_drop": hot_drop,
            "regen_cold_rise": cold_rise,
            "regenerator_pumping_w": pumping,
            "regenerator_pressure_drop_pa": matrix("pressure_drop_pa"),
            "indicated_power_regenerator_w": regenerated("power_w"),
            "indicated_efficiency_regenerator_pct": regenerated("efficiency_pct"),
            "note": [r.note for r in results],
        }
    masked = list(GAS_COLUMNS)
    if losses.regenerator is not None:
        masked += [*REGENERATOR_COLUMNS, "regen_hot_drop", "regen_cold_rise", *REGENERATED_COLUMNS]
    if losses.heater_is_gas:
        masked += ["heater_wall_temp_k", "conduction_power_w", "shuttle_power_w"]
    for name in masked:
        table[name] = np.where(found, table[name], math.nan)
    frame = pd.DataFrame(table, columns=list(BRAKE_COLUMNS))
    frame = frame.sort_values("speed_hz", kind="stable").reset_index(drop=True)
    frame.attrs["chosen_speeds"] = chosen
    return frame


def chosen_speeds(table: pd.DataFrame) -> bool:
    """Whether a brake table holds chosen speeds (``brake`` with ``speeds``,
    ``brake_many``) rather than the speeds spaced over a sweep; a table read
    back from brake.csv does not say, and counts as spaced over a sweep."""
    return bool(table.attrs.get("chosen_speeds", False))


# The steps from the model's indicated power to brake power, in order (see loss_steps).
LOSS_STEPS: tuple[str, ...] = ("regenerator", "heat_transfer", "matrix_pumping", "friction")


def _column(table: pd.DataFrame, name: str, default: float = math.nan) -> np.ndarray:
    if name in table:
        return table[name].to_numpy(dtype=float)
    return np.full(len(table), default)


def loss_steps(table: pd.DataFrame) -> pd.DataFrame:
    """Per speed of a brake table, what each step takes (W; negative where
    it gives) on the way from the model's indicated power at the deck's
    temperatures with the deck's regenerator fractions
    (``indicated_power_ideal_w``) to brake power, in LOSS_STEPS order:

    - ``regenerator``: the matrix's effectiveness in place of the deck's
      fractions, the gas still at the walls (``indicated_power_ideal_w``
      less ``indicated_power_regenerator_w``); 0 without a matrix;
    - ``heat_transfer``: the gas at the tubes' temperatures rather than the
      walls', with the same fractions (``indicated_power_regenerator_w``
      less the model's power at the gas temperatures);
    - ``matrix_pumping``: the matrix's flow friction (0 without a matrix);
    - ``friction``.

    They add up to ``indicated_power_ideal_w`` less ``brake_power_w``. A
    table without ``indicated_power_regenerator_w`` (written before it
    existed) has no regenerator step without a matrix, and neither that
    step nor the tubes' with one (NaN)."""
    import pandas as pd

    pumping = _column(table, "regenerator_pumping_w")
    matrix = bool(np.isfinite(pumping).any())
    ideal = _column(table, "indicated_power_ideal_w")
    indicated = _column(table, "indicated_power_w")
    regenerated = ideal if "indicated_power_regenerator_w" not in table and not matrix else _column(
        table, "indicated_power_regenerator_w"
    )
    pumping = pumping if matrix else np.zeros(len(table))
    return pd.DataFrame(
        index=table.index,
        data={
            "speed_hz": _column(table, "speed_hz"),
            "regenerator": ideal - regenerated,
            "heat_transfer": regenerated - (indicated + pumping),
            "matrix_pumping": np.where(np.isfinite(indicated), pumping, np.nan),
            "friction": _column(table, "friction_power_w"),
        },
    )
