"""Loss values in a [calibrate] study: the study's losses file, and loss
values fitted beside deck values.

    base = "engine.deck"
    losses = "losses.toml"                      # relative to the study file
    [calibrate]
    measured = "dynamometer.csv"                # may hold brake_power_w, ...
    regen_hot_drop = [0.0, 0.2]
    losses.heat_transfer_factor = [0.3, 3.0]
    losses.friction.per_rpm2_w = [0.0, 1.0e-3]

A fitted loss value is named ``losses.<name>`` among the fitted values (a
column of variants.csv); the deck never sees it. The brake quantities are
predicted with ``brake`` and the losses of each set of values.
"""

from __future__ import annotations

import dataclasses
import hashlib
from pathlib import Path
from typing import Any, Mapping

from ...model.losses import LOSS_VALUES, Losses, LossesError, read_losses
from ...files.measured import BRAKE_QUANTITIES
from ..checks import Checks, is_number, type_name
from ..objective import BRAKE
from ..values import Range, Value, spelled

LOSSES_KEY = "losses"
PREFIX = "losses."
# A bound more than this many times the start's size leaves the fit's
# steps (fractions of the span) too coarse to resolve the start.
WIDEST_SPAN = 1e12


def too_wide(low: float, high: float, start: float) -> str | None:
    """Why the bounds [low, high] are too wide for a fit starting at
    ``start``; None when they are not."""
    if start == 0.0:
        return None
    far = max((low, high), key=abs)
    if abs(far) > WIDEST_SPAN * abs(start):
        return (
            f"the bound {spelled(far)} is more than {WIDEST_SPAN:.0e} times the start {spelled(start)}: the fit "
            "moves in fractions of the span, which cannot resolve values near the start; give bounds the value "
            "can really take"
        )
    return None


def check_start(checks: Checks, key: str, fitted: Range, start: float, whose: str) -> None:
    """Refuses bounds that leave out the fit's start (``whose`` value, as
    the base deck or the losses hold it) or that are too wide for it."""
    if not fitted.low <= start <= fitted.high:
        raise checks.fail(
            key,
            f"the range [{spelled(fitted.low)}, {spelled(fitted.high)}] leaves out {whose} value "
            f"{spelled(start)}, where the fit starts",
        )
    wide = too_wide(float(fitted.low), float(fitted.high), start)
    if wide is not None:
        raise checks.fail(key, wide)


def is_loss(name: str) -> bool:
    """Whether a fitted value is a loss value rather than a deck value."""
    return name.startswith(PREFIX)


def deck_values(values: Mapping[str, Value]) -> dict[str, Value]:
    """The deck values of a set of fitted values."""
    return {n: v for n, v in values.items() if not is_loss(n)}


def losses_of(base: Losses | None, values: Mapping[str, Value]) -> Losses | None:
    """The base losses with the loss values of a set of fitted values; None without base losses."""
    if base is None:
        return None
    fitted = {n.removeprefix(PREFIX): float(v) for n, v in values.items() if is_loss(n)}
    return base.replace(**fitted) if fitted else base


def losses_digest(losses: Losses | None) -> str | None:
    """The SHA-256 of the losses as a losses file writes them (None without
    losses): a resumed calibration goes on only with the same losses."""
    return None if losses is None else hashlib.sha256(losses.toml().encode("utf-8")).hexdigest()


def _flatten(table: Mapping[str, Any], prefix: str) -> list[tuple[str, Any]]:
    out: list[tuple[str, Any]] = []
    for key, value in table.items():
        if isinstance(value, dict):
            out.extend(_flatten(value, f"{prefix}{key}."))
        else:
            out.append((f"{prefix}{key}", value))
    return out


