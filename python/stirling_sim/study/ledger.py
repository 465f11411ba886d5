"""A study's folder: what it records of each variant, written so that nothing is lost.

``variants.csv`` gets one row per finished variant and ``speed_tables.csv``
that variant's speed table, each appended in one write as the variant
arrives; a study interrupted at any moment leaves whole rows only.
``study.json`` records the hashes of the study file and its base deck, so
that ``--resume`` goes on only with the study that wrote the folder.
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Mapping

from ..files.deck import COUNT_NAMES
from ..files.folders import FolderError, lock_folder
from ..model.run import SPEED_TABLE_COLUMNS
from ..text import count_text, number_text
from ..files.whole_files import current_umask
from .file import Study
from .objective import Objective
from .values import Value, spelled, variant_id
from .variant import FAILED, METRICS, NOT_SETTLED, OK, Outcome

VARIANTS_CSV = "variants.csv"
SPEED_TABLES_CSV = "speed_tables.csv"
STUDY_JSON = "study.json"
SPEED_TABLE_HEADER: tuple[str, ...] = ("variant", *SPEED_TABLE_COLUMNS)
NOTICE_SEPARATOR = " | "
STATUSES = (OK, NOT_SETTLED, FAILED)


def variant_header(names: Iterable[str]) -> tuple[str, ...]:
    return ("variant", *names, "objective", *METRICS, "notices", "status", "message")


def csv_line(fields: Iterable[str]) -> str:
    """One line of a study's CSV files, with its line end."""
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(list(fields))
    return out.getvalue()


@dataclass(frozen=True)
class TableLine:
    """A row of a per-variant table as read back: its line number, its text
    (with the line end) and its fields."""

    number: int
    line: str
    fields: list[str]


@dataclass
class Record:
    """One variant as variants.csv holds it."""

    variant: str
    values: dict[str, Value]
    objective: float
    status: str
    line: str  # its variants.csv row, with the line end
    table: str  # its speed_tables.csv rows, with line ends
    speeds: int = 0  # rows of its speed table (none for a failed variant)
    message: str = ""


def field_text(name: str, value: float) -> str:
    """One number of a study's CSV rows: a count of speeds whole, the rest
    as the report writes them."""
    return str(int(value)) if name == "speeds" else number_text(value)


def record_of(
    names: tuple[str, ...],
    outcome: Outcome,
    metrics: tuple[str, ...] = METRICS,
    columns: tuple[str, ...] = SPEED_TABLE_COLUMNS,
    text: Callable[[str, float], str] = field_text,
) -> Record:
    """The record of a finished variant: its variants.csv row (its values,
    objective, ``metrics``, notices, status and message) and its table's
    rows (``columns``), each number spelled by ``text(column, value)``. A
    metric the outcome lacks (the sweep's numbers of a variant that
    simulated one speed) is an empty field, as are all of a failed one's."""
    values = [spelled(outcome.values[n]) for n in names]
    if outcome.status == FAILED:
        numbers = [""] * (1 + len(metrics))
    else:
        numbers = [number_text(outcome.objective)]
        numbers += [text(m, outcome.metrics[m]) if m in outcome.metrics else "" for m in metrics]
    line = csv_line(
        [outcome.variant, *values, *numbers, NOTICE_SEPARATOR.join(outcome.notices), outcome.status, outcome.message]
    )
    table = "".join(
        csv_line([outcome.variant, *(text(c, v) for c, v in zip(columns, row))]) for row in outcome.speed_table
    )
    return Record(
        outcome.variant,
        dict(outcome.values),
        outcome.objective,
        outcome.status,
        line,
        table,
        speeds=len(outcome.speed_table),
        message=outcome.message,
    )


def _parse_value(name: str, text: str) -> Value:
    return int(text) if name in COUNT_NAMES else float(text)


class StudyFolderTaken(FolderError):
    """The study's folder holds a study already, and the study is not resumed."""

    def __init__(self, folder: Path, file: str) -> None:
        self.folder = folder
        self.file = file
        super().__init__(f"{folder} holds a study already ({file}); go on with it with --resume, or choose another --out")


def damaged(path: Path, line: int, what: str) -> FolderError:
    """A line of a study's file that no study wrote: the resume stops there."""
    return FolderError(f"{path}: line {line}: {what}; mend or delete the line, then go on with --resume")


def _whole_lines(path: Path) -> list[str]:
    """The file's complete lines (with line ends); a torn last line, left by
    a machine that stopped in the middle of a write, is cut off the file.
    A line that is not UTF-8 raises FolderError naming it."""
    if not path.exists():
        return []
    data = path.read_bytes()
    end = data.rfind(b"\n") + 1
    if end < len(data):
        with open(path, "r+b") as file:
            file.truncate(end)
    lines = []
    for number, raw in enumerate(data[:end].split(b"\n")[:-1], start=1):
        try:
            lines.append(raw.decode("utf-8") + "\n")
        except UnicodeDecodeError as error:
            byte = raw[error.start]
            raise damaged(path, number, f"byte 0x{byte:02x} at column {error.start + 1} is not UTF-8 text") from None
    return lines


