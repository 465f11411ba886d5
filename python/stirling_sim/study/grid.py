"""[grid]: every combination of listed values, or of ranges given by a
step or a number of values (the last name varies fastest)."""

from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from typing import Any, Iterator

from .checks import Checks, type_name
from .values import MAX_VARIANTS, Value, is_count, round_generated, spelled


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

    def values_to_check(self) -> Iterator[tuple[str, Value]]:
        """Every value the grid puts into a deck: each value of each axis."""
        for name, values in self.axes:
            for value in values:
                yield name, value


def read_grid(checks: Checks, table: dict[str, Any]) -> Grid:
    axes = []
    size = 1
    for name in checks.names_of("grid", table, ()):
        values = _values(checks, f"grid.{name}", name, table[name])
        size *= len(values)
        if size > MAX_VARIANTS:
            raise checks.fail(f"grid.{name}", f"the grid grows past {MAX_VARIANTS:,} variants here")
        axes.append((name, values))
    return Grid(tuple(axes))


def _values(checks: Checks, key: str, name: str, given: Any) -> tuple[Value, ...]:
    if isinstance(given, list):
        if not given:
            raise checks.fail(key, "an empty range: the list has no values")
        values = tuple(checks.deck_value(key, name, v) for v in given)
    elif isinstance(given, dict):
        values = _range(checks, key, name, given)
    else:
        raise checks.fail(
            key, f"takes a list of values, {{start, stop, num}} or {{start, stop, step}}, not {type_name(given)}"
        )
    seen: set[Value] = set()
    for v in values:
        if v in seen:
            raise checks.fail(key, f"gives {spelled(v)} twice")
        seen.add(v)
    return values


def _range(checks: Checks, key: str, name: str, given: dict[str, Any]) -> tuple[Value, ...]:
    keys = set(given)
    if keys not in ({"start", "stop", "num"}, {"start", "stop", "step"}):
        raise checks.fail(key, f"a range is {{start, stop, num}} or {{start, stop, step}}, not {{{', '.join(given)}}}")
    start = checks.deck_value(f"{key}.start", name, given["start"])
    stop = checks.deck_value(f"{key}.stop", name, given["stop"])
    if "num" in given:
        num = checks.whole(f"{key}.num", given["num"], 1)
        if num > MAX_VARIANTS:
            raise checks.fail(f"{key}.num", f"more than {MAX_VARIANTS:,} values")
        if num == 1:
            if start != stop:
                raise checks.fail(f"{key}.num", "a range of one value needs start = stop")
            return (start,)
        if is_count(name):
            if (int(stop) - int(start)) % (num - 1):
                raise checks.fail(
                    f"{key}.num", f"{name} is a count: {num} values from {start} to {stop} would fall on fractions"
                )
            step = (int(stop) - int(start)) // (num - 1)
            return tuple(int(start) + i * step for i in range(num))
        step_f = (float(stop) - float(start)) / (num - 1)
        return tuple(round_generated(float(start) + i * step_f) for i in range(num - 1)) + (float(stop),)
    step = given["step"]
    if is_count(name):
        step = checks.deck_value(f"{key}.step", name, step)
    else:
        step = checks.number(f"{key}.step", step)
    if step == 0:
        raise checks.fail(f"{key}.step", "an empty range: the step is 0")
    span = (stop - start) / step
    if span < 0:
        raise checks.fail(
            key, f"an empty range: a step of {spelled(step)} never goes from {spelled(start)} to {spelled(stop)}"
        )
    if span + 1 > MAX_VARIANTS:
        raise checks.fail(f"{key}.step", f"more than {MAX_VARIANTS:,} values")
    if is_count(name):
        return tuple(range(int(start), int(stop) + (1 if step > 0 else -1), int(step)))
    # The stop is included when it lies on a step (within rounding).
    count = math.floor(span + 1e-9) + 1
    return tuple(round_generated(float(start) + i * step) for i in range(count))
