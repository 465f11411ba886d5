"""Measurements of an engine: operating points of a base deck, each with
the quantities a test rig measured there, read from a CSV file.

    point,speed_hz,mean_pressure,heater_temp,power_w,heater_power_w
    run 3,25.0,4.13e6,,P3,Q3
    run 4,41.6667,6.9e6,950.15,P4,

(P3, Q3 and P4 stand for the measured numbers.) One row per operating
point: ``speed_hz`` (required, above 0 and at most 500 Hz; or
``speed_rpm``, read as ``speed_hz``), optional deck
values by their ``Deck.names`` name (in the deck's units; an empty cell
keeps the base deck's value), the measured quantities (an empty cell: not
measured there) and an optional ``point`` label.
``read_measured`` checks every cell. The model's side of the points, one
simulation per group of rows that set the same deck values and the
predictions taken from it, is ``model.operating_points``.
"""

from __future__ import annotations

import csv
import gc
import io
import itertools
import math
import os
import re
from dataclasses import dataclass
from typing import Any, BinaryIO, Mapping, Sequence, TextIO

import numpy as np
import pandas as pd

from .. import _core
from .deck import COUNT_LIMIT, COUNT_NAMES, NAMES
from .deck_values import unit_text
from ..text import INDICATED_POWER, RPM_PER_HZ, count_text, deck_value_text, hz_text, is_decimal
from ..model.simulation import MAX_SPEED_HZ, MIN_SPEED_HZ, as_rpm_hz, speed_fault

SPEED = "speed_hz"
POINT = "point"


@dataclass(frozen=True)
class Quantity:
    """A measurable quantity: its column, the run's table that holds it, and
    its label in figures."""

    name: str
    table: str  # "speed_table" or "summaries"
    label: str


QUANTITIES: tuple[Quantity, ...] = (
    # The model's own power: indicated, without mechanical or heat-transfer losses.
    Quantity("power_w", "speed_table", f"{INDICATED_POWER.capitalize()} (W)"),
    Quantity("efficiency_pct", "speed_table", "Thermal efficiency (%)"),
    Quantity("torque_nm", "speed_table", "Torque (N·m)"),
    Quantity("average_pressure_pa", "speed_table", "Average engine pressure (Pa)"),
    Quantity("heater_power_w", "summaries", "Heat into the heater (W)"),
    Quantity("cooler_power_w", "summaries", "Heat removed by the cooler (W)"),
    # At the shaft: predicted by ``brake`` with a losses file, never by the model alone.
    Quantity("brake_power_w", "brake", "Brake power (W)"),
    Quantity("brake_efficiency_pct", "brake", "Brake efficiency (%)"),
    Quantity("brake_torque_nm", "brake", "Brake torque (N·m)"),
)
QUANTITY_NAMES: tuple[str, ...] = tuple(q.name for q in QUANTITIES)
BRAKE_QUANTITIES: tuple[str, ...] = tuple(q.name for q in QUANTITIES if q.table == "brake")
LABELS: Mapping[str, str] = {q.name: q.label for q in QUANTITIES}
COLUMNS: tuple[str, ...] = (POINT, SPEED, *NAMES, *QUANTITY_NAMES)

SPEED_RPM = "speed_rpm"  # a file may give its speeds in rpm instead; the table holds speed_hz

# Records checked and converted at a time: a large file is read in pieces,
# each cell kept as a double, never the whole file as text.
CHUNK_RECORDS = 65536

_SURROGATE = re.compile("[\udc80-\udcff]")
# A character no decimal number holds (the cells of a column are joined by
# line ends to look for it at once). Cells of only the other characters
# that float() takes are exactly the decimal numbers: float() takes beyond
# them only nan, inf, 1_000 and digits of other scripts.
_NOT_IN_A_NUMBER = re.compile(r"[^0-9eE+\-.\n]")


class MeasuredError(ValueError):
    """A measurements file that cannot be used: ``path``, the 1-based
    ``line`` (None for the file as a whole), the ``column`` (None for the
    line as a whole) and the ``reason``. ``path`` is text: a bytes name is
    decoded as the file system does (os.fsdecode)."""

    def __init__(self, path: str | bytes | os.PathLike[Any], line: int | None, column: str | None, reason: str) -> None:
        self.path = _path_text(path)
        self.line = line
        self.column = column
        self.reason = reason
        where = [self.path]
        if line is not None:
            where.append(f"line {line}")
        if column is not None:
            where.append(f"column {column}")
        super().__init__(": ".join([*where, reason]))


