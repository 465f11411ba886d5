"""A run of the engine model: everything a ``results`` report holds, as tables.

A Run comes from ``simulate`` (the program's own doubles: a whole sweep,
or chosen speeds only) or from ``read_results`` (the values as printed in a
report). Quantities are named with their meaning and SI unit: ``power_w``,
``exp_pressure_pa``, ...
"""

from __future__ import annotations

import dataclasses
import errno
import numbers
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable

import numpy as np

from .. import _core
from ..files.deck import NAMES, AnyPath, Deck, FilePath
from . import extremes
from .extremes import Extreme
from ..files.table_csv import write_csv
from ..files.whole_files import write_whole
# The spellings of CSV numbers and speeds, imported from here by older code.
from ..text import number_text, speed_text, speeds_text

# pandas is imported where a table is made, not with the module: the
# commands that only read a deck or print their help start without it.
if TYPE_CHECKING:
    import pandas as pd

def core_columns() -> dict[str, tuple[str, ...]]:
    """The names of the report's values by part ("crank-angle row",
    "summary", "engine report", "speed table"), in report order, as the
    compiled core's record writers name them."""

    def values(block: tuple[object, ...]) -> tuple[str, ...]:
        return tuple(e[1] for e in block if isinstance(e, tuple))

    return {
        "crank-angle row": tuple(name for name, *_ in _core.crank_angle_columns),
        "summary": values(_core.summary_block),
        "engine report": values(_core.engine_block),
        "speed table": tuple(name for name, *_ in _core.speed_table_columns),
    }


_COLUMNS = core_columns()

# The 16 columns of a crank-angle row.
CYCLE_COLUMNS: tuple[str, ...] = _COLUMNS["crank-angle row"]

# The 13 values of a speed's summary.
SUMMARY_COLUMNS: tuple[str, ...] = _COLUMNS["summary"]

# The five columns of the speed table.
SPEED_TABLE_COLUMNS: tuple[str, ...] = _COLUMNS["speed table"]

# The CSV files of Run.to_csv, in the order written.
CSV_FILES: tuple[str, ...] = ("speed_table.csv", "summaries.csv", "cycles.csv", "engine.csv")


@dataclass(frozen=True)
class EngineReport:
    """The engine report: volumes of the last speed's recorded cycle and the charge."""

    max_volume_m3: float
    min_volume_m3: float
    compression_ratio: float
    heater_volume_m3: float
    regen_void_volume_m3: float
    cooler_volume_m3: float
    gas_mass_kg: float
    charge_gauge_psi: float

    @classmethod
    def names(cls) -> tuple[str, ...]:
        return tuple(f.name for f in dataclasses.fields(cls))

    def as_dict(self) -> dict[str, float]:
        return dataclasses.asdict(self)


# The quantities the package's figures, pages and brake layer read by
# name, by the part of the report they are read from: the core must name them so.
_READ_BY_NAME: dict[str, tuple[str, ...]] = {
    "crank-angle row": (
        "crank_angle_deg", "time_s", "exp_temp_k", "comp_temp_k", "exp_mass_kg", "comp_mass_kg", "exp_volume_m3",
        "comp_volume_m3", "exp_pressure_pa", "comp_pressure_pa", "dead_pressure_pa", "total_volume_m3", "net_work_j",
    ),
    "summary": (
        "speed_hz", "power_w", "heater_power_w", "regen_power_w", "cooler_power_w", "pumping_power_w",
        "efficiency_pct", "average_pressure_pa", "exp_work_j", "comp_work_j",
    ),
    "speed table": ("speed_hz", "power_w", "efficiency_pct", "torque_nm", "average_pressure_pa"),
}  # fmt: skip


def check_core_columns() -> None:
    """Raises ImportError unless the compiled core's report holds what the
    package reads: the engine report's values as EngineReport names them,
    and every quantity read by name."""
    columns = core_columns()
    if columns["engine report"] != EngineReport.names():
        raise ImportError(
            f"stirling_sim: the compiled core's engine report holds {columns['engine report']}, "
            f"the package's {EngineReport.names()}"
        )
    for part, read in _READ_BY_NAME.items():
        missing = [name for name in read if name not in columns[part]]
        if missing:
            raise ImportError(f"stirling_sim: the compiled core's {part} has no {', '.join(missing)}")


