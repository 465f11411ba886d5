"""Reading a ``results`` report back into a Run.

The report's layout is fixed: the deck echo, one block per speed (three
blank records, the crank-angle header, the rows, a 26-record summary), the
engine report and the speed table, every record ending in CR LF. The
reader checks every record's shape and text, and reads the fixed-width
numbers column by column with numpy. Anything else raises ResultsError
naming the record and what was expected there.
"""

from __future__ import annotations

import mmap
import os
import stat
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import _core
from .deck import FIELDS, LABEL_LENGTH, AnyPath, Deck, FilePath, decode_label, display_text
from ..model.run import CYCLE_COLUMNS, SPEED_TABLE_COLUMNS, SUMMARY_COLUMNS, EngineReport, Overflow, Run, frames_from_arrays
from ..text import count_text


class ResultsError(ValueError):
    """A file that is not a complete results report.

    ``record`` is the 1-based record (line) where the reader stopped, None
    when the file itself could not be read; ``expected`` says what belongs
    there and ``found`` what stands there instead.
    """

    def __init__(self, path: AnyPath, record: int | None, expected: str, found: str = "") -> None:
        self.path = os.fsdecode(path)
        self.record = record
        self.expected = expected
        self.found = found
        where = f"{self.path}: record {record}" if record is not None else self.path
        if expected == UNREADABLE:
            # The system's reason alone: "found No such file or directory" reads badly.
            super().__init__(f"{where}: cannot be read: {found}")
            return
        message = f"{where}: expected {expected}"
        super().__init__(f"{message}, found {found}" if found else message)


# What a ResultsError expects of a file that could not be opened or read.
UNREADABLE = "a readable results file"


# The report's layout as the compiled core's record writers write it.
CRANK_HEADER = b" " + _core.crank_angle_header
SPEED_TABLE_HEADER = b" " + _core.speed_table_header

# (width, decimals) of the crank-angle row's fields and the speed table's.
CRANK_FIELDS: tuple[tuple[int, int], ...] = tuple((w, d) for _, _, w, d in _core.crank_angle_columns)
TABLE_FIELDS: tuple[tuple[int, int], ...] = tuple((w, d) for _, _, w, d in _core.speed_table_columns)
GAP = int(_core.column_gap)
VALUE_WIDTH, VALUE_DECIMALS = _core.labelled_value_field  # a labelled value's field
(REAL_WIDTH, REAL_DECIMALS), COUNT_WIDTH = _core.deck_real_field, _core.deck_count_width  # the echo's value fields

BLANK = b" "


def _row_length(fields: tuple[tuple[int, int], ...]) -> int:
    return 1 + sum(w for w, _ in fields) + GAP * (len(fields) - 1)


CRANK_ROW_LENGTH = _row_length(CRANK_FIELDS)  # 407
TABLE_ROW_LENGTH = _row_length(TABLE_FIELDS)  # 107

# The summary block and the engine report: None is a blank record, bytes a
# text record, (label, column, unit) a labelled value.
SUMMARY_BLOCK: tuple[object, ...] = _core.summary_block
ENGINE_BLOCK: tuple[object, ...] = _core.engine_block


@dataclass
class FieldColumn:
    """One fixed-width column read from many records."""

    values: np.ndarray  # float64; NaN where asterisks stood
    overflow: np.ndarray  # bool: the field was asterisks
    bad: np.ndarray  # bool: the field is not a number of its format


def number_characters(chars: np.ndarray) -> np.ndarray:
    """Where the bytes are those a fixed-point field is made of: blanks, digits, "-" and "."."""
    # "-", ".", "/" and the digits are the 13 bytes from 45 on; uint8
    # arithmetic wraps the bytes below 45 to large values.
    return (((chars - np.uint8(ord("-"))) < 13) & (chars != ord("/"))) | (chars == ord(" "))


def _is_digit(chars: np.ndarray) -> np.ndarray:
    return (chars - np.uint8(ord("0"))) < 10