def _path_text(path: Any) -> str:
    try:
        return os.fsdecode(path)
    except TypeError:
        return repr(path)


def _has_surrogate(text: str) -> bool:
    return _SURROGATE.search(text) is not None


class _Cells:
    """The checks of one file's cells; every problem raises MeasuredError."""

    def __init__(self, path: str | bytes | os.PathLike[Any]) -> None:
        self.path = path

    def fail(self, line: int | None, column: str | None, reason: str) -> MeasuredError:
        return MeasuredError(self.path, line, column, reason)

    def number(self, line: int, column: str, text: str) -> float:
        if not is_decimal(text):
            raise self.fail(line, column, f"{text!r} is not a number")
        value = float(text)
        if not math.isfinite(value):
            raise self.fail(line, column, f"{text} is beyond the range of a double")
        return value

    def speed(self, line: int, column: str, text: str) -> float:
        """The speed in Hz of a speed_hz or speed_rpm cell."""
        unit = "Hz" if column == SPEED else "rpm"
        if not text:
            raise self.fail(line, column, f"empty: every operating point needs its speed in {unit}")
        value = self.number(line, column, text)
        hz = value if column == SPEED else value / RPM_PER_HZ
        fault = speed_fault(hz)
        if fault is not None:
            shown = f"{text} Hz" if column == SPEED else f"{text} rpm ({hz_text(hz)} Hz)"
            raise self.fail(line, column, f"{shown} {fault}{rpm_hint(column, value)}")
        return hz

    def deck_value(self, line: int, name: str, text: str) -> float:
        value = self.number(line, name, text)
        if name in COUNT_NAMES:
            if not value.is_integer():
                raise self.fail(line, name, f"{name} is a count: a whole number, not {text}")
            if abs(value) > COUNT_LIMIT:
                raise self.fail(line, name, f"{text} is outside what the count field holds (±{COUNT_LIMIT})")
        elif _core.spell_real(value) is None:
            raise self.fail(line, name, f"{text} cannot be written in the deck's 21-column field")
        return value

    def measured(self, line: int, name: str, text: str) -> float:
        value = self.number(line, name, text)
        if value == 0.0:
            raise self.fail(
                line, name, "a measured 0 has no relative error; leave the cell empty if it was not measured"
            )
        return value


def rpm_hint(column: str, value: float) -> str:
    """Of a speed_hz value above 500 Hz that reads as a speed in rpm: the
    words after the refusal that say so; else nothing."""
    hz = as_rpm_hz(value) if column == SPEED else None
    if hz is None:
        return ""
    return f"; as rpm it would be {hz_text(hz)} Hz: if the file's speeds are in rpm, name the column {SPEED_RPM}"


def _utf8(cells: _Cells, line: int, fields: list[str], names: Sequence[str]) -> None:
    """A cell holding bytes that are not UTF-8 (read as lone surrogates) is refused."""
    for index, text in enumerate(fields):
        if _has_surrogate(text):
            column = names[index] if index < len(names) else f"{index + 1}"
            raise cells.fail(line, column, "is not UTF-8 text")


def _header(cells: _Cells, line: int, fields: list[str]) -> list[str]:
    _utf8(cells, line, fields, [])
    seen: dict[str, int] = {}
    for index, name in enumerate(fields, 1):
        if not name:
            raise cells.fail(line, f"{index}", "has no name in the header row")
        if name not in COLUMNS and name != SPEED_RPM:
            raise cells.fail(
                line,
                name,
                f"unknown column; a measurements file has {POINT}, {SPEED} (or {SPEED_RPM}), deck values by "
                f"name ({NAMES[0]} ... {NAMES[-1]}) and the quantities {', '.join(QUANTITY_NAMES)}",
            )
        if name in seen:
            raise cells.fail(line, name, f"given twice (columns {seen[name]} and {index})")
        seen[name] = index
    if SPEED in seen and SPEED_RPM in seen:
        raise cells.fail(line, None, f"both {SPEED} and {SPEED_RPM}: give each point's speed once")
    if SPEED not in seen and SPEED_RPM not in seen:
        raise cells.fail(
            line, None, f"no {SPEED} column: every operating point needs its speed in Hz ({SPEED}) or rpm ({SPEED_RPM})"
        )
    if not any(name in seen for name in QUANTITY_NAMES):
        raise cells.fail(line, None, f"no measured quantity: give at least one of {', '.join(QUANTITY_NAMES)}")
    return fields


