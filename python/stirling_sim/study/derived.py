"""The [derived] rules: values set in every variant, or following another
value, and how they make a variant's deck. Reading them checks that each
value a rule sets fits its deck field and that the rules never go round in
a loop."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable, Mapping

from .. import _core
from ..files.deck import COUNT_LIMIT, COUNT_NAMES, FIELDS, NAMES, Deck, check_count
from .checks import Checks
from .values import DIAMETERS, Value, diameter_values, is_count, spelled


@dataclass(frozen=True)
class Rule:
    """``target = value`` (every variant) or ``target = "source"`` (follows it)."""

    target: str
    value: Value | None = None
    source: str | None = None


@dataclass(frozen=True)
class Derivation:
    """The [derived] rules, in an order where each source comes before the
    rules that follow it."""

    rules: tuple[Rule, ...] = ()

    def consequences(self, name: str, value: Value) -> dict[str, Value]:
        """The deck values that one value sets: itself (or a tube's area and
        perimeter for a diameter) and, through the rules, every value that
        follows it. Counts are checked to be whole (ValueError)."""
        out: dict[str, Value] = {}
        pending = [(name, value)]
        while pending:
            n, v = pending.pop()
            if n in DIAMETERS:
                out.update(diameter_values(n, float(v)))
            elif n in COUNT_NAMES:
                out[n] = check_count(n, v)
            else:
                out[n] = float(v)
            pending.extend((r.target, v) for r in self.rules if r.source == n)
        return out

    def apply(self, base: Deck, varied: Mapping[str, Value]) -> Deck:
        """The variant's deck: the base deck, the varied values and the rules.

        A tube set by its diameter gets its area and perimeter labels
        rewritten to name the diameter, so the deck file says what it holds.
        """
        env: dict[str, Value] = dict(varied)
        for rule in self.rules:
            if rule.source is None:
                env[rule.target] = rule.value  # type: ignore[assignment]
            else:
                env[rule.target] = env[rule.source] if rule.source in env else base[rule.source]
        changes: dict[str, Value] = {}
        labels = list(base.labels)
        for name, value in env.items():
            if name in DIAMETERS:
                for target, derived in diameter_values(name, float(value)).items():
                    changes[target] = derived
                    index = NAMES.index(target)
                    labels[index] = f"{FIELDS[index].description}, {spelled(float(value))} cm inner diameter"
            else:
                changes[name] = value
        return base.replace(**changes, labels=tuple(labels))


def check_consequences(checks: Checks, key: str, name: str, value: Value, derivation: Derivation) -> None:
    """Every deck value that ``value`` sets must fit its field."""
    try:
        values = derivation.consequences(name, value)
    except ValueError as error:  # a count that follows a fraction
        raise checks.fail(key, f"{name} = {value!r}: {error}") from None
    for target, derived in values.items():
        if isinstance(derived, int):
            if abs(derived) > COUNT_LIMIT:
                raise checks.fail(key, f"{name} = {value!r} sets {target} beyond ±{COUNT_LIMIT}")
        elif _core.spell_real(derived) is None:
            raise checks.fail(
                key, f"{name} = {value!r} sets {target} = {derived!r}, which its 21-column field cannot hold"
            )


def read_derived(checks: Checks, derived: Any) -> Derivation:
    """The [derived] table, ordered, each value it sets checked."""
    derived = checks.table("derived", derived)
    rules: dict[str, Rule] = {}
    for name, value in derived.items():
        key = f"derived.{name}"
        checks.variable(key, name)
        if isinstance(value, str):
            source = checks.variable(key, value)
            if source == name:
                raise checks.fail(key, "cannot follow itself")
            rules[name] = Rule(name, source=source)
        else:
            rules[name] = Rule(name, value=checks.deck_value(key, name, value))
    # Each tube's area and perimeter come from one place only.
    for diameter, (area, perimeter) in DIAMETERS.items():
        if diameter in rules:
            for name in (area, perimeter):
                if name in rules:
                    raise checks.fail(f"derived.{name}", f"is set by derived.{diameter} already")
    ordered = _order(checks, rules)
    derivation = Derivation(tuple(ordered))
    for rule in ordered:
        if rule.value is not None:
            check_consequences(checks, f"derived.{rule.target}", rule.target, rule.value, derivation)
    return derivation


def _order(checks: Checks, rules: dict[str, Rule]) -> list[Rule]:
    """The rules with every followed rule target before its followers."""
    ordered: list[Rule] = []
    state: dict[str, str] = {}

    def visit(name: str, chain: tuple[str, ...]) -> None:
        if state.get(name) == "done":
            return
        if state.get(name) == "visiting":
            loop = " -> ".join((*chain[chain.index(name):], name))
            raise checks.fail(f"derived.{name}", f"the rules follow each other round in a loop: {loop}")
        state[name] = "visiting"
        rule = rules[name]
        if rule.source in rules:
            visit(rule.source, (*chain, name))
        state[name] = "done"
        ordered.append(rule)

    for name in rules:
        visit(name, ())
    return ordered


def check_against_rules(
    checks: Checks, mode_name: str, names: Iterable[str], derivation: Derivation, base: Deck
) -> None:
    """The varied values and the rules together: a value is either varied or
    derived, a tube's diameter excludes its area and perimeter, and a rule
    follows only values a variant's deck holds."""
    names = tuple(names)
    ruled = {r.target: r for r in derivation.rules}
    for name in names:
        if name in ruled:
            raise checks.fail(f"derived.{name}", f"is varied in [{mode_name}]; a value is either varied or derived")
    for diameter, (area, perimeter) in DIAMETERS.items():
        if diameter in names or diameter in ruled:
            for name in (area, perimeter):
                if name in names:
                    raise checks.fail(f"{mode_name}.{name}", f"is set by {diameter} already")
                if name in ruled:
                    raise checks.fail(f"derived.{name}", f"is set by {diameter} already")
    for rule in derivation.rules:
        if rule.source in DIAMETERS and rule.source not in names and rule.source not in ruled:
            raise checks.fail(
                f"derived.{rule.target}",
                f"follows {rule.source}, which is neither varied nor set in [derived] "
                "(a deck holds a tube's area and perimeter, not its diameter)",
            )
        if rule.source is not None and is_count(rule.target) and not is_count(rule.source):
            if rule.source not in names and rule.source not in ruled:
                # follows a real of the base deck: check it once here
                check_consequences(checks, f"derived.{rule.target}", rule.source, base[rule.source], derivation)
