"""The study file's top level: the base deck, the objective (with its
speed) and the choice of exactly one mode."""

from __future__ import annotations

import hashlib
from pathlib import Path
from typing import Any

from ..files.deck import Deck, DeckError
from .checks import Checks, is_number, type_name
from .modes import MODES, ModeKind
from ..model.simulation import MAX_SPEED_HZ, speed_fault
from .objective import AT_SPEED, OBJECTIVES, Objective


def read_base(checks: Checks, top: dict[str, Any]) -> tuple[Path, str, Deck]:
    """The base deck: its path (relative to the study file), the SHA-256 of its bytes, and the deck."""
    if "base" not in top:
        raise checks.fail("base", "missing: the deck every variant starts from, relative to the study file")
    if not isinstance(top["base"], str) or not top["base"]:
        raise checks.fail("base", f"takes a deck path, not {type_name(top['base'])}")
    path = checks.path.parent / top["base"]
    try:
        deck = Deck.read(path)
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
    except DeckError as error:
        where = f"{error.where}: " if error.record else ""
        raise checks.fail("base", f"the deck {path} cannot be read: {where}{error.reason}") from None
    except OSError as error:
        raise checks.fail("base", f"the deck {path} cannot be read: {error.strerror or error}") from None
    return path, digest, deck


def read_objective(checks: Checks, top: dict[str, Any]) -> Objective:
    name = top.get("objective")
    if name is None:
        raise checks.fail("objective", f"missing: one of {', '.join(OBJECTIVES)}")
    if name not in OBJECTIVES:
        raise checks.fail("objective", f"is one of {', '.join(OBJECTIVES)}, not {type_name(name)}")
    quoted = [f'"{n}"' for n in AT_SPEED]
    at_speed = f"{', '.join(quoted[:-1])} or {quoted[-1]}"
    if name not in AT_SPEED:
        if "speed_hz" in top:
            raise checks.fail("speed_hz", f"belongs to objective = {at_speed} only")
        return Objective(name)
    if "speed_hz" not in top:
        raise checks.fail("speed_hz", f"missing: {name} needs the speed in Hz")
    speed = top["speed_hz"]
    if not is_number(speed) or not 0 < speed <= MAX_SPEED_HZ:
        raise checks.fail(
            "speed_hz", f"takes a speed above 0 and at most {MAX_SPEED_HZ:g} Hz, whole or not; not {type_name(speed)}"
        )
    fault = speed_fault(float(speed))
    if fault is not None:  # too slow to step through
        raise checks.fail("speed_hz", f"{speed!r} Hz {fault}")
    return Objective(name, float(speed))


def chosen_mode(checks: Checks, top: dict[str, Any]) -> ModeKind:
    """The one mode of MODES that the file has."""
    found = [kind.key for kind in MODES if kind.key in top]
    if len(found) != 1:
        tables = [f"[{kind.key}]" for kind in MODES]
        choices = f"{', '.join(tables[:-1])} or {tables[-1]}" if len(tables) > 1 else tables[0]
        has = " and ".join(f"[{m}]" for m in found)
        raise checks.fail(
            found[1] if found else None,
            f"a study has exactly one mode, {choices}; this one has {has or 'none'}",
        )
    return next(kind for kind in MODES if kind.key == found[0])