def parse_fixed_fields(chars: np.ndarray, decimals: int, plain: np.ndarray | None = None) -> FieldColumn:
    """Reads an (n, w) array of field bytes written as Fw.d.

    A field is blanks, an optional minus, at least one digit, the point and
    exactly ``decimals`` digits; or "NaN", "+Inf", "-Inf" right-justified;
    or w asterisks. ``plain`` may tell, per field, whether it is made of
    number characters alone, when that was found for wider records at once.

    Made only of blanks, digits, "-" and ".", with the point in its place
    and a digit on each side of it, a field is a number exactly when the
    float parser takes it: any other arrangement (a blank or sign inside the
    number, a second point or sign) is one it refuses.
    """
    n, w = chars.shape
    point = w - decimals - 1
    if plain is None:
        plain = number_characters(chars).all(axis=1)
    ok = plain & (chars[:, point] == ord(".")) & _is_digit(chars[:, point - 1])
    ok &= _is_digit(chars[:, w - 1])

    text = np.ascontiguousarray(chars).view(f"S{w}").reshape(n)
    stars = np.zeros(n, dtype=bool)
    bad = ~ok
    if bad.any():
        odd = np.flatnonzero(bad)
        stars[odd] = (chars[odd] == ord("*")).all(axis=1)
        special = np.isin(text[odd], [t.rjust(w) for t in (b"NaN", b"+Inf", b"-Inf")])
        bad[odd] = ~(stars[odd] | special)
        text = text.copy()
        text[stars | bad] = b"nan"
    try:
        values = text.astype(np.float64)
    except ValueError:
        # Rare: find the fields the parser refuses, one by one.
        values = np.full(n, np.nan)
        for i, field in enumerate(text):
            try:
                values[i] = float(field)
            except ValueError:
                bad[i] = True
    return FieldColumn(values, stars, bad)


def _show(record: bytes) -> str:
    text = record.decode("latin-1")
    return repr(text if len(text) <= 60 else text[:57] + "...")


