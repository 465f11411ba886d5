"""Study files: which deck values a design study varies, how, and what it maximises.

A study file is TOML::

    base = "helium-engine.deck"          # the deck every variant starts from
    objective = "peak_power"             # what the study maximises

    [grid]                               # exactly one of [grid], [sample], [optimize]
    phase_angle = { start = 80.0, stop = 110.0, step = 10.0 }
    heater_tube_diameter = [0.25, 0.302, 0.35]

    [derived]                            # values that follow another one
    cooler_tube_length = "heater_tube_length"

``read_study`` checks the whole file, and every value the study will put
into a deck field, before anything runs: each problem is a StudyError naming
the file, the dotted key and the reason.
"""

from __future__ import annotations

import hashlib
import itertools
import math
import numbers
import os
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, Mapping, Union

from . import _core
from .deck import COUNT_LIMIT, COUNT_NAMES, FIELDS, NAMES, Deck, DeckError, check_count

Value = Union[float, int]

# A tube given by its inner diameter (cm): a circular tube of flow area
# π d²/4 (cm²) and wetted perimeter π d (cm).
DIAMETERS: Mapping[str, tuple[str, str]] = {
    "heater_tube_diameter": ("heater_tube_area", "heater_tube_perimeter"),
    "cooler_tube_diameter": ("cooler_tube_area", "cooler_tube_perimeter"),
}
VARIABLES: tuple[str, ...] = NAMES + tuple(DIAMETERS)
UNITS: Mapping[str, str] = {**{f.name: f.unit for f in FIELDS}, **{d: "cm" for d in DIAMETERS}}

OBJECTIVES: Mapping[str, str] = {
    "peak_power": "peak power (W)",
    "efficiency_at_peak_power": "efficiency at peak power (%)",
    "max_efficiency": "largest efficiency (%)",
    "power_at_speed": "power at {speed:g} Hz (W)",
}
MODES = ("grid", "sample", "optimize")
SAMPLE_METHODS = ("latin-hypercube", "sobol")
OPTIMIZE_METHODS = ("differential-evolution",)
TOP_KEYS = ("base", "objective", "speed_hz", "derived", *MODES)

# Generated values (range grids, samples, the optimiser's proposals) are
# rounded to this many significant digits: any finite value then fits a
# 21-column deck field, and 97.5 stays 97.5 rather than 97.50000000000001.
GENERATED_DIGITS = 12
# A grid or sample beyond this is taken for a typo (a step too small).
MAX_VARIANTS = 1_000_000


class StudyError(ValueError):
    """A study file that cannot be run: ``path``, the dotted ``key`` (None for
    the file as a whole) and the ``reason``."""

    def __init__(self, path: str | os.PathLike[str], key: str | None, reason: str) -> None:
        self.path = os.fspath(path)
        self.key = key
        self.reason = reason
        super().__init__(f"{self.path}: {key}: {reason}" if key else f"{self.path}: {reason}")


def is_count(name: str) -> bool:
    return name in COUNT_NAMES


def round_generated(value: float) -> float:
    """A generated real rounded to GENERATED_DIGITS significant digits."""
    return float(f"{value:.{GENERATED_DIGITS}g}")


def spelled(value: Value) -> str:
    """A value as written in variants.csv and hashed into variant ids:
    counts as integers, reals with the shortest digits that read back to
    the same double."""
    return str(value) if isinstance(value, int) else repr(float(value))


def variant_id(values: Mapping[str, Value]) -> str:
    """A stable id of a variant: 16 hex digits of SHA-256 over its varied
    values by name (in name order, so the order of keys in the file does
    not matter), each value exactly: counts as integers, reals by their
    bits (float.hex), so 90 and 90.0 are the same phase angle."""
    text = "\n".join(
        f"{name}={int(value) if is_count(name) else float(value).hex()}" for name, value in sorted(values.items())
    )
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# -- objectives -------------------------------------------------------------


@dataclass(frozen=True)
class Objective:
    """What a study maximises, from a variant's reduced speed table."""

    name: str
    speed_hz: float | None = None  # for power_at_speed

    def describe(self) -> str:
        return OBJECTIVES[self.name].format(speed=self.speed_hz or 0.0)

    def of(self, metrics: Mapping[str, float]) -> float:
        """The objective from a variant's metrics (see study_variant.metrics)."""
        if self.name == "peak_power":
            return metrics["peak_power_w"]
        if self.name == "efficiency_at_peak_power":
            return metrics["efficiency_at_peak_power_pct"]
        if self.name == "max_efficiency":
            return metrics["max_efficiency_pct"]
        return metrics["power_at_speed_w"]