def _fields(path: Path, number: int, line: str, count: int) -> list[str]:
    try:
        fields = next(csv.reader([line]))
    except (csv.Error, StopIteration):
        fields = []
    if len(fields) != count:
        raise damaged(path, number, f"{count_text(len(fields), 'field')} where the study writes {count}")
    return fields


def _number(path: Path, number: int, column: str, text: str, whole: bool = False) -> float:
    try:
        return int(text) if whole else float(text)
    except ValueError:
        kind = "a whole number" if whole else "a number"
        raise damaged(path, number, f"{column} is {text!r}, not {kind}") from None


def _replace(path: Path, text: str) -> None:
    """Writes a whole file through a temporary one, so that it is either the
    old file or the new one. The temporary file is made new under a name no
    file in the folder has (O_EXCL), so it can never be one of the study's
    inputs, whatever they are called. OSError names ``path``."""
    try:
        fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".partial")
    except OSError as error:
        raise OSError(error.errno, error.strerror, os.fsdecode(path)) from None
    try:
        with open(fd, "w", encoding="utf-8", newline="") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, 0o644 & ~current_umask())
        os.replace(temporary, path)
    except BaseException as error:
        Path(temporary).unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise OSError(error.errno, error.strerror, os.fsdecode(path)) from None
        raise


def _sync_folder(folder: Path) -> None:
    # The files' names, too, are on the disk once their first rows are.
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _append(fd: int, text: str, path: Path) -> None:
    """Appends the text to the file open at ``fd`` in one write, on the
    disk when it returns. A write that fails (a full disk) cuts off what
    it wrote, where the system lets it, and raises OSError naming ``path``."""
    data = text.encode("utf-8")
    try:
        size = os.fstat(fd).st_size
    except OSError as error:
        raise OSError(error.errno, error.strerror, os.fsdecode(path)) from None
    try:
        while data:
            written = os.write(fd, data)
            data = data[written:]
        os.fsync(fd)
    except OSError as error:
        # A torn row would be dropped on resuming anyway; cut it off now.
        try:
            os.ftruncate(fd, size)
        except OSError:
            pass
        raise OSError(error.errno, error.strerror, os.fsdecode(path)) from None