class _ReportParser:
    def __init__(self, path: Path, data: bytes | mmap.mmap) -> None:
        self.path = path
        self.data = data
        self.buffer = np.frombuffer(data, dtype=np.uint8)
        self.starts, self.ends = self._split()
        self.count = len(self.starts)
        self.lengths = self.ends - self.starts

    # -- records ------------------------------------------------------------

    def _split(self) -> tuple[np.ndarray, np.ndarray]:
        """Start and end (before CR LF) of every record."""
        if not self.data:
            raise ResultsError(self.path, 1, "the first deck label", "an empty file")
        line_ends = np.flatnonzero(self.buffer == ord("\n"))
        bare = line_ends[(line_ends == 0) | (self.buffer[line_ends - 1] != ord("\r"))]
        if bare.size:
            record = int(np.searchsorted(line_ends, bare[0])) + 1
            raise ResultsError(self.path, record, "a record ending in CR LF", "a line ending in LF alone")
        if line_ends.size == 0 or line_ends[-1] != len(self.data) - 1:
            raise ResultsError(
                self.path, line_ends.size + 1, "a record ending in CR LF", "the end of the file: the report is cut off"
            )
        starts = np.concatenate(([0], line_ends[:-1] + 1))
        return starts, line_ends - 1

    def records_of(self, index: int) -> bytes:
        return self.data[self.starts[index] : self.ends[index]]

    def fail(self, index: int, expected: str, found: str | None = None) -> ResultsError:
        if found is None:
            if index >= self.count:
                found = "the end of the file"
            else:
                record = self.records_of(index)
                found = "a blank record" if record == BLANK else f"{_show(record)} ({count_text(len(record), 'character')})"
        return ResultsError(self.path, index + 1, expected, found)

    def record(self, index: int, expected: str) -> bytes:
        if index >= self.count:
            raise self.fail(index, expected)
        return self.records_of(index)

    def expect_block(self, start: int, block: tuple[object, ...], name: str) -> list[int]:
        """Checks a block of fixed records; returns the indexes of its labelled values."""
        value_records = []
        for offset, entry in enumerate(block):
            index = start + offset
            if entry is None:
                if self.record(index, f"a blank record of the {name}") != BLANK:
                    raise self.fail(index, f"a blank record of the {name}")
            elif isinstance(entry, bytes):
                if self.record(index, f"the text {_show(entry)} of the {name}") != entry:
                    raise self.fail(index, f"the text {_show(entry)} of the {name}")
            else:
                label, column, _ = entry
                expected = f"{column} of the {name}, labelled {_show(label.strip())}"
                record = self.record(index, expected)
                if len(record) != 1 + len(label) + VALUE_WIDTH or not record.startswith(BLANK + label):
                    raise self.fail(index, expected)
                value_records.append(index)
        return value_records

    def numbers(self, indexes: list[int], width: int, decimals: int, what: str, at_end: bool = False) -> FieldColumn:
        """The Fw.d fields that start records, or end them (``at_end``)."""
        part = slice(-width, None) if at_end else slice(0, width)
        chars = np.frombuffer(b"".join(self.records_of(i)[part] for i in indexes), dtype=np.uint8)
        chars = chars.reshape(len(indexes), width)
        column = parse_fixed_fields(chars, decimals)
        if column.bad.any():
            i = int(column.bad.argmax())
            field = chars[i].tobytes().decode("latin-1")
            raise ResultsError(self.path, indexes[i] + 1, f"{what} in F{width}.{decimals}", repr(field))
        return column

    # -- blocks -------------------------------------------------------------

    def parse_echo(self) -> tuple[Deck, list[Overflow]]:
        labels = []
        real_indexes = []
        counts = {}
        for k, f in enumerate(FIELDS):
            label = self.record(2 * k, f"deck label {k + 1} (100 characters)")
            if len(label) != LABEL_LENGTH:
                raise self.fail(2 * k, f"deck label {k + 1} (100 characters)")
            labels.append(decode_label(label))
            width = COUNT_WIDTH if f.is_count else REAL_WIDTH
            expected = f"the deck value {f.name} ({width} characters)"
            value = self.record(2 * k + 1, expected)
            if len(value) != width:
                raise self.fail(2 * k + 1, expected)
            if f.is_count:
                text = value.decode("latin-1").strip(" ")
                body = text[1:] if text.startswith("-") else text
                if not body.isdigit() or not body.isascii():
                    raise self.fail(2 * k + 1, f"the count {f.name} in I{COUNT_WIDTH}")
                counts[f.name] = int(text)
            else:
                real_indexes.append(2 * k + 1)
        reals = self.numbers(real_indexes, REAL_WIDTH, REAL_DECIMALS, "a deck value")
        real_names = [f.name for f in FIELDS if not f.is_count]
        values = dict(zip(real_names, (float(v) for v in reals.values)))
        values.update(counts)
        overflowed = [
            Overflow(int(i) + 1, n, part="deck") for i, n, o in zip(real_indexes, real_names, reals.overflow) if o
        ]
        # A report named "results" is named after its folder, as a run folder is after its deck.
        folder = self.path.absolute().parent.name
        name = folder if self.path.name == "results" and folder else self.path.stem
        deck = Deck(**values, labels=tuple(labels), name=display_text(name or "results"))
        return deck, overflowed

    def parse(self) -> Run:
        deck, overflowed = self.parse_echo()
        not_rows = np.flatnonzero(self.lengths != CRANK_ROW_LENGTH)

        blocks: list[tuple[int, int]] = []  # (first row index, row count)
        summary_values: list[int] = []
        p = 2 * len(FIELDS)
        while True:
            opening = "a blank record opening a speed block" + (", or the engine report" if blocks else "")
            for i in range(2):
                if self.record(p + i, opening) != BLANK:
                    raise self.fail(p + i, opening)
            third = self.record(p + 2, opening)
            if blocks and third.startswith(BLANK + ENGINE_BLOCK[2][0]):  # type: ignore[index]
                break
            if third != BLANK:
                raise self.fail(p + 2, opening)
            if self.record(p + 3, "the crank-angle header") != CRANK_HEADER:
                raise self.fail(p + 3, "the crank-angle header")
            first_row = p + 4
            k = int(np.searchsorted(not_rows, first_row))
            end = int(not_rows[k]) if k < not_rows.size else self.count
            if end == first_row:
                raise self.fail(first_row, f"a crank-angle row of {CRANK_ROW_LENGTH} characters")
            blocks.append((first_row, end - first_row))
            summary_values += self.expect_block(end, SUMMARY_BLOCK, f"summary of speed block {len(blocks)}")
            p = end + len(SUMMARY_BLOCK)

        engine_values = self.expect_block(p, ENGINE_BLOCK, "engine report")
        t = p + len(ENGINE_BLOCK)
        for i in range(2):
            if self.record(t + i, "a blank record before the speed table") != BLANK:
                raise self.fail(t + i, "a blank record before the speed table")
        if self.record(t + 2, "the speed table header") != SPEED_TABLE_HEADER:
            raise self.fail(t + 2, "the speed table header")
        speeds = len(blocks)
        table_rows = list(range(t + 3, t + 3 + speeds))
        for n, i in enumerate(table_rows):
            expected = f"speed table row {n + 1} of {speeds} ({TABLE_ROW_LENGTH} characters)"
            if i >= self.count or self.lengths[i] != TABLE_ROW_LENGTH:
                raise self.fail(i, expected)
        if self.count > t + 3 + speeds:
            raise self.fail(t + 3 + speeds, f"the end of the report after {count_text(speeds, 'speed table row')}")

        rows, row_overflow = self.table_columns(blocks, CRANK_FIELDS, CYCLE_COLUMNS, "crank-angle row")
        table, table_overflow = self.table_columns(
            [(t + 3, speeds)], TABLE_FIELDS, SPEED_TABLE_COLUMNS, "speed table row"
        )
        labelled_indexes = summary_values + engine_values
        labelled = self.numbers(labelled_indexes, VALUE_WIDTH, VALUE_DECIMALS, "a labelled value", at_end=True)
        summaries = labelled.values[: len(summary_values)].reshape(speeds, len(SUMMARY_COLUMNS))
        engine = labelled.values[len(summary_values) :]

        row_counts = np.array([c for _, c in blocks])
        block_speeds = summaries[:, 0]
        expected_speeds = np.arange(1, speeds + 1, dtype=np.float64)
        for n, (name, found) in enumerate((("speed block", block_speeds), ("speed table row", table[:, 0]))):
            mismatch = np.flatnonzero(found != expected_speeds)
            if mismatch.size:
                k = int(mismatch[0])
                index = summary_values[k * len(SUMMARY_COLUMNS)] if n == 0 else table_rows[k]
                raise ResultsError(self.path, index + 1, f"{name} {k + 1} for {k + 1} Hz", f"{found[k]:g} Hz")

        # Which quantity, and which speed, each overflowed field belongs to.
        row_speed = np.repeat(expected_speeds, row_counts)
        overflowed += [Overflow(record + 1, c, float(row_speed[i]), "crank-angle row") for i, record, c in row_overflow]
        overflowed += [
            Overflow(record + 1, c, float(expected_speeds[i]), "speed table") for i, record, c in table_overflow
        ]
        labelled_columns = list(SUMMARY_COLUMNS) * speeds + list(EngineReport.names())
        for n in np.flatnonzero(labelled.overflow):
            in_summary = n < len(summary_values)
            speed = float(n // len(SUMMARY_COLUMNS) + 1) if in_summary else None
            part = "summary" if in_summary else "engine report"
            overflowed.append(Overflow(labelled_indexes[n] + 1, labelled_columns[n], speed, part))
        overflowed.sort(key=lambda o: o.record)

        speed_table, summary, cycles, report = frames_from_arrays(rows, row_counts, summaries, engine, table)
        return Run(
            deck=deck,
            speed_table=speed_table,
            summaries=summary,
            cycles=cycles,
            engine=report,
            overflowed=overflowed,
            source=self.path,
        )

    def table_columns(
        self, runs: list[tuple[int, int]], fields, names, what: str
    ) -> tuple[np.ndarray, list[tuple[int, int, str]]]:
        """Reads the fixed-width columns of runs of table rows (first record, count);
        checks the blank gaps between the columns. Overflowed fields come as
        (row, record index, column name)."""
        length = _row_length(fields)
        # A run of equally long records is one stretch of the file: a view.
        stretch = np.concatenate(
            [self.buffer[self.starts[q] : self.starts[q] + c * (length + 2)].reshape(c, length + 2) for q, c in runs]
        )
        chars = stretch[:, :length]
        indexes = np.concatenate([np.arange(q, q + c) for q, c in runs])
        allowed = number_characters(stretch)[:, :length]
        plain_rows = allowed.all(axis=1)
        gaps = [0]  # column 1, and five columns between neighbouring fields
        start = 1
        values = np.empty((len(indexes), len(fields)))
        overflow: list[tuple[int, int, str]] = []
        for k, ((width, decimals), name) in enumerate(zip(fields, names)):
            if k > 0:
                gaps += range(start, start + GAP)
                start += GAP
            part = slice(start, start + width)
            plain = plain_rows if plain_rows.all() else allowed[:, part].all(axis=1)
            column = parse_fixed_fields(chars[:, part], decimals, plain)
            if column.bad.any():
                i = int(column.bad.argmax())
                field = chars[i, part].tobytes().decode("latin-1")
                raise ResultsError(
                    self.path, int(indexes[i]) + 1, f"{name} of a {what} in F{width}.{decimals}", repr(field)
                )
            values[:, k] = column.values
            overflow += [(int(i), int(indexes[i]), name) for i in np.flatnonzero(column.overflow)]
            start += width
        wrong = (chars[:, gaps] != ord(" ")).any(axis=1)
        if wrong.any():
            i = int(wrong.argmax())
            raise self.fail(int(indexes[i]), f"a {what} with blanks between its fields")
        overflow.sort()
        return values, overflow


def _file_kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe), not a regular file"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device, not a regular file"
    return "something that is not a regular file"


