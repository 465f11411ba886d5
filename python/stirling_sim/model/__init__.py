"""The engine model from Python: running it (``simulation``, ``workers``),
its output as tables (``run``, ``extremes``) and the works of one cycle
(``cycle_work``), what lies beyond it to the shaft (``losses``,
``regenerator``, ``fixed_point``, ``brake``, ``shaft_power``) and the model held against
measurements (``operating_points``, ``validation``). Each module loads on
first use."""

__all__ = [
    "brake",
    "cycle_work",
    "extremes",
    "fixed_point",
    "losses",
    "operating_points",
    "regenerator",
    "run",
    "shaft_power",
    "simulation",
    "validation",
    "workers",
]


def __getattr__(name: str) -> object:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return importlib.import_module(f".{name}", __name__)