def _check_row(cells: _Cells, header: list[str], line: int, fields: list[str]) -> None:
    """Every check of one row, in the order of its cells: the first fault raises MeasuredError."""
    fields = [f.strip() for f in fields]
    if len(fields) != len(header):
        raise cells.fail(line, None, f"has {count_text(len(fields), 'cell')}; the header has {len(header)}")
    _utf8(cells, line, fields, header)
    given = dict(zip(header, fields))
    speed_column = SPEED if SPEED in given else SPEED_RPM
    cells.speed(line, speed_column, given[speed_column])
    quantities = [n for n in QUANTITY_NAMES if n in given]
    for name in NAMES:
        if name in given and given[name]:
            cells.deck_value(line, name, given[name])
    for name in quantities:
        if given[name]:
            cells.measured(line, name, given[name])
    if not any(given[name] for name in quantities):
        raise cells.fail(line, None, f"no measured value: the row leaves {', '.join(quantities)} empty")


def _line_breaks(cell: str) -> int:
    """Line breaks in a cell as the reader counts lines: CR LF, CR or LF."""
    return cell.count("\r") + cell.count("\n") - cell.count("\r\n")


def _blank(fields: list[str]) -> bool:
    """A blank line, or a row of empty cells as spreadsheets export them: no record."""
    return not "".join(fields).strip()


class _Columns:
    """The table being read: each column's checked values, chunk by chunk.

    A chunk of records is checked column by column at once; when any of
    its cells is wrong, its rows are checked one by one, so the fault
    reported is the first in the file, named as ``_check_row`` names it.
    A record is given with the line it ends on; it starts on the line
    after the record before it (blank lines are records of no cells).
    """

    def __init__(self, cells: _Cells, header: list[str], header_end: int) -> None:
        self.cells = cells
        self.header = header
        self.speed_column = SPEED if SPEED in header else SPEED_RPM
        self.settings = [n for n in NAMES if n in header]
        self.quantities = [n for n in QUANTITY_NAMES if n in header]
        self.numeric = [self.speed_column, *self.settings, *self.quantities]
        self.values: dict[str, list[np.ndarray]] = {name: [] for name in self.numeric}
        self.points: list[str] = []
        self.rows = 0
        self.last_end = header_end

    def add(self, records: list[list[str]], last_line: int, ends: list[int] | None = None) -> None:
        """Checks and keeps a chunk of records, which ends on ``last_line``;
        MeasuredError at its first fault. ``ends``, when known, are the
        lines each record ends on; else a record spans one line more than
        the line breaks inside its cells (a quoted cell may hold some)."""
        first_start = self.last_end + 1
        self.last_end = last_line
        if self._take(records):
            return
        start = first_start
        for index, fields in enumerate(records):
            if not _blank(fields):
                _check_row(self.cells, self.header, start, fields)
            start = ends[index] + 1 if ends is not None else start + 1 + sum(map(_line_breaks, fields))
        raise AssertionError("a chunk refused as a whole has a row that is refused")  # never reached

    def _take(self, records: list[list[str]]) -> bool:
        """Checks and keeps the chunk's values; False (keeping nothing) when
        a cell is wrong."""
        width = len(self.header)
        if any(len(fields) != width for fields in records):
            records = [fields for fields in records if not _blank(fields)]
            if any(len(fields) != width for fields in records):
                return False
        if not records:
            return True
        columns = {name: tuple(map(str.strip, cells)) for name, cells in zip(self.header, zip(*records))}
        given = {name: np.fromiter(map(bool, cells), bool, len(records)) for name, cells in columns.items()}
        kept = np.logical_or.reduce(list(given.values()))
        if not kept.all():  # rows of blank cells
            columns = {name: tuple(itertools.compress(cells, kept)) for name, cells in columns.items()}
            given = {name: g[kept] for name, g in given.items()}
        for name, cells in columns.items():
            joined = "\n".join(cells)
            if _has_surrogate(joined) if name == POINT else _NOT_IN_A_NUMBER.search(joined) is not None:
                return False
        try:
            parsed = {name: _floats(columns[name]) for name in self.numeric}
        except ValueError:  # "1e", "1.2.3", "+-1": not numbers
            return False
        if any(np.isinf(parsed[name]).any() for name in self.numeric):
            return False
        speeds = parsed[self.speed_column]
        hz = speeds if self.speed_column == SPEED else speeds / RPM_PER_HZ
        if not given[self.speed_column].all() or not ((hz >= MIN_SPEED_HZ) & (hz <= MAX_SPEED_HZ)).all():
            return False
        if not all(_deck_values_fit(name, parsed[name][given[name]]) for name in self.settings):
            return False
        if any((parsed[name][given[name]] == 0.0).any() for name in self.quantities):
            return False
        if not np.logical_or.reduce([given[name] for name in self.quantities]).all():
            return False
        self.values[self.speed_column].append(hz)
        for name in [*self.settings, *self.quantities]:
            self.values[name].append(parsed[name])
        if POINT in columns:
            self.points.extend(columns[POINT])
        self.rows += len(hz)
        return True

    def frame(self) -> pd.DataFrame:
        """The table. Its numbers go into one block, a chunk at a time, each
        chunk let go once copied: the file's numbers are held about once,
        not twice, at the end."""
        block = np.empty((len(self.numeric), self.rows), dtype=np.float64)
        chunks = [self.values[name] for name in self.numeric]
        start = 0
        for index in range(len(chunks[0])):
            end = start + len(chunks[0][index])
            for row, column in enumerate(chunks):
                block[row, start:end] = column[index]
                column[index] = _TAKEN
            start = end
        names = [SPEED if name == self.speed_column else name for name in self.numeric]
        frame = pd.DataFrame(block.T, columns=names, copy=False)
        if POINT in self.header:
            frame.insert(0, POINT, np.array(self.points, dtype=object))
            self.points = []
        return frame