class Ledger:
    """The study folder's record of finished variants, by variant id.

    Made, it has checked the folder (a study there is refused unless
    resuming, and then must be this study's) and written nothing;
    ``open`` reads what a resumed folder holds and readies the files.
    """

    # What the ledger keeps of each variant: its file of per-variant rows,
    # their header, the header of variants.csv and a variant's record. A
    # calibration keeps other things (study.calibrate.ledger).
    tables_name: str = SPEED_TABLES_CSV
    table_header: tuple[str, ...] = SPEED_TABLE_HEADER

    # The numbers of a variants.csv row after its values.
    number_columns: tuple[str, ...] = ("objective", *METRICS)

    def make_header(self) -> tuple[str, ...]:
        return variant_header(self.names)

    # The numbers of a variant after its objective, and how a number of its
    # row or its table is spelled.
    metrics: tuple[str, ...] = METRICS

    def field_text(self, name: str, value: float) -> str:
        return field_text(name, value)

    def make_record(self, outcome: Outcome) -> Record:
        return record_of(self.names, outcome, self.metrics, self.table_header[1:], self.field_text)

    def table_rows(self, numbers: Mapping[str, float], status: str) -> int:
        """How many per-variant table rows a recorded variant has: its
        speeds (a sweep), the objective's one speed, none when it failed.
        ValueError when its row does not say."""
        if status == FAILED:
            return 0
        if self.study.objective.speeds is not None:
            return len(self.study.objective.speeds)
        if math.isnan(numbers["speeds"]):
            raise ValueError("speeds is empty, but the row is not a failed variant's")
        return int(numbers["speeds"])

    def check_table_fields(self, path: Path, number: int, fields: list[str]) -> None:
        """A per-variant table row read back on resuming: FolderError
        (``damaged``) when it is not one a study writes."""
        for column, text in zip(self.table_header[1:], fields[1:]):
            _number(path, number, column, text)

    def check_recorded(self, record: Record, number: int, row: dict[str, str], table: list[TableLine]) -> None:
        """A whole recorded variant read back on resuming -- its variants.csv
        row (line ``number``, fields by column) and its table rows --
        checked against what this study would have written for it;
        FolderError (``damaged``) when they disagree. A sweep's rows are
        checked field by field on reading; nothing more here."""

    def __init__(self, study: Study, folder: Path, resume: bool) -> None:
        self.study = study
        self.folder = folder
        self.names = study.names
        self.header = self.make_header()
        self.records: dict[str, Record] = {}
        self.incomplete: list[str] = []  # recorded variants dropped on resuming, to run again
        self.opened = False  # whether open() began writing the folder
        self._lock()
        try:
            self.resuming = self._check(resume)
        except BaseException:
            self.close()
            raise

    @property
    def variants_path(self) -> Path:
        return self.folder / VARIANTS_CSV

    @property
    def tables_path(self) -> Path:
        return self.folder / self.tables_name

    @property
    def stamp_path(self) -> Path:
        return self.folder / STUDY_JSON

    def _stamp(self) -> dict[str, object]:
        return {
            "study": self.study.path.name,
            "study_sha256": self.study.sha256,
            "base": self.study.base_path.name,
            "base_sha256": self.study.base_sha256,
            "objective": self.study.objective.name,
            "mode": self.study.mode_name,
            "varied": list(self.names),
        }

    def _lock(self) -> None:
        # One study at a time in a folder: two would append the same variants.
        # (The stirling study command holds the folder already: this is the same hold.)
        self._hold = lock_folder(self.folder, "a study in Python", study=True)

    def _check(self, resume: bool) -> bool:
        written = [p for p in (self.stamp_path, self.variants_path) if p.exists()]
        if written and not resume:
            raise StudyFolderTaken(self.folder, written[0].name)
        if written:
            self._check_stamp(self.stamp_path)
        return bool(written)

    def load(self) -> None:
        """Reads what a resumed folder records (FolderError for a damaged
        line); variants whose speed table is incomplete are dropped, to run
        again, and listed in ``incomplete``."""
        if self.resuming:
            self._read_records()

    def open(self) -> None:
        """Readies the files for appending; a new study's stamp is written first."""
        if not self.resuming:
            _replace(self.stamp_path, json.dumps(self._stamp(), indent=2) + "\n")
        self.opened = True
        self._variants_fd = os.open(self.variants_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self._tables_fd = os.open(self.tables_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        if os.fstat(self._variants_fd).st_size == 0:
            _append(self._variants_fd, csv_line(self.header), self.variants_path)
        if os.fstat(self._tables_fd).st_size == 0:
            _append(self._tables_fd, csv_line(self.table_header), self.tables_path)
        _sync_folder(self.folder)

    def _check_stamp(self, stamp_path: Path) -> None:
        try:
            stamp = json.loads(stamp_path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            raise FolderError(f"{self.folder} has no readable {STUDY_JSON}; it was not written by a study") from None
        if stamp.get("study_sha256") != self.study.sha256:
            raise FolderError(
                f"{self.folder} was written for a different study ({stamp.get('study', '?')} with other content "
                f"than {self.study.path}); choose another --out"
            )
        if stamp.get("base_sha256") != self.study.base_sha256:
            raise FolderError(
                f"{self.folder} was written with another base deck than {self.study.base_path}; "
                "the deck changed since, so its rows are not this study's"
            )

    def _read_records(self) -> None:
        path = self.variants_path
        lines = _whole_lines(path)
        if lines and tuple(_fields(path, 1, lines[0], len(self.header))) != self.header:
            raise FolderError(f"{path}: line 1: the header has other columns than this study writes")
        columns = {name: i for i, name in enumerate(self.header)}
        row_lines: dict[str, tuple[int, list[str]]] = {}  # each kept variant's line number and fields
        for number, line in enumerate(lines[1:], start=2):
            fields = _fields(path, number, line, len(self.header))
            variant, status = fields[0], fields[columns["status"]]
            if status not in STATUSES:
                raise damaged(path, number, f"status {status!r} is none of {', '.join(STATUSES)}")
            values = {}
            for name in self.names:
                text = fields[columns[name]]
                try:
                    values[name] = _parse_value(name, text)
                except ValueError:
                    kind = "a whole number" if name in COUNT_NAMES else "a number"
                    raise damaged(path, number, f"{name} is {text!r}, not {kind}") from None
            if variant_id(values) != variant:
                raise damaged(path, number, f"{variant!r} is not the id of the values on the line")
            numbers = {}
            for column in self.number_columns:
                text = fields[columns[column]]
                # Empty: a failed variant's numbers, or the sweep's numbers
                # of a variant that simulated one speed.
                numbers[column] = math.nan if text == "" else _number(path, number, column, text)
            try:
                rows = self.table_rows(numbers, status)
            except ValueError as error:
                raise damaged(path, number, str(error)) from None
            if variant in self.records:
                continue
            row_lines[variant] = (number, fields)
            self.records[variant] = Record(
                variant,
                values,
                numbers["objective"],
                status,
                line,
                "",
                speeds=rows,
                message=fields[columns["message"]],
            )

        path = self.tables_path
        table_lines = _whole_lines(path)
        header = self.table_header
        if table_lines and tuple(_fields(path, 1, table_lines[0], len(header))) != header:
            raise FolderError(f"{path}: line 1: the header has other columns than this study writes")
        tables: dict[str, list[TableLine]] = {}
        for number, line in enumerate(table_lines[1:], start=2):
            fields = _fields(path, number, line, len(header))
            self.check_table_fields(path, number, fields)
            tables.setdefault(fields[0], []).append(TableLine(number, line, fields))
        # A variant is recorded whole: its row and as many table rows as it
        # has (table_rows). Others (a table cut short, a row whose table
        # never made it) run again; tables without a row are dropped.
        for variant, record in list(self.records.items()):
            rows = tables.get(variant, [])
            if len(rows) != record.speeds:
                del self.records[variant]
                self.incomplete.append(variant)
            else:
                number, fields = row_lines[variant]
                self.check_recorded(record, number, dict(zip(self.header, fields)), rows)
                record.table = "".join(row.line for row in rows)
        kept = [csv_line(self.header), *(r.line for r in self.records.values())]
        if lines and kept != lines:
            _replace(self.variants_path, "".join(kept))
        kept = [csv_line(header), *(r.table for r in self.records.values() if r.table)]
        if table_lines and "".join(kept) != "".join(table_lines):
            _replace(self.tables_path, "".join(kept))

    def add(self, outcome: Outcome) -> Record:
        """Records a finished variant: its speed table, then its row, each in one write."""
        record = self.make_record(outcome)
        if record.table:
            _append(self._tables_fd, record.table, self.tables_path)
        _append(self._variants_fd, record.line, self.variants_path)
        self.records[record.variant] = record
        return record

    def _close_files(self) -> None:
        for name in ("_variants_fd", "_tables_fd"):
            fd = self.__dict__.pop(name, None)
            if fd is not None:
                os.close(fd)

    def close(self) -> None:
        """Closes the files and lets another study use the folder."""
        self._close_files()
        hold = self.__dict__.pop("_hold", None)
        if hold is not None:
            hold.release()

    def finish(self, order: Iterable[str]) -> None:
        """Rewrites both files with the variants in study order (then any
        others in the order they came), so a study's files are the same
        whatever the number of workers and the order results arrived in."""
        self._close_files()
        ordered: dict[str, Record] = {}
        for variant in order:
            if variant in self.records and variant not in ordered:
                ordered[variant] = self.records[variant]
        for variant, record in self.records.items():
            ordered.setdefault(variant, record)
        self.records = ordered
        _replace(self.variants_path, csv_line(self.header) + "".join(r.line for r in ordered.values()))
        _replace(self.tables_path, csv_line(self.table_header) + "".join(r.table for r in ordered.values()))

    def of_study(self, variants: Iterable[str] | None) -> list[Record]:
        """The records of these variants (default: all), each once: a row a
        resumed folder holds of a variant the study never asks for counts
        for nothing."""
        if variants is None:
            return list(self.records.values())
        return [self.records[v] for v in dict.fromkeys(variants) if v in self.records]

    def best(self, variants: Iterable[str] | None = None) -> Record | None:
        """The settled variant of the largest objective (the first of equals)."""
        best: Record | None = None
        for record in self.of_study(variants):
            if record.status != "ok" or not math.isfinite(record.objective):
                continue
            if best is None or record.objective > best.objective:
                best = record
        return best

    def why_no_best(self, objective: Objective, variants: Iterable[str] | None = None) -> str:
        """Why no variant is the best, from what the records say: how many
        did not settle, failed, or settled without a number for the
        objective, and for those last, what their rows say (an efficiency
        at a speed where the power is not positive, ...)."""
        records = self.of_study(variants)
        counts = self.counts(r.variant for r in records)
        without = [r for r in records if r.status == OK and not math.isfinite(r.objective)]
        parts = [
            f"{n} {what}"
            for n, what in (
                (counts[NOT_SETTLED], "not settled"),
                (counts[FAILED], "failed"),
                (len(without), "settled without one"),
            )
            if n
        ]
        said = [r.message for r in without if r.message]
        if said:
            parts[-1] += f", for example: {said[0]}"
        detail = f" ({', '.join(parts)})" if parts else ""
        return f"no variant settled with a number for the {objective.describe()}{detail}"

    def counts(self, variants: Iterable[str] | None = None) -> Mapping[str, int]:
        out = {"ok": 0, "not-settled": 0, "failed": 0}
        for record in self.of_study(variants):
            out[record.status] = out.get(record.status, 0) + 1
        return out