# -- derived values -----------------------------------------------------------


@dataclass(frozen=True)
class Rule:
    """``target = value`` (every variant) or ``target = "source"`` (follows it)."""

    target: str
    value: Value | None = None
    source: str | None = None


def diameter_values(name: str, diameter: float) -> dict[str, float]:
    """Flow area and wetted perimeter of a circular tube of this inner diameter (cm)."""
    area, perimeter = DIAMETERS[name]
    return {area: math.pi * diameter * diameter / 4.0, perimeter: math.pi * diameter}


@dataclass(frozen=True)
class Derivation:
    """The [derived] rules, in an order where each source comes before the
    rules that follow it."""

    rules: tuple[Rule, ...] = ()

    def targets(self) -> frozenset[str]:
        return frozenset(r.target for r in self.rules)

    def consequences(self, name: str, value: Value) -> dict[str, Value]:
        """The deck values that one value sets: itself (or a tube's area and
        perimeter for a diameter) and, through the rules, every value that
        follows it. Counts are checked to be whole (ValueError)."""
        out: dict[str, Value] = {}
        pending = [(name, value)]
        while pending:
            n, v = pending.pop()
            if n in DIAMETERS:
                out.update(diameter_values(n, float(v)))
            elif n in COUNT_NAMES:
                out[n] = check_count(n, v)
            else:
                out[n] = float(v)
            pending.extend((r.target, v) for r in self.rules if r.source == n)
        return out

    def apply(self, base: Deck, varied: Mapping[str, Value]) -> Deck:
        """The variant's deck: the base deck, the varied values and the rules.

        A tube set by its diameter gets its area and perimeter labels
        rewritten to name the diameter, so the deck file says what it holds.
        """
        env: dict[str, Value] = dict(varied)
        for rule in self.rules:
            if rule.source is None:
                env[rule.target] = rule.value  # type: ignore[assignment]
            else:
                env[rule.target] = env[rule.source] if rule.source in env else base[rule.source]
        changes: dict[str, Value] = {}
        labels = list(base.labels)
        for name, value in env.items():
            if name in DIAMETERS:
                for target, derived in diameter_values(name, float(value)).items():
                    changes[target] = derived
                    index = NAMES.index(target)
                    labels[index] = f"{FIELDS[index].description}, {spelled(float(value))} cm inner diameter"
            else:
                changes[name] = value
        return base.replace(**changes, labels=tuple(labels))


# -- modes --------------------------------------------------------------------


@dataclass(frozen=True)
class Range:
    """A closed range of one varied value; counts have whole ends."""

    name: str
    low: Value
    high: Value

    @property
    def is_count(self) -> bool:
        return is_count(self.name)

    def scale(self, unit: float) -> Value:
        """The value at ``unit`` in [0, 1): reals uniformly over [low, high]
        (rounded), counts uniformly over the whole numbers low..high."""
        if self.is_count:
            span = int(self.high) - int(self.low) + 1
            return min(int(self.low) + int(math.floor(unit * span)), int(self.high))
        return round_generated(float(self.low) + unit * (float(self.high) - float(self.low)))


@dataclass(frozen=True)
class Grid:
    """Every combination of the listed values (the last name varies fastest)."""

    axes: tuple[tuple[str, tuple[Value, ...]], ...]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(name for name, _ in self.axes)

    @property
    def size(self) -> int:
        return math.prod(len(values) for _, values in self.axes)

    def variants(self) -> Iterator[dict[str, Value]]:
        for combination in itertools.product(*(values for _, values in self.axes)):
            yield dict(zip(self.names, combination))


@dataclass(frozen=True)
class Sample:
    """``count`` points of a quasi-random design over the ranges."""

    method: str
    count: int
    seed: int
    ranges: tuple[Range, ...]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(r.name for r in self.ranges)

    def variants(self) -> list[dict[str, Value]]:
        import warnings

        from scipy.stats import qmc

        dimensions = len(self.ranges)
        if self.method == "sobol":
            sampler: Any = qmc.Sobol(dimensions, scramble=True, seed=self.seed)
        else:
            sampler = qmc.LatinHypercube(dimensions, seed=self.seed)
        with warnings.catch_warnings():
            # Sobol' points balance best in powers of two; the README says so.
            warnings.simplefilter("ignore", UserWarning)
            units = sampler.random(self.count)
        return [{r.name: r.scale(float(u)) for r, u in zip(self.ranges, row)} for row in units]