_TAKEN = np.empty(0)  # in place of a chunk copied into the table


def _floats(cells: Sequence[str]) -> np.ndarray:
    """Cells already known to be decimal numbers or empty, as doubles (NaN where empty)."""
    return np.array([c or "nan" for c in cells], dtype=np.float64)


def _deck_values_fit(name: str, values: np.ndarray) -> bool:
    """Whether every value fits the deck's field of ``name``."""
    if name in COUNT_NAMES:
        return bool((np.floor(values) == values).all() and (np.abs(values) <= COUNT_LIMIT).all())
    return all(_core.spell_real(float(v)) is not None for v in np.unique(values))


def _open_measured(path: str | bytes | os.PathLike[Any]) -> BinaryIO:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"a measurements file is a path (str, bytes or os.PathLike), not {path!r}")
    try:
        return open(path, "rb")
    except OSError as error:
        raise MeasuredError(path, None, None, f"cannot be read: {error.strerror or error}") from None
    except ValueError as error:  # a NUL byte in the name
        raise MeasuredError(path, None, None, f"cannot be read: {error}") from None


def measured_bytes(path: str | bytes | os.PathLike[Any]) -> bytes:
    """A measurements file's bytes; MeasuredError naming it when it cannot be read."""
    with _open_measured(path) as file:
        try:
            return file.read()
        except OSError as error:
            raise MeasuredError(path, None, None, f"cannot be read: {error.strerror or error}") from None
        except MemoryError:
            raise MeasuredError(path, None, None, "is too large to read into memory") from None


