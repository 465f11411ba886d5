"""The study folder of a calibration: variants.csv with a row per
evaluated set, predictions.csv with its predictions, calibration.json with
the measurements' digests; a set read back is an ``Evaluation`` again."""

from __future__ import annotations

import csv
import json
from pathlib import Path
from typing import Mapping, Sequence

import numpy as np

from ...files.folders import FolderError
from ...files.measured import QUANTITY_NAMES, SPEED
from ...files.whole_files import write_whole
from ...model.run import number_text
from ..file import Study
from ..ledger import NOTICE_SEPARATOR, Ledger, Record, TableLine, csv_line, damaged
from ..values import spelled
from ..variant import FAILED
from .losses import losses_digest
from .residuals import Evaluation, PointSet, rms_pct
from .settings import Calibrate

PREDICTIONS_CSV = "predictions.csv"
CALIBRATION_JSON = "calibration.json"


class CalibrationLedger(Ledger):
    """The study folder's record of a calibration: variants.csv with a row
    per evaluated set (its values, the RMS relative error in % as its
    objective, the number of residuals), predictions.csv with its predicted
    quantities per group and speed, and calibration.json with the SHA-256 of
    the measurements files, so that --resume goes on only with the same
    measurements."""

    tables_name = PREDICTIONS_CSV

    def __init__(self, study: Study, folder: Path, resume: bool) -> None:
        mode = study.mode
        assert isinstance(mode, Calibrate)
        self.mode = mode
        self.fit_points = PointSet.of(mode.measured, study.base, mode.match)
        self.table_header = ("variant", "group", *self.fit_points.points.names, SPEED, *QUANTITY_NAMES)
        super().__init__(study, folder, resume)
        try:
            if self.resuming:
                self.check_measurements()
        except BaseException:
            self.close()
            raise

    @property
    def inputs_path(self) -> Path:
        return self.folder / CALIBRATION_JSON

    def inputs(self) -> dict[str, object]:
        return {
            "measured": str(self.mode.measured.path.name),
            "measured_sha256": self.mode.measured.sha256,
            "check": None if self.mode.check is None else str(self.mode.check.path.name),
            "check_sha256": None if self.mode.check is None else self.mode.check.sha256,
            "match": list(self.mode.match),
            "losses_sha256": losses_digest(self.mode.losses),
        }

    def check_measurements(self) -> None:
        try:
            written = json.loads(self.inputs_path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            raise FolderError(
                f"{self.folder} has no readable {CALIBRATION_JSON}; it was not written by a calibration"
            ) from None
        if written.get("measured_sha256") != self.mode.measured.sha256:
            raise FolderError(
                f"{self.folder} was written with other measurements than {self.mode.measured.path}; "
                "they changed since, so its evaluations are not this calibration's"
            )
        if written.get("losses_sha256") != losses_digest(self.mode.losses):
            raise FolderError(
                f"{self.folder} was written with other losses than {self.mode.losses_path or 'the defaults'}; "
                "they changed since, so its evaluations are not this calibration's"
            )

    def open(self) -> None:
        if not self.resuming:
            text = (json.dumps(self.inputs(), indent=2) + "\n").encode("utf-8")
            write_whole(self.inputs_path, lambda partial: Path(partial).write_bytes(text))
        super().open()

    number_columns = ("objective", "residuals")

    def make_header(self) -> tuple[str, ...]:
        return ("variant", *self.names, "objective", "residuals", "notices", "status", "message")

    def table_rows(self, numbers: Mapping[str, float], status: str) -> int:
        # An evaluated set predicts every speed of every group of points.
        if status == FAILED:
            return 0
        return sum(len(group.speeds) for group in self.fit_points.points.groups)

    def expected_rows(self) -> list[list[str]]:
        """The group, deck values and speed that begin each predictions row of
        an evaluated set, in the order they are written."""
        return [
            [str(g), *(spelled(v) for _, v in group.settings), number_text(speed)]
            for g, group in enumerate(self.fit_points.points.groups)
            for speed in group.speeds
        ]

    def check_recorded(self, record: Record, number: int, row: dict[str, str], table: list[TableLine]) -> None:
        # Each predictions row must be the one this study's measurements ask
        # for at its place (group, deck values, speed), and the RMS error the
        # row of variants.csv records must be what those predictions give:
        # a row edited, moved or made elsewhere would otherwise steer the fit.
        path = self.tables_path
        starts = self.table_header[1 : len(self.table_header) - len(QUANTITY_NAMES)]
        for line, expected in zip(table, self.expected_rows()):
            got = line.fields[1 : 1 + len(starts)]
            if got != expected:
                column, was, wanted = next((c, a, b) for c, a, b in zip(starts, got, expected) if a != b)
                asked = ", ".join(f"{c} {v}" for c, v in zip(starts, expected))
                raise damaged(
                    path,
                    line.number,
                    f"{column} is {was!r} where this study's measurements ask for {wanted!r} "
                    f"(the row of variant {record.variant} should hold {asked})",
                )
        if record.status == FAILED:
            return
        predicted = self._predicted(table)
        residuals = self.fit_points.residuals(predicted)
        recorded = row["objective"], row["residuals"]
        computed = number_text(rms_pct(residuals)), str(len(residuals))
        if recorded != computed:
            raise damaged(
                self.variants_path,
                number,
                f"variant {record.variant} records an RMS error of {recorded[0]} % over {recorded[1]} relative "
                f"error{'' if recorded[1] == '1' else 's'}, but its predictions in {path.name} (lines {table[0].number} to {table[-1].number}) give "
                f"{computed[0]} % over {computed[1]}",
            )

    def _predicted(self, table: Sequence[TableLine]) -> list[np.ndarray]:
        """Per group, the predictions of a set's rows (checked to be in
        group and speed order): one row per speed."""
        first = len(self.table_header) - len(QUANTITY_NAMES)
        rows = np.array([[float(v) for v in line.fields[first:]] for line in table], dtype=np.float64)
        out, at = [], 0
        for group in self.fit_points.points.groups:
            out.append(rows[at : at + len(group.speeds)].reshape(-1, len(QUANTITY_NAMES)))
            at += len(group.speeds)
        return out

    def make_record(self, outcome: Evaluation) -> Record:  # type: ignore[override]
        objective = outcome.objective
        line = csv_line(
            [
                outcome.variant,
                *(spelled(outcome.values[n]) for n in self.names),
                "" if outcome.status == FAILED else number_text(objective),
                str(len(outcome.residuals)),
                NOTICE_SEPARATOR.join(outcome.notices),
                outcome.status,
                outcome.message,
            ]
        )
        rows = []
        for g, group in enumerate(self.fit_points.points.groups):
            if outcome.predicted is None:
                break
            settings = [spelled(v) for _, v in group.settings]
            for speed, values in zip(group.speeds, outcome.predicted[g]):
                rows.append([outcome.variant, str(g), *settings, number_text(speed), *(number_text(v) for v in values)])
        table = "".join(csv_line(r) for r in rows)
        return Record(outcome.variant, dict(outcome.values), objective, outcome.status, line, table)

    def recorded(self, variant: str) -> Evaluation | None:
        """A set evaluated before (in this run or an earlier one), as it was recorded."""
        record = self.records.get(variant)
        if record is None:
            return None
        predicted: list[np.ndarray] | None = None
        if record.status != FAILED:
            # Its rows were checked on reading: every group's speeds, in order.
            lines = [TableLine(0, "", fields) for fields in csv.reader(record.table.splitlines())]
            predicted = self._predicted(lines)
        fields = next(csv.reader([record.line]))
        notices = fields[-3].split(NOTICE_SEPARATOR) if fields[-3] else []
        return Evaluation(
            variant,
            dict(record.values),
            record.status,
            fields[-1],
            predicted,
            notices,
            0.0,
            self.fit_points.residuals(predicted),
        )
