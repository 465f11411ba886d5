"""Designs side by side under the names scripts have used: the
performance, P–V and energy-balance figures of runs already labelled,
(label, Run) pairs in their order. Each figure is ``engine``'s own, which
takes one Run, a mapping or a list; the labelling of runs is in ``runs``.
"""

from __future__ import annotations

from matplotlib.figure import Figure

from . import engine
from .engine import ENERGY_IDENTITY, ENERGY_PANELS
from .runs import Labelled, Pairs, Runs, Styles, distinct_labels, labelled_runs, one_speed, shared_speed

__all__ = [
    "ENERGY_IDENTITY",
    "ENERGY_PANELS",
    "Labelled",
    "Runs",
    "Styles",
    "distinct_labels",
    "energy_balance",
    "labelled_runs",
    "one_speed",
    "performance",
    "pv_diagram",
    "shared_speed",
]


def performance(runs: Labelled, styles: Styles = None) -> Figure:
    """``engine.performance`` of labelled runs."""
    return engine.performance(Pairs(runs), styles)


def pv_diagram(runs: Labelled, speed: float | None = None, styles: Styles = None) -> Figure:
    """``engine.pv_diagram`` of labelled runs at one speed they all hold (by default ``shared_speed``)."""
    return engine.pv_diagram(Pairs(runs), speed, styles)


def energy_balance(runs: Labelled, styles: Styles = None) -> Figure:
    """``engine.energy_balance`` of labelled runs."""
    return engine.energy_balance(Pairs(runs), styles)
