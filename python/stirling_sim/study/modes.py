"""The modes of a study, one module each: its table in the study file, the
type it reads into and its reader. A study file has exactly one of them.
A new mode is one more module and one more entry in MODES."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Iterable, Protocol

from .calibrate.settings import Calibrate, check_calibrate, read_calibrate, read_calibration_objective
from .checks import Checks
from .grid import Grid, read_grid
from .optimize import Optimize, read_optimize
from .sample import Sample, read_sample
from .values import Value


class Mode(Protocol):
    """What the reader and the study need of every mode."""

    @property
    def names(self) -> tuple[str, ...]:
        """The varied values, in the order of the file."""
        ...

    def values_to_check(self) -> Iterable[tuple[str, Value]]:
        """Every value (or bound of the values) the mode puts into a deck, by name."""
        ...


@dataclass(frozen=True)
class ModeKind:
    key: str  # its table in the study file: [grid]
    type: type
    read: Callable[[Checks, dict[str, Any]], Mode]
    # A mode with an objective of its own reads the top level's with this
    # (otherwise the file names one of OBJECTIVES), and one with more to
    # check against the base deck and the rules does it with ``check``.
    objective: Callable[[Checks, dict[str, Any]], Any] | None = None
    check: Callable[[Checks, Any, Any, Any], None] | None = None


MODES: tuple[ModeKind, ...] = (
    ModeKind("grid", Grid, read_grid),
    ModeKind("sample", Sample, read_sample),
    ModeKind("optimize", Optimize, read_optimize),
    ModeKind("calibrate", Calibrate, read_calibrate, read_calibration_objective, check_calibrate),
)


def kind_of(mode: Mode) -> ModeKind:
    return next(kind for kind in MODES if isinstance(mode, kind.type))