def read_loss_ranges(checks: Checks, given: Any) -> tuple[Range, ...]:
    """The ranges of ``[calibrate] losses.<name> = [low, high]`` (TOML dotted keys)."""
    if given is None:
        return ()
    if not isinstance(given, dict):
        raise checks.fail(f"calibrate.{LOSSES_KEY}", f"takes loss values with their bounds, not {type_name(given)}")
    ranges = []
    for name, pair in _flatten(given, ""):
        key = f"calibrate.{PREFIX}{name}"
        if name not in LOSS_VALUES:
            raise checks.fail(key, f"unknown loss value; the values are {', '.join(LOSS_VALUES)}")
        if not isinstance(pair, list) or len(pair) != 2 or not all(is_number(v) for v in pair):
            raise checks.fail(key, f"takes a range [low, high], not {type_name(pair)}")
        low, high = (checks.number(key, v) for v in pair)
        if not low < high:
            raise checks.fail(key, f"an empty range: low {spelled(low)} is not below high {spelled(high)}")
        ranges.append(Range(PREFIX + name, low, high))
    return tuple(ranges)


def read_study_losses(checks: Checks, top: Mapping[str, Any]) -> tuple[Path | None, Losses | None]:
    """The study's ``losses`` file (relative to the study file), read; (None, None) without one."""
    if LOSSES_KEY not in top:
        return None, None
    given = top[LOSSES_KEY]
    if not isinstance(given, str) or not given:
        raise checks.fail(LOSSES_KEY, f"takes the path of a losses file (TOML), not {type_name(given)}")
    path = checks.path.parent / given
    try:
        return path, read_losses(path)
    except LossesError as error:
        raise checks.fail(LOSSES_KEY, str(error)) from None


def refuse_losses(checks: Checks) -> None:
    """A study of an ideal objective names a losses file: it has no use for one."""
    raise checks.fail(
        LOSSES_KEY,
        "is read by [calibrate] studies and by the brake objectives (" + ", ".join(BRAKE) + ") only, "
        "to predict brake quantities; the other objectives assume ideal heat exchangers",
    )


def require_losses(checks: Checks, objective: str) -> None:
    """A brake objective without a losses file: brake power needs one."""
    raise checks.fail(
        "objective",
        f'{objective} predicts brake power with a losses file: name one at the top of the study file, '
        'losses = "losses.toml"',
    )


def attach_losses(checks: Checks, mode: Any, path: Path | None, losses: Losses | None) -> Any:
    """A [calibrate] mode with the study's losses (the defaults when it fits
    loss values without a losses file), checked: brake quantities measured
    need losses, fitted loss values need a matched brake quantity, and each
    fitted value's bounds hold its start and are values the losses take."""
    fitted = [r for r in mode.ranges if is_loss(r.name)]
    if losses is None and fitted:
        losses = Losses()
    measured = [q for file in mode.files() for q in file.quantities if q in BRAKE_QUANTITIES]
    if measured and losses is None:
        file = next(f for f in mode.files() if measured[0] in f.quantities)
        raise checks.fail(
            file.key,
            f"{file.path} measures {measured[0]}, which is predicted with a losses file: "
            'name one at the top of the study file, losses = "losses.toml"',
        )
    if fitted and not any(q in BRAKE_QUANTITIES for q in mode.match):
        raise checks.fail(
            f"calibrate.{fitted[0].name}",
            f"is fitted, but no brake quantity ({', '.join(BRAKE_QUANTITIES)}) is matched: the loss values "
            "change only those",
        )
    assert losses is not None or not fitted
    for r in fitted:
        key = f"calibrate.{r.name}"
        start = losses.value(r.name.removeprefix(PREFIX))  # type: ignore[union-attr]
        check_start(checks, key, r, start, "the losses'")
        for end in (r.low, r.high):
            try:
                losses.replace(**{r.name.removeprefix(PREFIX): end})  # type: ignore[union-attr]
            except LossesError as error:
                raise checks.fail(key, f"{spelled(end)}: {error.reason}") from None
    return dataclasses.replace(mode, losses=losses, losses_path=path)
