"""The folder of a study with a brake objective: variants.csv holds the
brake numbers of each variant (``brake_variant.BRAKE_METRICS``),
speed_tables.csv each speed's brake row, and study.json also the SHA-256 of
the losses file's bytes, so that ``--resume`` goes on only with the losses
that wrote the folder."""

from __future__ import annotations

from pathlib import Path
from typing import Mapping

from ..files.folders import FolderError
from ..text import number_text
from .brake_variant import BRAKE_METRICS, BRAKE_TABLE_COLUMNS, FALSE, TRUE, brake_header
from .ledger import NOTICE_SEPARATOR, Ledger, Record, TableLine, csv_line, damaged
from .values import spelled
from .variant import FAILED, Outcome

CONVERGED = "converged"


def _text(name: str, value: float) -> str:
    if name == "speeds":
        return str(int(value))
    if name == CONVERGED:
        return TRUE if value == 1.0 else FALSE
    return number_text(value)


def _flag(path: Path, number: int, column: str, text: str) -> None:
    if text not in (TRUE, FALSE):
        raise damaged(path, number, f"{column} is {text!r}, not {TRUE} or {FALSE}")


class BrakeLedger(Ledger):
    """The record of a brake study's finished variants."""

    table_header: tuple[str, ...] = ("variant", *BRAKE_TABLE_COLUMNS)
    # The numbers of a row after its values; ``converged`` is True or False.
    number_columns: tuple[str, ...] = ("objective", *(m for m in BRAKE_METRICS if m != CONVERGED))

    def make_header(self) -> tuple[str, ...]:
        return brake_header(self.names)

    def make_record(self, outcome: Outcome) -> Record:
        values = [spelled(outcome.values[n]) for n in self.names]
        if outcome.status == FAILED:
            numbers = [""] * (1 + len(BRAKE_METRICS))
        else:
            numbers = [number_text(outcome.objective), *(_text(m, outcome.metrics[m]) for m in BRAKE_METRICS)]
        line = csv_line(
            [outcome.variant, *values, *numbers, NOTICE_SEPARATOR.join(outcome.notices), outcome.status, outcome.message]
        )
        table = "".join(
            csv_line([outcome.variant, *(_text(c, v) for c, v in zip(BRAKE_TABLE_COLUMNS, row))])
            for row in outcome.speed_table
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

    def check_table_fields(self, path: Path, number: int, fields: list[str]) -> None:
        for column, text in zip(self.table_header[1:], fields[1:]):
            if column == CONVERGED:
                _flag(path, number, column, text)
            else:
                try:
                    float(text)
                except ValueError:
                    raise damaged(path, number, f"{column} is {text!r}, not a number") from None

    def check_recorded(self, record: Record, number: int, row: dict[str, str], table: list[TableLine]) -> None:
        if record.status != FAILED:
            _flag(self.variants_path, number, CONVERGED, row[CONVERGED])

    def _stamp(self) -> dict[str, object]:
        assert self.study.losses_path is not None
        return {
            **super()._stamp(),
            "losses": self.study.losses_path.name,
            "losses_sha256": self.study.losses_sha256,
        }

    def _check_stamp(self, stamp_path: Path) -> None:
        super()._check_stamp(stamp_path)
        written: Mapping[str, object] = self._read_stamp(stamp_path)
        if written.get("losses_sha256") != self.study.losses_sha256:
            raise FolderError(
                f"{self.folder} was written with another losses file than {self.study.losses_path} "
                f"({written.get('losses', 'none')} with other content); its brake powers are not this study's: "
                "choose another --out"
            )

    @staticmethod
    def _read_stamp(stamp_path: Path) -> Mapping[str, object]:
        import json

        return json.loads(stamp_path.read_text(encoding="utf-8"))
