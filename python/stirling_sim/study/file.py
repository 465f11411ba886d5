"""Study files: which deck values a design study varies, how, and what it maximises.

A study file is TOML::

    base = "helium-engine.deck"          # the deck every variant starts from
    objective = "peak_power"             # what the study maximises

    [grid]                               # exactly one of [grid], [sample], [optimize], [calibrate]
    phase_angle = { start = 80.0, stop = 110.0, step = 10.0 }
    heater_tube_diameter = [0.25, 0.302, 0.35]

    [derived]                            # values that follow another one
    cooler_tube_length = "heater_tube_length"

A brake objective (``brake_peak_power``, ...) also names a losses file at
the top, ``losses = "losses.toml"``, relative to the study file.

``read_study`` checks the whole file, and every value the study will put
into a deck field, before anything runs: each problem is a StudyError naming
the file, the dotted key and the reason. The top level is read in ``top``,
each mode in its own module (``modes`` lists them), the rules in ``derived``.
"""

from __future__ import annotations

import hashlib
import os
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping

from ..files.deck import Deck
from ..model.losses import TOO_DEEP, Losses
from .calibrate.losses import LOSSES_KEY, attach_losses, read_study_losses, refuse_losses, require_losses
from .calibrate.settings import Calibrate
from .checks import Checks
from .derived import Derivation, check_against_rules, check_consequences, read_derived
from .modes import MODES, Mode, kind_of
from .objective import Objective
from .top import chosen_mode, read_base, read_objective
from .values import Value

TOP_KEYS = ("base", "objective", "speed_hz", "derived", LOSSES_KEY, *(kind.key for kind in MODES))


@dataclass(frozen=True)
class Study:
    """A checked study file."""

    path: Path
    sha256: str  # of the study file's bytes
    base_path: Path
    base_sha256: str  # of the base deck file's bytes
    base: Deck
    objective: Objective
    mode: Mode
    derivation: Derivation
    # A brake objective's losses file, its SHA-256 and its losses (a
    # calibration keeps its own in its mode); None for the other objectives.
    losses_path: Path | None = None
    losses_sha256: str | None = None
    losses: Losses | None = None

    @property
    def name(self) -> str:
        return self.path.stem or self.path.name

    @property
    def mode_name(self) -> str:
        return kind_of(self.mode).key

    @property
    def names(self) -> tuple[str, ...]:
        """The varied values, in the order of the file."""
        return self.mode.names

    def deck(self, values: Mapping[str, Value]) -> Deck:
        return self.derivation.apply(self.base, values)


def read_study(path: str | os.PathLike[str]) -> Study:
    """Reads and checks a study file (StudyError names the key and the reason)."""
    checks = Checks(Path(path))
    if os.path.isdir(checks.path):  # a name too long is no folder: read_bytes says why
        raise checks.fail(None, "is a folder, not a study file")
    try:
        data = checks.path.read_bytes()
    except OSError as error:
        raise checks.fail(None, f"cannot be read: {error.strerror or error}") from None
    try:
        top = tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise checks.fail(None, "is not UTF-8 text, as TOML must be") from None
    except tomllib.TOMLDecodeError as error:
        raise checks.fail(None, f"is not valid TOML: {error}") from None
    except RecursionError:  # arrays or tables nested past the interpreter's depth
        raise checks.fail(None, TOO_DEEP) from None

    for key in top:
        if key not in TOP_KEYS:
            raise checks.fail(key, f"unknown key; a study has {', '.join(TOP_KEYS)}")
    base_path, base_sha256, base = read_base(checks, top)
    kind = chosen_mode(checks, top)
    objective = kind.objective(checks, top) if kind.objective else read_objective(checks, top)
    derivation = read_derived(checks, top.get("derived", {}))
    mode = kind.read(checks, checks.table(kind.key, top[kind.key]))
    losses_path, losses = read_study_losses(checks, top)
    if isinstance(mode, Calibrate):
        mode = attach_losses(checks, mode, losses_path, losses)
    elif objective.is_brake:
        if losses is None:
            require_losses(checks, objective.name)
    elif losses is not None:
        refuse_losses(checks)
    brake_losses = losses_path is not None and objective.is_brake
    check_against_rules(checks, kind.key, mode.names, derivation, base)
    # Every value the mode will give (each grid value, each sample, each end
    # of an optimiser's range) must fit, with what follows from it.
    for name, value in mode.values_to_check():
        check_consequences(checks, f"{kind.key}.{name}", name, value, derivation)
    if kind.check is not None:
        kind.check(checks, mode, base, derivation)
    return Study(
        path=checks.path,
        sha256=hashlib.sha256(data).hexdigest(),
        base_path=base_path,
        base_sha256=base_sha256,
        base=base,
        objective=objective,
        mode=mode,
        derivation=derivation,
        losses_path=losses_path if brake_losses else None,
        losses_sha256=_digest(checks, losses_path) if brake_losses else None,  # type: ignore[arg-type]
        losses=losses if brake_losses else None,
    )


def _digest(checks: Checks, path: Path) -> str:
    """The SHA-256 of the losses file's bytes, which a resumed brake study must match."""
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except OSError as error:
        raise checks.fail(LOSSES_KEY, f"{path} cannot be read: {error.strerror or error}") from None
