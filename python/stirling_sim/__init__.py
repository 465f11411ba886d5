"""stirling_sim: the two-piston Stirling engine simulator from Python.

    from stirling_sim import Deck, simulate
    from stirling_sim.figures.engine import performance

    deck = Deck.read("examples/helium-engine.deck")
    run = simulate(deck)
    performance(run)

``Deck`` reads, changes and writes engine decks; ``simulate`` runs the
program's speed sweep in process, or only chosen speeds
(``simulate(deck, speeds=[41.67, 100])``), and ``simulate_many``
those of many decks at once; ``read_results`` reads any
``results`` report; a ``Run`` holds the report as pandas tables.
``read_measured`` reads measurements of an engine and ``validate``
compares the model with them. ``brake`` adds what lies beyond the model
(finite heat transfer in the tubes, conduction and friction, read by
``read_losses``) to give brake power, and ``brake_many`` that of many
decks at once. Figures are
in ``stirling_sim.figures`` (``figures.engine``, ``figures.brake``), design studies in ``stirling_sim.study``
(``read_study``, ``run_study``), the ``stirling`` command in
``stirling_sim.cli``.
"""

from ._version import __version__
from .model.brake import brake, brake_many  # the function, never the module of the same name
from .files.deck import Deck, DeckError, DeckField, DeckWarning

# The rest load on first use (``stirling_sim.simulate``, or ``from
# stirling_sim import simulate``): numpy and pandas take most of a second to
# import, which a command that only reads a deck or prints its help never
# needs. Each name, and the module that holds it.
_LAZY = {
    "Extreme": "model.extremes",
    "Friction": "model.losses",
    "Losses": "model.losses",
    "LossesError": "model.losses",
    "LossesWarning": "model.losses",
    "read_losses": "model.losses",
    "MeasuredError": "files.measured",
    "read_measured": "files.measured",
    "ResultsError": "files.results_reader",
    "read_results": "files.results_reader",
    "CYCLE_COLUMNS": "model.run",
    "SPEED_TABLE_COLUMNS": "model.run",
    "SUMMARY_COLUMNS": "model.run",
    "EngineReport": "model.run",
    "Overflow": "model.run",
    "Run": "model.run",
    "cpu_count": "model.simulation",
    "simulate": "model.simulation",
    "simulate_many": "model.simulation",
    "validate": "model.validation",
}


def __getattr__(name: str) -> object:
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


__all__ = [
    "__version__",
    "CYCLE_COLUMNS",
    "SPEED_TABLE_COLUMNS",
    "SUMMARY_COLUMNS",
    "Deck",
    "DeckError",
    "DeckField",
    "DeckWarning",
    "EngineReport",
    "Extreme",
    "Friction",
    "Losses",
    "LossesError",
    "LossesWarning",
    "MeasuredError",
    "Overflow",
    "ResultsError",
    "Run",
    "brake",
    "brake_many",
    "cpu_count",
    "read_losses",
    "read_measured",
    "read_results",
    "simulate",
    "simulate_many",
    "validate",
]
