"""Which runs a figure draws, and what its legend calls them.

Every figure of runs against speed takes one Run, a mapping from label to
Run, or a list of Runs labelled by their decks' names (``labelled_runs``);
several runs are drawn side by side, each in its own colour. A P–V diagram
of several runs is drawn at one speed they all hold (``one_speed``,
``shared_speed``).
"""

from __future__ import annotations

import numbers
from typing import Iterable, Iterator, Mapping, Sequence, Union

from ..files.deck import display_text
from ..model.run import Run, speeds_text

__all__ = ["Labelled", "Pairs", "Runs", "Styles", "distinct_labels", "labelled_runs", "one_speed", "shared_speed"]

# What the figure functions take: one Run, a mapping from label to Run, or a list of Runs.
Runs = Union[Run, Mapping[str, Run], Sequence[Run]]
Labelled = list[tuple[str, Run]]
# Each run's colour, line style and marker, in the runs' order; None for run_styles'.
Styles = Union[Sequence[Mapping[str, str]], None]


class Pairs(Mapping[str, Run]):
    """Runs already labelled, as (label, Run) pairs: drawn in their order
    under their labels, a label that repeats included (a dict would keep
    one run of it). A figure takes it as it takes a mapping."""

    def __init__(self, pairs: Labelled) -> None:
        self.pairs = list(pairs)

    def items(self):  # type: ignore[override]
        return list(self.pairs)

    def __getitem__(self, label: str) -> Run:
        for key, run in self.pairs:
            if key == label:
                return run
        raise KeyError(label)

    def __iter__(self) -> Iterator[str]:
        return (label for label, _ in self.pairs)

    def __len__(self) -> int:
        return len(self.pairs)


def distinct_labels(names: Sequence[str]) -> list[str]:
    """The names, each made distinct: a name met again gets its count, "air-engine (2)"."""
    taken = set(names)
    seen: dict[str, int] = {}
    out = []
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        label = name
        if seen[name] > 1:
            n = seen[name]
            while f"{name} ({n})" in taken:
                n += 1
            label = f"{name} ({n})"
            taken.add(label)
        out.append(label)
    return out


def labelled_runs(runs: Runs) -> Labelled | None:
    """Several runs as (label, Run) pairs in their order, or None for a single Run.

    A mapping gives its own labels; a list is labelled by the decks' names,
    made distinct. Anything but Runs raises TypeError; no run at all ValueError.
    """
    if isinstance(runs, Run):
        return None
    if isinstance(runs, Mapping):
        pairs = [(str(label), run) for label, run in runs.items()]
    elif isinstance(runs, Iterable) and not isinstance(runs, (str, bytes)):
        listed = list(runs)
        wrong = [r for r in listed if not isinstance(r, Run)]
        if wrong:
            raise TypeError(f"a figure takes Runs, not {type(wrong[0]).__name__}")
        pairs = list(zip(distinct_labels([r.name for r in listed]), listed))
    else:
        raise TypeError(f"a figure takes a Run, a mapping from label to Run or a list of Runs, not {type(runs).__name__}")
    for label, run in pairs:
        if not isinstance(run, Run):
            raise TypeError(f"{display_text(label)}: a figure takes Runs, not {type(run).__name__}")
    if not pairs:
        raise ValueError("no run to draw")
    # Labels from file names or decks may hold bytes that are not UTF-8: drawn as U+FFFD.
    return [(display_text(label), run) for label, run in pairs]


def one_speed(speeds: Sequence[float] | float | None) -> float | None:
    """The one shared speed of a comparison's P–V diagram: a number, or a list of one."""
    if speeds is None:
        return None
    if isinstance(speeds, numbers.Real) and not isinstance(speeds, bool):
        return float(speeds)
    values = list(speeds) if isinstance(speeds, Iterable) else [speeds]
    if len(values) != 1 or isinstance(values[0], bool) or not isinstance(values[0], numbers.Real):
        raise ValueError(f"several runs are drawn in one P–V diagram at one shared speed, not {speeds!r}")
    return float(values[0])


def shared_speed(runs: Labelled) -> float:
    """The speed at which to compare P–V loops: the first run's peak when
    every run holds it, else the speed all hold nearest to it (the slower of
    two as near). ValueError when no speed is held by every run."""
    common = set(runs[0][1].speeds.tolist())
    for _, run in runs[1:]:
        common &= set(run.speeds.tolist())
    if not common:
        raise ValueError(
            "no speed is held by every run ("
            + "; ".join(f"{label}: {speeds_text(run.speeds)}" for label, run in runs)
            + "); simulate a speed they share"
        )
    target = float(runs[0][1].peak["speed_hz"])
    return min(common, key=lambda s: (abs(s - target), s))