check_core_columns()


@dataclass(frozen=True)
class Overflow:
    """A report field printed as asterisks: too wide for its columns. Read as NaN."""

    record: int  # 1-based record (line) of the report
    column: str  # the quantity's name, e.g. "power_w" or "exp_swept_volume"
    speed_hz: float | None = None  # the speed block or table row it belongs to
    # Where in the report: "deck" (the echo), "crank-angle row", "summary",
    # "engine report" or "speed table".
    part: str = ""


@dataclass
class Run:
    """Everything a results report holds, for one deck.

    ``speed_table`` and ``summaries`` have one row per simulated speed, in
    ascending speed; ``cycles`` holds every speed's crank-angle rows in long
    form (with a ``speed_hz`` column) and ``cycle(speed)`` one speed's rows.
    ``is_sweep`` says what the run holds: the whole sweep 1, 2, 3, ... Hz
    (a simulated sweep or a report read back), or chosen speeds only
    (``simulate(deck, speeds=...)``), whose engine report comes from the
    fastest speed chosen.
    """

    deck: Deck
    speed_table: pd.DataFrame
    summaries: pd.DataFrame
    cycles: pd.DataFrame
    engine: EngineReport
    notices: list[str] = field(default_factory=list)
    overflowed: list[Overflow] = field(default_factory=list)
    unsettled_speeds: list[float] = field(default_factory=list)
    source: Path | None = None  # the report it was read from; None when simulated
    is_sweep: bool = True  # False: chosen speeds only

    @property
    def name(self) -> str:
        """What figure titles call this run: the deck's name."""
        return self.deck.name

    @property
    def speeds(self) -> np.ndarray:
        """The simulated speeds in Hz, ascending: 1 to N for a sweep, the chosen ones otherwise."""
        return self.speed_table["speed_hz"].to_numpy()

    def overflow_mask(self, column: str, part: str = "speed table") -> np.ndarray:
        """True at each speed (in ``speeds`` order) whose value of ``column`` in
        one part of the report ("speed table" or "summary") was printed as
        asterisks, too wide for its field: read as NaN, its value is unknown."""
        over = {o.speed_hz for o in self.overflowed if o.part == part and o.column == column}
        return np.array([float(s) in over for s in self.speeds], dtype=bool)

    @property
    def peak_power(self) -> Extreme:
        """The largest power (W) and its speed, with its certainty: a lower
        bound when powers of a report were too wide for their field (unknown,
        they may be larger), unknown when no speed has a power.
        NaN never wins."""
        table = self.speed_table
        return extremes.peak_power(table["speed_hz"], table["power_w"], self.overflow_mask("power_w"))

    @property
    def max_efficiency(self) -> Extreme:
        """The largest thermal efficiency (%) over the speeds with positive
        power, and its speed, with its certainty (see ``peak_power``)."""
        table = self.speed_table
        return extremes.max_efficiency(
            table["speed_hz"],
            table["power_w"],
            table["efficiency_pct"],
            self.overflow_mask("power_w"),
            self.overflow_mask("efficiency_pct"),
        )

    def outside_model_note(self, peak: bool = True) -> str | None:
        """One line when the run shows what no engine does, a thermal
        efficiency above 100 % or (unless ``peak`` is False, for a view of
        single operating points) a negative peak power, saying that the
        deck's values are outside the model's range; None otherwise. The
        run is kept as it is: the line goes beside its figures and printouts."""
        table = self.speed_table
        efficiency = np.asarray(table["efficiency_pct"], dtype=float)
        above = np.isfinite(efficiency) & (efficiency > 100.0)
        found = []
        if above.any():
            at = int(np.argmax(np.where(above, efficiency, -np.inf)))
            speed = float(table["speed_hz"].iloc[at])
            found.append(f"a thermal efficiency above 100 % ({efficiency[at]:,.1f} % at {speed_text(speed)} Hz)")
        largest = self.peak_power
        if peak and largest.known and largest.value < 0:
            found.append(f"a negative peak power ({largest.value:,.1f} W)")
        if not found:
            return None
        return f"{' and '.join(found)}: the deck's values are outside the model's range"

    @property
    def peak(self) -> pd.Series:
        """The speed table row of the largest power (for chosen speeds: the
        largest among them); the first row when no speed has a power.

        A NaN power, and a power too wide for its field in a report, never
        wins; ``peak_power`` says whether the row is the peak for certain.
        """
        extreme = self.peak_power
        if not extreme.known:
            return self.speed_table.iloc[0]
        return self.speed_table.loc[self.speed_table["speed_hz"] == extreme.speed_hz].iloc[0]

    def cycle(self, speed: float) -> pd.DataFrame:
        """The crank-angle rows of one simulated speed (Hz): start row, then one per degree.

        ``speed`` is a number (a bool or a string raises TypeError); a
        speed the run does not hold raises KeyError.
        """
        hz = _speed_hz(speed, "cycle")
        rows = self.cycles[self.cycles["speed_hz"] == hz]
        if rows.empty:
            raise KeyError(self._missing([hz]))
        return rows.drop(columns="speed_hz").reset_index(drop=True)

    def summary(self, speed: float) -> pd.Series:
        """The summary of one simulated speed (Hz): its row of ``summaries``,
        indexed by SUMMARY_COLUMNS.

        ``speed`` is a number (a bool or a string raises TypeError); a
        speed the run does not hold raises KeyError.
        """
        hz = _speed_hz(speed, "summary")
        rows = self.summaries.loc[self.summaries["speed_hz"] == hz]
        if rows.empty:
            raise KeyError(self._missing([hz]))
        return rows.iloc[0]

    def only(self, speeds: Iterable[float]) -> Run:
        """This run restricted to some of its speeds (Hz), ascending: their
        speed table rows, summaries and crank-angle rows, and the overflowed
        fields and unsettled speeds among them. The deck, the engine report
        and the notices (which name their speeds) stay as they are; the run
        holds chosen speeds (``is_sweep`` False) unless it keeps every speed
        of a sweep.

        A speed that is not a number raises TypeError; no speeds,
        ValueError; a speed the run does not hold, KeyError naming it.
        """
        wanted = sorted({_speed_hz(s, "only") for s in speeds})
        if not wanted:
            raise ValueError(f"only takes one speed or more of this run's {speeds_text(self.speeds)}")
        held = set(self.speeds.tolist())
        missing = [s for s in wanted if s not in held]
        if missing:
            raise KeyError(self._missing(missing))

        def keep(table: pd.DataFrame) -> pd.DataFrame:
            return table.loc[table["speed_hz"].isin(wanted)].reset_index(drop=True)

        chosen = set(wanted)
        return dataclasses.replace(
            self,
            speed_table=keep(self.speed_table),
            summaries=keep(self.summaries),
            cycles=keep(self.cycles),
            notices=list(self.notices),
            overflowed=[o for o in self.overflowed if o.speed_hz is None or o.speed_hz in chosen],
            unsettled_speeds=[s for s in self.unsettled_speeds if s in chosen],
            is_sweep=self.is_sweep and len(wanted) == len(held),
        )

    def _missing(self, speeds: list[float]) -> str:
        """Which asked-for speeds this run lacks, and which it has."""
        if len(speeds) == 1:
            asked = f"no speed {speed_text(speeds[0])} Hz"
        else:
            asked = "no speeds " + ", ".join(speed_text(s) for s in speeds) + " Hz"
        return f"{asked} in this run; it has {speeds_text(self.speeds)}"

    # -- files ------------------------------------------------------------

    def write_results(self, path: AnyPath) -> None:
        """Writes the report with the program's record writers.

        For a simulated sweep the file equals the program's ``results`` for
        the deck, byte for byte; ``path`` may be text or bytes. A run of
        chosen speeds raises ValueError (a results report holds a whole
        sweep), and so does a run read from a report (it holds printed
        values: rounded, asterisks read as NaN). Every failure to write the
        file (a missing folder, no permission, a read-only file, a full
        disk, ...) raises OSError with its errno, the reason and the file
        name; what was written before a failure stays in the file.
        """
        if not self.is_sweep:
            raise ValueError(
                "a results report holds a whole sweep, and this run holds chosen speeds only "
                f"({speeds_text(self.speeds)}); simulate the deck without speeds, or write CSV with to_csv"
            )
        if self.source is not None:
            raise ValueError(
                f"this run was read from {self.source} and holds printed values; only a simulated run is written"
            )
        file = FilePath.of(path)
        rows = self.cycles.loc[:, list(CYCLE_COLUMNS)].to_numpy(dtype=np.float64)
        row_counts = self.cycles.groupby("speed_hz", sort=False).size().reindex(self.speeds).to_numpy()
        arrays: tuple[Any, ...] = (
            [self.deck[n] for n in NAMES],
            list(self.deck.label_bytes()),
            rows,
            [int(c) for c in row_counts],
            self.summaries.loc[:, list(SUMMARY_COLUMNS)].to_numpy(dtype=np.float64),
            np.array([list(self.engine.as_dict().values())], dtype=np.float64),
            self.speed_table.loc[:, list(SPEED_TABLE_COLUMNS)].to_numpy(dtype=np.float64),
        )
        try:
            if file.is_folder():
                raise OSError(errno.EISDIR, "is a folder; a results report is written as a file")
            # Written whole beside the target, then renamed into place.
            write_whole(file.raw, lambda partial: _core.write_results(*os.path.split(os.fsencode(partial)), *arrays))
        except OSError as error:
            raise OSError(error.errno, error.strerror, file.shown) from None

    def to_csv(self, folder: AnyPath) -> list[Path]:
        """Writes speed_table.csv, summaries.csv, cycles.csv and engine.csv into ``folder``.

        Each has a header row; numbers are written with the shortest digits
        that read back to the same double (NaN as ``NaN``, infinities as
        ``inf``). ``folder`` may be text or bytes; it is made when missing.
        Returns the files written.
        """
        import pandas as pd

        out = Path(FilePath.of(folder).shown)
        out.mkdir(parents=True, exist_ok=True)
        tables = dict(
            zip(CSV_FILES, (self.speed_table, self.summaries, self.cycles, pd.DataFrame([self.engine.as_dict()])))
        )
        written = []
        for name, table in tables.items():
            path = out / name
            write_table(table, path)
            written.append(path)
        return written