def read_measured(path: str | bytes | os.PathLike[Any], *, data: bytes | None = None) -> pd.DataFrame:
    """Reads a measurements file: one row per operating point.

    The columns come in a fixed order: ``point`` (text, when the file has
    it), ``speed_hz`` (from ``speed_rpm`` / 60 when the file gives rpm),
    the deck values the file sets (in ``Deck.names`` order; NaN where a
    cell is empty: the base deck's value), then the measured quantities (in
    the order of QUANTITY_NAMES; NaN where not measured). ``path`` may be
    text or bytes. Every problem raises MeasuredError naming the file, the
    line and the column: a file that cannot be read, is empty or is not
    UTF-8, an unknown or repeated column, a row with another number of
    cells than the header, a cell that is not a number, a speed outside
    (0, 500] Hz or too slow to step through, a deck value its field cannot
    hold (a count that is not whole, ...), a measured 0 (it has no
    relative error), a row without any measured value, or a file too large
    for memory. The file is read in pieces and kept as doubles: a table
    takes about what its numbers take, not its text. ``data``, when given,
    is the file's bytes already read (``measured_bytes``): the table is
    made of them and the file is not read again.
    """
    cells = _Cells(path)
    try:
        try:
            return _read_table(cells, path, data, careful=False)
        except _NotCsv:
            # Read again, each record with its lines, to name the first fault.
            return _read_table(cells, path, data, careful=True)
    except OSError as error:
        raise cells.fail(None, None, f"cannot be read: {error.strerror or error}") from None
    except MemoryError:
        raise cells.fail(None, None, "is too large to read into memory") from None


class _NotCsv(Exception):
    """A record that is not CSV, met by a reading that does not keep each record's lines."""


def _read_table(
    cells: _Cells, path: str | bytes | os.PathLike[Any], data: bytes | None, *, careful: bool
) -> pd.DataFrame:
    raw: BinaryIO = _open_measured(path) if data is None else io.BytesIO(data)
    with raw, io.TextIOWrapper(raw, encoding="utf-8-sig", errors="surrogateescape", newline="") as text:
        # Reading makes a great many small lists, none of them in a cycle;
        # the cyclic garbage collector, run again and again meanwhile, would
        # take several times as long as the reading.
        collecting = gc.isenabled()
        gc.disable()
        try:
            return _read_records(cells, text, careful)
        finally:
            if collecting:
                gc.enable()


def _read_records(cells: _Cells, text: TextIO, careful: bool) -> pd.DataFrame:
    """The table of the file's records, taken a chunk at a time. Unless
    ``careful``, a chunk is read whole at C speed, its records' lines worked
    out only when one is wrong; a record that is not CSV then raises
    _NotCsv, and a careful reading keeps each record's last line, so that
    the records before it are checked first."""
    reader = csv.reader(text, strict=True)
    try:
        header: list[str] = []
        while not header or _blank(header):
            header_start = reader.line_num + 1
            header = next(reader)
    except StopIteration:
        raise cells.fail(None, None, f"is empty: a measurements file starts with a header row ({SPEED}, ...)") from None
    except csv.Error as error:
        raise cells.fail(reader.line_num, None, f"is not a CSV record: {error}") from None
    table = _Columns(cells, _header(cells, header_start, [name.strip() for name in header]), reader.line_num)
    while True:
        if not careful:
            try:
                records = list(itertools.islice(reader, CHUNK_RECORDS))
            except csv.Error:
                raise _NotCsv from None
            if not records:
                break
            table.add(records, reader.line_num)
            continue
        records, ends = [], []
        try:
            for fields in itertools.islice(reader, CHUNK_RECORDS):
                records.append(fields)
                ends.append(reader.line_num)
        except csv.Error as error:
            # The records before it come first: one of them may be wrong too.
            table.add(records, reader.line_num, ends)
            raise cells.fail(reader.line_num, None, f"is not a CSV record: {error}") from None
        if not records:
            break
        table.add(records, reader.line_num, ends)
    if table.rows == 0:
        raise cells.fail(None, None, "holds no operating point: only a header row")
    return table.frame()


# -- what a table holds -------------------------------------------------------


def settings_names(measured: pd.DataFrame) -> tuple[str, ...]:
    """The deck values the measurements set, in Deck.names order."""
    return tuple(n for n in NAMES if n in measured.columns)


def measured_quantities(measured: pd.DataFrame) -> tuple[str, ...]:
    """The quantities measured at one point at least, in QUANTITY_NAMES order."""
    return tuple(n for n in QUANTITY_NAMES if n in measured.columns and measured[n].notna().any())


def brake_quantities(measured: pd.DataFrame) -> tuple[str, ...]:
    """The brake quantities measured at one point at least: they need a losses file."""
    return tuple(q for q in measured_quantities(measured) if q in BRAKE_QUANTITIES)


# A deck value as the deck file writes it: 6900000.0, 950.15, 1.85e-05, 48.
value_text = deck_value_text