def _echo_record_lengths() -> list[int]:
    lengths = []
    for f in FIELDS:
        lengths += [LABEL_LENGTH, COUNT_WIDTH if f.is_count else REAL_WIDTH]
    return lengths


# The deck echo that opens every report: 48 records of these lengths.
ECHO_RECORD_LENGTHS: tuple[int, ...] = tuple(_echo_record_lengths())


def looks_like_report(path: AnyPath) -> bool:
    """Whether a file is a results report, whole or damaged, rather than a deck.

    The rule: the file goes on beyond its 48th record, and those 48 records
    are a report's deck echo, each label 100 characters and each value 21
    (a count 18), with CR LF or LF line ends. Such a file is read as a report
    (a damaged one raising ResultsError), never run as a deck: the deck
    reader would read its rounded echo and ignore the rest. A missing file,
    a folder or anything else that is not a regular file is no report.
    """
    echo = len(ECHO_RECORD_LENGTHS)
    try:
        p = FilePath.of(path).raw
        if not stat.S_ISREG(os.stat(p).st_mode):
            return False
        with open(p, "rb") as file:
            head = file.read(sum(ECHO_RECORD_LENGTHS) + 2 * echo + 1)
    except (OSError, ValueError):
        return False
    lines = head.split(b"\n")
    if len(lines) <= echo or (len(lines) == echo + 1 and lines[echo] == b""):
        return False  # no more than 48 records: a deck's length
    for line, length in zip(lines, ECHO_RECORD_LENGTHS):
        if len(line.removesuffix(b"\r")) != length:
            return False
    return True


def read_results(path: AnyPath) -> Run:
    """Reads a results report the program wrote into a Run of the values as printed.

    ``path`` may be text or bytes (a file name need not be UTF-8). A field
    of asterisks (too wide for its columns) reads as NaN and is listed in
    ``run.overflowed``; +Inf, -Inf and NaN read as those floats. A file that
    is not such a report, or is cut off or damaged, raises ResultsError with
    the record number and what was expected there.
    """
    p = Path(FilePath.of(path).shown)
    try:
        mode = os.stat(p).st_mode
    except (OSError, ValueError) as error:
        found = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise ResultsError(p, None, UNREADABLE, found) from None
    if not stat.S_ISREG(mode):
        raise ResultsError(p, None, "a results file", _file_kind(mode))
    try:
        with open(p, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            data = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
    except (OSError, ValueError) as error:
        found = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise ResultsError(p, None, UNREADABLE, found) from None
    try:
        return _ReportParser(p, data).parse()
    except ResultsError:
        raise
    except MemoryError:
        raise
    except Exception as error:  # a shape the checks above did not foresee
        raise ResultsError(p, None, "a results report", f"content that cannot be read ({error})") from None