def _speed_hz(speed: Any, method: str) -> float:
    """A speed asked of a Run, in Hz: a number (a bool or a string raises TypeError)."""
    if isinstance(speed, (bool, np.bool_)) or not isinstance(speed, numbers.Real):
        raise TypeError(f"{method} takes a speed in Hz, a number, not {speed!r}")
    try:
        return float(speed)
    except OverflowError:
        return float("inf")


def write_table(table: pd.DataFrame, path: AnyPath) -> None:
    """Writes a table as CSV with a header row and without its index; every
    number as ``number_text`` spells it. The file is written whole (see
    ``whole_files.write_whole``): a failure leaves an earlier one as it was."""
    write_whole(path, lambda partial: write_csv(table, partial))


def frames_from_arrays(
    rows: np.ndarray,
    row_counts: np.ndarray,
    summaries: np.ndarray,
    engine: np.ndarray,
    speed_table: np.ndarray,
) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame, EngineReport]:
    """The Run's tables from the report's values as arrays."""
    import pandas as pd

    table = pd.DataFrame(speed_table, columns=list(SPEED_TABLE_COLUMNS))
    summary = pd.DataFrame(summaries, columns=list(SUMMARY_COLUMNS))
    cycles = pd.DataFrame(rows, columns=list(CYCLE_COLUMNS))
    cycles.insert(0, "speed_hz", np.repeat(summary["speed_hz"].to_numpy(), row_counts))
    report = EngineReport(*(float(v) for v in np.ravel(engine)))
    return table, summary, cycles, report