@dataclass(frozen=True)
class Optimize:
    """Differential evolution over the ranges (counts searched as whole numbers)."""

    method: str
    seed: int
    maxiter: int
    popsize: int
    tol: float
    ranges: tuple[Range, ...]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(r.name for r in self.ranges)

    @property
    def population(self) -> int:
        """Members of each generation, as SciPy sizes it."""
        return max(5, self.popsize * len(self.ranges))

    @property
    def max_variants(self) -> int:
        """Evaluations at most: the first population and one per generation."""
        return self.population * (self.maxiter + 1)

    def values(self, x: Any) -> dict[str, Value]:
        """The variant of one parameter vector of the optimiser."""
        out: dict[str, Value] = {}
        for r, v in zip(self.ranges, x):
            out[r.name] = int(round(float(v))) if r.is_count else round_generated(float(v))
        return out


Mode = Union[Grid, Sample, Optimize]


@dataclass(frozen=True)
class Study:
    """A checked study file."""

    path: Path
    sha256: str  # of the study file's bytes
    base_path: Path
    base_sha256: str  # of the base deck file's bytes
    base: Deck
    objective: Objective
    mode: Mode
    derivation: Derivation

    @property
    def name(self) -> str:
        return self.path.stem or self.path.name

    @property
    def mode_name(self) -> str:
        return {Grid: "grid", Sample: "sample", Optimize: "optimize"}[type(self.mode)]

    @property
    def names(self) -> tuple[str, ...]:
        """The varied values, in the order of the file."""
        return self.mode.names

    def deck(self, values: Mapping[str, Value]) -> Deck:
        return self.derivation.apply(self.base, values)


