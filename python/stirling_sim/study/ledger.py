"""A study's folder: what it records of each variant, written so that nothing is lost.

``variants.csv`` gets one row per finished variant and ``speed_tables.csv``
that variant's speed table, each appended in one write as the variant
arrives; a study interrupted at any moment leaves whole rows only.
``study.json`` records the hashes of the study file and its base deck, so
that ``--resume`` goes on only with the study that wrote the folder.
"""

from __future__ import annotations

import csv
import fcntl
import io
import json
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping

from ..deck import COUNT_NAMES
from ..folders import FolderError
from ..run import SPEED_TABLE_COLUMNS
from .file import Study
from .values import Value, spelled
from .variant import FAILED, METRICS, Outcome

VARIANTS_CSV = "variants.csv"
SPEED_TABLES_CSV = "speed_tables.csv"
STUDY_JSON = "study.json"
LOCK = ".study.lock"
SPEED_TABLE_HEADER: tuple[str, ...] = ("variant", *SPEED_TABLE_COLUMNS)
NOTICE_SEPARATOR = " | "


def variant_header(names: Iterable[str]) -> tuple[str, ...]:
    return ("variant", *names, "objective", *METRICS, "notices", "status", "message")


def number_text(value: float) -> str:
    """A number at full round-trip precision: the shortest digits that read
    back to the same double; NaN as NaN, infinities as inf and -inf."""
    if math.isnan(value):
        return "NaN"
    return repr(float(value))


def _csv_line(fields: Iterable[str]) -> str:
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(list(fields))
    return out.getvalue()


@dataclass
class Record:
    """One variant as variants.csv holds it."""

    variant: str
    values: dict[str, Value]
    objective: float
    status: str
    line: str  # its variants.csv row, with the line end
    table: str  # its speed_tables.csv rows, with line ends


def record_of(names: tuple[str, ...], outcome: Outcome) -> Record:
    values = [spelled(outcome.values[n]) for n in names]
    if outcome.status == FAILED:
        numbers = [""] * (1 + len(METRICS))
    else:
        numbers = [number_text(outcome.objective)]
        numbers += [_metric_text(m, outcome.metrics) for m in METRICS]
    line = _csv_line(
        [outcome.variant, *values, *numbers, NOTICE_SEPARATOR.join(outcome.notices), outcome.status, outcome.message]
    )
    table = "".join(_csv_line([outcome.variant, *(number_text(v) for v in row)]) for row in outcome.speed_table)
    return Record(outcome.variant, dict(outcome.values), outcome.objective, outcome.status, line, table)


def _metric_text(name: str, metrics: Mapping[str, float]) -> str:
    # A variant that simulated one speed has none of the sweep's numbers: empty fields.
    if name not in metrics:
        return ""
    return str(int(metrics[name])) if name == "speeds" else number_text(metrics[name])


def _parse_value(name: str, text: str) -> Value:
    return int(text) if name in COUNT_NAMES else float(text)


def _whole_lines(path: Path) -> list[str]:
    """The file's complete lines (with line ends); a torn last line, left by
    a machine that stopped in the middle of a write, is cut off the file."""
    if not path.exists():
        return []
    data = path.read_text(encoding="utf-8")
    end = data.rfind("\n") + 1
    if end < len(data):
        with open(path, "r+b") as file:
            file.truncate(len(data[:end].encode("utf-8")))
    return data[:end].splitlines(keepends=True)


def _replace(path: Path, text: str) -> None:
    """Writes a whole file through a temporary one, so that it is either the
    old file or the new one."""
    temporary = path.with_name(path.name + ".partial")
    with open(temporary, "w", encoding="utf-8", newline="") as file:
        file.write(text)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)


def _append(fd: int, text: str) -> None:
    data = text.encode("utf-8")
    while data:
        written = os.write(fd, data)
        data = data[written:]


