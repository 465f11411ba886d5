"""What every part of the study-file reader shares: its error, and the
checks of single values and tables at a dotted key."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

from .. import _core
from ..files.deck import COUNT_LIMIT
from ..files.toml_numbers import NumberFault, is_number, real_number, shown, whole_number
from .values import VARIABLES, Range, Value, is_count, spelled


class StudyError(ValueError):
    """A study file that cannot be run: ``path``, the dotted ``key`` (None for
    the file as a whole) and the ``reason``."""

    def __init__(self, path: str | os.PathLike[str], key: str | None, reason: str) -> None:
        self.path = os.fspath(path)
        self.key = key
        self.reason = reason
        super().__init__(f"{self.path}: {key}: {reason}" if key else f"{self.path}: {reason}")


def type_name(value: Any) -> str:
    """A TOML value as an error message names it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "a list"
    return shown(value)


class Checks:
    """The checks of one study file; every problem raises StudyError at its key."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def fail(self, key: str | None, reason: str) -> StudyError:
        return StudyError(self.path, key, reason)

    # -- single values ---------------------------------------------------

    def whole(self, key: str, value: Any, least: int) -> int:
        if not is_number(value):
            raise self.fail(key, f"takes a whole number, not {type_name(value)}")
        try:
            whole = whole_number(value)
        except NumberFault as fault:
            if isinstance(value, int):  # a whole number too long for the file
                raise self.fail(key, f"takes a whole number: {fault}") from None
            raise self.fail(key, f"takes a whole number, not {type_name(value)}") from None
        if whole < least:
            raise self.fail(key, f"must be at least {least}, not {shown(value)}")
        return whole

    def number(self, key: str, value: Any) -> float:
        if not is_number(value):
            raise self.fail(key, f"takes a finite number, not {type_name(value)}")
        try:
            return real_number(value)
        except NumberFault as fault:
            if isinstance(value, int):  # a whole number too long for the file
                raise self.fail(key, f"takes a finite number: {fault}") from None
            raise self.fail(key, f"takes a finite number, not {type_name(value)}") from None

    def deck_value(self, key: str, name: str, value: Any) -> Value:
        """A value for the deck value (or diameter) ``name``: a count whole
        and within ±2147483647, a real that a 21-column field can hold."""
        if not is_number(value):
            raise self.fail(key, f"takes a number, not {type_name(value)}")
        if is_count(name):
            # Compared as given: a whole number of any length is never made a float.
            if not isinstance(value, int) and not float(value).is_integer():
                raise self.fail(key, f"{name} is a count: a whole number, not the fraction {value!r}")
            if abs(value) > COUNT_LIMIT:
                raise self.fail(key, f"{shown(value)} is outside what the count field holds (±{COUNT_LIMIT})")
            return int(value)
        if isinstance(value, int):
            try:
                real_number(value)
            except NumberFault as fault:  # a whole number too long for the file
                raise self.fail(key, str(fault)) from None
        real = float(value)
        if _core.spell_real(real) is None:
            raise self.fail(key, f"{value!r} cannot be written in the deck's 21-column field")
        return real

    def table(self, key: str, value: Any) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(key, f"must be a table ([{key}]), not {type_name(value)}")
        return value

    def variable(self, key: str, name: str) -> str:
        if name not in VARIABLES:
            raise self.fail(key, f"unknown deck value {name!r}; the names are {', '.join(VARIABLES)}")
        return name

    # -- what the modes share ----------------------------------------------

    def names_of(self, mode_name: str, table: dict[str, Any], settings: tuple[str, ...]) -> list[str]:
        """The varied values of a mode's table: its keys other than its settings."""
        names = [k for k in table if k not in settings]
        for name in names:
            self.variable(f"{mode_name}.{name}", name)
        if not names:
            raise self.fail(mode_name, "varies no value: give at least one deck value by name")
        return names

    def bounds(self, mode_name: str, table: dict[str, Any], settings: tuple[str, ...]) -> tuple[Range, ...]:
        """A range ``name = [low, high]`` per varied value."""
        ranges = []
        for name in self.names_of(mode_name, table, settings):
            key = f"{mode_name}.{name}"
            pair = table[name]
            if not isinstance(pair, list) or len(pair) != 2:
                raise self.fail(key, f"takes a range [low, high], not {type_name(pair)}")
            low = self.deck_value(key, name, pair[0])
            high = self.deck_value(key, name, pair[1])
            if not low < high:
                raise self.fail(key, f"an empty range: low {spelled(low)} is not below high {spelled(high)}")
            ranges.append(Range(name, low, high))
        return tuple(ranges)

    def method(self, mode_name: str, table: dict[str, Any], methods: tuple[str, ...]) -> str:
        method = table.get("method")
        if method not in methods:
            raise self.fail(
                f"{mode_name}.method", f"is one of {', '.join(repr(m) for m in methods)}, not {type_name(method)}"
            )
        return method

    def required(self, mode_name: str, table: dict[str, Any], key: str) -> Any:
        if key not in table:
            raise self.fail(f"{mode_name}.{key}", "missing")
        return table[key]