# -- reading ----------------------------------------------------------------


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _type_name(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "a list"
    return repr(value)


class _Reader:
    """Checks one study file; every problem raises StudyError at its key."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def fail(self, key: str | None, reason: str) -> StudyError:
        return StudyError(self.path, key, reason)

    # -- single values ---------------------------------------------------

    def whole(self, key: str, value: Any, least: int) -> int:
        if not _is_number(value) or not float(value).is_integer():
            raise self.fail(key, f"takes a whole number, not {_type_name(value)}")
        if value < least:
            raise self.fail(key, f"must be at least {least}, not {value}")
        return int(value)

    def number(self, key: str, value: Any) -> float:
        if not _is_number(value) or not math.isfinite(value):
            raise self.fail(key, f"takes a finite number, not {_type_name(value)}")
        return float(value)

    def deck_value(self, key: str, name: str, value: Any) -> Value:
        """A value for the deck value (or diameter) ``name``: a count whole
        and within ±2147483647, a real that a 21-column field can hold."""
        if not _is_number(value):
            raise self.fail(key, f"takes a number, not {_type_name(value)}")
        if is_count(name):
            if not float(value).is_integer():
                raise self.fail(key, f"{name} is a count: a whole number, not the fraction {value!r}")
            whole = int(value)
            if abs(whole) > COUNT_LIMIT:
                raise self.fail(key, f"{whole} is outside what the count field holds (±{COUNT_LIMIT})")
            return whole
        real = float(value)
        if _core.spell_real(real) is None:
            raise self.fail(key, f"{value!r} cannot be written in the deck's 21-column field")
        return real

    def check_consequences(self, key: str, name: str, value: Value, derivation: Derivation) -> None:
        """Every deck value that ``value`` sets must fit its field."""
        try:
            values = derivation.consequences(name, value)
        except ValueError as error:  # a count that follows a fraction
            raise self.fail(key, f"{name} = {value!r}: {error}") from None
        for target, derived in values.items():
            if isinstance(derived, int):
                if abs(derived) > COUNT_LIMIT:
                    raise self.fail(key, f"{name} = {value!r} sets {target} beyond ±{COUNT_LIMIT}")
            elif _core.spell_real(derived) is None:
                raise self.fail(
                    key, f"{name} = {value!r} sets {target} = {derived!r}, which its 21-column field cannot hold"
                )

    def table(self, key: str, value: Any) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(key, f"must be a table ([{key}]), not {_type_name(value)}")
        return value

    def variable(self, key: str, name: str) -> str:
        if name not in VARIABLES:
            raise self.fail(key, f"unknown deck value {name!r}; the names are {', '.join(VARIABLES)}")
        return name

    # -- the file --------------------------------------------------------

    def read(self) -> Study:
        try:
            data = self.path.read_bytes()
        except OSError as error:
            raise self.fail(None, f"cannot be read: {error.strerror or error}") from None
        try:
            top = tomllib.loads(data.decode("utf-8"))
        except UnicodeDecodeError:
            raise self.fail(None, "is not UTF-8 text, as TOML must be") from None
        except tomllib.TOMLDecodeError as error:
            raise self.fail(None, f"is not valid TOML: {error}") from None

        for key in top:
            if key not in TOP_KEYS:
                raise self.fail(key, f"unknown key; a study has {', '.join(TOP_KEYS)}")
        base_path, base_sha256, base = self.base(top)
        self.base_deck = base
        objective = self.objective(top)
        modes = [m for m in MODES if m in top]
        if len(modes) != 1:
            found = " and ".join(f"[{m}]" for m in modes)
            raise self.fail(
                modes[1] if modes else None,
                f"a study has exactly one mode, [grid], [sample] or [optimize]; this one has {found or 'none'}",
            )
        mode_name = modes[0]
        derivation = self.derivation(top.get("derived", {}))
        table = self.table(mode_name, top[mode_name])
        mode: Mode
        if mode_name == "grid":
            mode = self.grid(table)
        elif mode_name == "sample":
            mode = self.sample(table)
        else:
            mode = self.optimize(table)
        self.check_against_rules(mode_name, mode.names, derivation)
        self.check_values(mode_name, mode, derivation)
        return Study(
            path=self.path,
            sha256=hashlib.sha256(data).hexdigest(),
            base_path=base_path,
            base_sha256=base_sha256,
            base=base,
            objective=objective,
            mode=mode,
            derivation=derivation,
        )

    def base(self, top: dict[str, Any]) -> tuple[Path, str, Deck]:
        if "base" not in top:
            raise self.fail("base", "missing: the deck every variant starts from, relative to the study file")
        if not isinstance(top["base"], str) or not top["base"]:
            raise self.fail("base", f"takes a deck path, not {_type_name(top['base'])}")
        path = self.path.parent / top["base"]
        try:
            deck = Deck.read(path)
            digest = hashlib.sha256(path.read_bytes()).hexdigest()
        except DeckError as error:
            where = f"record {error.record}: " if error.record else ""
            raise self.fail("base", f"the deck {path} cannot be read: {where}{error.reason}") from None
        except OSError as error:
            raise self.fail("base", f"the deck {path} cannot be read: {error.strerror or error}") from None
        return path, digest, deck

    def objective(self, top: dict[str, Any]) -> Objective:
        name = top.get("objective")
        if name is None:
            raise self.fail("objective", f"missing: one of {', '.join(OBJECTIVES)}")
        if name not in OBJECTIVES:
            raise self.fail("objective", f"is one of {', '.join(OBJECTIVES)}, not {_type_name(name)}")
        if name != "power_at_speed":
            if "speed_hz" in top:
                raise self.fail("speed_hz", "belongs to objective = \"power_at_speed\" only")
            return Objective(name)
        if "speed_hz" not in top:
            raise self.fail("speed_hz", "missing: power_at_speed needs the speed in Hz")
        speed = top["speed_hz"]
        limit = int(_core.default_max_speed)
        if not _is_number(speed) or not float(speed).is_integer() or not 1 <= speed <= limit:
            raise self.fail("speed_hz", f"the sweep runs at 1, 2, ... {limit} Hz; {_type_name(speed)} is none of them")
        return Objective(name, float(speed))

    def derivation(self, derived: Any) -> Derivation:
        derived = self.table("derived", derived)
        rules: dict[str, Rule] = {}
        for name, value in derived.items():
            key = f"derived.{name}"
            self.variable(key, name)
            if isinstance(value, str):
                source = self.variable(key, value)
                if source == name:
                    raise self.fail(key, "cannot follow itself")
                rules[name] = Rule(name, source=source)
            else:
                rules[name] = Rule(name, value=self.deck_value(key, name, value))
        # Each tube's area and perimeter come from one place only.
        for diameter, (area, perimeter) in DIAMETERS.items():
            if diameter in rules:
                for name in (area, perimeter):
                    if name in rules:
                        raise self.fail(f"derived.{name}", f"is set by derived.{diameter} already")
        ordered = self.order(rules)
        derivation = Derivation(tuple(ordered))
        for rule in ordered:
            if rule.value is not None:
                self.check_consequences(f"derived.{rule.target}", rule.target, rule.value, derivation)
        return derivation

    def order(self, rules: dict[str, Rule]) -> list[Rule]:
        """The rules with every followed rule target before its followers."""
        ordered: list[Rule] = []
        state: dict[str, str] = {}

        def visit(name: str, chain: tuple[str, ...]) -> None:
            if state.get(name) == "done":
                return
            if state.get(name) == "visiting":
                loop = " -> ".join((*chain[chain.index(name):], name))
                raise self.fail(f"derived.{name}", f"the rules follow each other round in a loop: {loop}")
            state[name] = "visiting"
            rule = rules[name]
            if rule.source in rules:
                visit(rule.source, (*chain, name))
            state[name] = "done"
            ordered.append(rule)

        for name in rules:
            visit(name, ())
        return ordered

    def check_against_rules(self, mode_name: str, names: tuple[str, ...], derivation: Derivation) -> None:
        ruled = {r.target: r for r in derivation.rules}
        for name in names:
            if name in ruled:
                raise self.fail(f"derived.{name}", f"is varied in [{mode_name}]; a value is either varied or derived")
        for diameter, (area, perimeter) in DIAMETERS.items():
            if diameter in names or diameter in ruled:
                for name in (area, perimeter):
                    if name in names:
                        raise self.fail(f"{mode_name}.{name}", f"is set by {diameter} already")
                    if name in ruled:
                        raise self.fail(f"derived.{name}", f"is set by {diameter} already")
        for rule in derivation.rules:
            if rule.source in DIAMETERS and rule.source not in names and rule.source not in ruled:
                raise self.fail(
                    f"derived.{rule.target}",
                    f"follows {rule.source}, which is neither varied nor set in [derived] "
                    "(a deck holds a tube's area and perimeter, not its diameter)",
                )
            if rule.source is not None and is_count(rule.target) and not is_count(rule.source):
                if rule.source not in names and rule.source not in ruled:
                    # follows a real of the base deck: check it once here
                    self.check_consequences(
                        f"derived.{rule.target}", rule.source, self.base_deck[rule.source], derivation
                    )

    def check_values(self, mode_name: str, mode: Mode, derivation: Derivation) -> None:
        """Every value the mode will give (each grid value, each sample, each
        end of an optimiser's range) must fit, with what follows from it."""
        if isinstance(mode, Grid):
            for name, values in mode.axes:
                for value in values:
                    self.check_consequences(f"{mode_name}.{name}", name, value, derivation)
        elif isinstance(mode, Sample):
            for variant in mode.variants():
                for name, value in variant.items():
                    self.check_consequences(f"{mode_name}.{name}", name, value, derivation)
        else:
            for r in mode.ranges:
                for value in (r.low, r.high):
                    self.check_consequences(f"{mode_name}.{r.name}", r.name, value, derivation)

    # -- modes -------------------------------------------------------------

    def names_of(self, mode_name: str, table: dict[str, Any], settings: tuple[str, ...]) -> list[str]:
        names = [k for k in table if k not in settings]
        for name in names:
            self.variable(f"{mode_name}.{name}", name)
        if not names:
            raise self.fail(mode_name, "varies no value: give at least one deck value by name")
        return names

    def grid(self, table: dict[str, Any]) -> Grid:
        axes = []
        size = 1
        for name in self.names_of("grid", table, ()):
            values = self.grid_values(f"grid.{name}", name, table[name])
            size *= len(values)
            if size > MAX_VARIANTS:
                raise self.fail(f"grid.{name}", f"the grid grows past {MAX_VARIANTS:,} variants here")
            axes.append((name, values))
        return Grid(tuple(axes))

    def grid_values(self, key: str, name: str, given: Any) -> tuple[Value, ...]:
        if isinstance(given, list):
            if not given:
                raise self.fail(key, "an empty range: the list has no values")
            values = tuple(self.deck_value(key, name, v) for v in given)
        elif isinstance(given, dict):
            values = self.grid_range(key, name, given)
        else:
            raise self.fail(key, f"takes a list of values, {{start, stop, num}} or {{start, stop, step}}, not {_type_name(given)}")
        seen: set[Value] = set()
        for v in values:
            if v in seen:
                raise self.fail(key, f"gives {spelled(v)} twice")
            seen.add(v)
        return values

    def grid_range(self, key: str, name: str, given: dict[str, Any]) -> tuple[Value, ...]:
        keys = set(given)
        if keys not in ({"start", "stop", "num"}, {"start", "stop", "step"}):
            raise self.fail(key, f"a range is {{start, stop, num}} or {{start, stop, step}}, not {{{', '.join(given)}}}")
        start = self.deck_value(f"{key}.start", name, given["start"])
        stop = self.deck_value(f"{key}.stop", name, given["stop"])
        if "num" in given:
            num = self.whole(f"{key}.num", given["num"], 1)
            if num > MAX_VARIANTS:
                raise self.fail(f"{key}.num", f"more than {MAX_VARIANTS:,} values")
            if num == 1:
                if start != stop:
                    raise self.fail(f"{key}.num", "a range of one value needs start = stop")
                return (start,)
            if is_count(name):
                if (int(stop) - int(start)) % (num - 1):
                    raise self.fail(
                        f"{key}.num", f"{name} is a count: {num} values from {start} to {stop} would fall on fractions"
                    )
                step = (int(stop) - int(start)) // (num - 1)
                return tuple(int(start) + i * step for i in range(num))
            step_f = (float(stop) - float(start)) / (num - 1)
            return tuple(round_generated(float(start) + i * step_f) for i in range(num - 1)) + (float(stop),)
        step = given["step"]
        if is_count(name):
            step = self.deck_value(f"{key}.step", name, step)
        else:
            step = self.number(f"{key}.step", step)
        if step == 0:
            raise self.fail(f"{key}.step", "an empty range: the step is 0")
        span = (stop - start) / step
        if span < 0:
            raise self.fail(key, f"an empty range: a step of {spelled(step)} never goes from {spelled(start)} to {spelled(stop)}")
        if span + 1 > MAX_VARIANTS:
            raise self.fail(f"{key}.step", f"more than {MAX_VARIANTS:,} values")
        if is_count(name):
            return tuple(range(int(start), int(stop) + (1 if step > 0 else -1), int(step)))
        # The stop is included when it lies on a step (within rounding).
        count = math.floor(span + 1e-9) + 1
        return tuple(round_generated(float(start) + i * step) for i in range(count))

    def bounds(self, mode_name: str, table: dict[str, Any], settings: tuple[str, ...]) -> tuple[Range, ...]:
        ranges = []
        for name in self.names_of(mode_name, table, settings):
            key = f"{mode_name}.{name}"
            pair = table[name]
            if not isinstance(pair, list) or len(pair) != 2:
                raise self.fail(key, f"takes a range [low, high], not {_type_name(pair)}")
            low = self.deck_value(key, name, pair[0])
            high = self.deck_value(key, name, pair[1])
            if not low < high:
                raise self.fail(key, f"an empty range: low {spelled(low)} is not below high {spelled(high)}")
            ranges.append(Range(name, low, high))
        return tuple(ranges)

    def method(self, mode_name: str, table: dict[str, Any], methods: tuple[str, ...]) -> str:
        method = table.get("method")
        if method not in methods:
            raise self.fail(f"{mode_name}.method", f"is one of {', '.join(repr(m) for m in methods)}, not {_type_name(method)}")
        return method

    def required(self, mode_name: str, table: dict[str, Any], key: str) -> Any:
        if key not in table:
            raise self.fail(f"{mode_name}.{key}", "missing")
        return table[key]

    def sample(self, table: dict[str, Any]) -> Sample:
        settings = ("method", "count", "seed")
        method = self.method("sample", table, SAMPLE_METHODS)
        count = self.whole("sample.count", self.required("sample", table, "count"), 1)
        if count > MAX_VARIANTS:
            raise self.fail("sample.count", f"more than {MAX_VARIANTS:,} variants")
        seed = self.whole("sample.seed", self.required("sample", table, "seed"), 0)
        return Sample(method, count, seed, self.bounds("sample", table, settings))

    def optimize(self, table: dict[str, Any]) -> Optimize:
        settings = ("method", "seed", "maxiter", "popsize", "tol")
        method = self.method("optimize", table, OPTIMIZE_METHODS)
        seed = self.whole("optimize.seed", self.required("optimize", table, "seed"), 0)
        maxiter = self.whole("optimize.maxiter", self.required("optimize", table, "maxiter"), 1)
        popsize = self.whole("optimize.popsize", table.get("popsize", 15), 1)
        tol = self.number("optimize.tol", table.get("tol", 0.01))
        if tol < 0:
            raise self.fail("optimize.tol", f"must not be negative, not {tol!r}")
        return Optimize(method, seed, maxiter, popsize, tol, self.bounds("optimize", table, settings))


def read_study(path: str | os.PathLike[str]) -> Study:
    """Reads and checks a study file (StudyError names the key and the reason)."""
    return _Reader(Path(path)).read()