class Ledger:
    """The study folder's record of finished variants, by variant id.

    Made, it has checked the folder (a study there is refused unless
    resuming, and then must be this study's) and written nothing;
    ``open`` reads what a resumed folder holds and readies the files.
    """

    # What the ledger keeps of each variant: its file of per-variant rows,
    # their header, the header of variants.csv and a variant's record. A
    # calibration keeps other things (study.calibrate_fit).
    tables_name: str = SPEED_TABLES_CSV
    table_header: tuple[str, ...] = SPEED_TABLE_HEADER

    def make_header(self) -> tuple[str, ...]:
        return variant_header(self.names)

    def make_record(self, outcome: Outcome) -> Record:
        return record_of(self.names, outcome)

    def __init__(self, study: Study, folder: Path, resume: bool) -> None:
        self.study = study
        self.folder = folder
        self.names = study.names
        self.header = self.make_header()
        self.records: dict[str, Record] = {}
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
        self._lock_fd = os.open(self.folder / LOCK, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(self._lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.close()
            raise FolderError(f"{self.folder} is in use by another study running now") from None

    def _check(self, resume: bool) -> bool:
        written = [p for p in (self.stamp_path, self.variants_path) if p.exists()]
        if written and not resume:
            raise FolderError(
                f"{self.folder} holds a study already ({written[0].name}); "
                "go on with it with --resume, or choose another --out"
            )
        if written:
            self._check_stamp(self.stamp_path)
        return bool(written)

    def open(self) -> None:
        if self.resuming:
            self._read_records()
        else:
            _replace(self.stamp_path, json.dumps(self._stamp(), indent=2) + "\n")
        self._variants_fd = os.open(self.variants_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self._tables_fd = os.open(self.tables_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        if os.fstat(self._variants_fd).st_size == 0:
            _append(self._variants_fd, _csv_line(self.header))
        if os.fstat(self._tables_fd).st_size == 0:
            _append(self._tables_fd, _csv_line(self.table_header))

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
        lines = _whole_lines(self.variants_path)
        if lines and tuple(next(csv.reader([lines[0]]))) != self.header:
            raise FolderError(f"{self.variants_path} has other columns than this study writes")
        columns = {name: i for i, name in enumerate(self.header)}
        for line in lines[1:]:
            fields = next(csv.reader([line]))
            if len(fields) != len(self.header):
                continue
            variant = fields[0]
            if variant in self.records:
                continue
            values = {n: _parse_value(n, fields[columns[n]]) for n in self.names}
            objective_text = fields[columns["objective"]]
            objective = float(objective_text) if objective_text else math.nan
            self.records[variant] = Record(variant, values, objective, fields[columns["status"]], line, "")
        # Speed tables of variants whose row never made it are dropped:
        # those variants run again.
        table_lines = _whole_lines(self.tables_path)
        kept = table_lines[:1] if table_lines else []
        for line in table_lines[1:]:
            variant = line.split(",", 1)[0]
            if variant in self.records:
                self.records[variant].table += line
                kept.append(line)
        if len(kept) != len(table_lines):
            _replace(self.tables_path, "".join(kept))

    def add(self, outcome: Outcome) -> Record:
        """Records a finished variant: its speed table, then its row, each in one write."""
        record = self.make_record(outcome)
        if record.table:
            _append(self._tables_fd, record.table)
        _append(self._variants_fd, record.line)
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
        fd = self.__dict__.pop("_lock_fd", None)
        if fd is not None:
            os.close(fd)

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
        _replace(self.variants_path, _csv_line(self.header) + "".join(r.line for r in ordered.values()))
        _replace(self.tables_path, _csv_line(self.table_header) + "".join(r.table for r in ordered.values()))

    def best(self) -> Record | None:
        """The settled variant of the largest objective (the first of equals)."""
        best: Record | None = None
        for record in self.records.values():
            if record.status != "ok" or not math.isfinite(record.objective):
                continue
            if best is None or record.objective > best.objective:
                best = record
        return best

    def counts(self) -> Mapping[str, int]:
        out = {"ok": 0, "not-settled": 0, "failed": 0}
        for record in self.records.values():
            out[record.status] = out.get(record.status, 0) + 1
        return out
