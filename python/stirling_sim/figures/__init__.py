"""The figures, the only part of the package that draws: what every figure
shares (``style``: colours, axes, speeds; ``notes``: titles, the notes and
warnings at a figure's foot, values in words), what cannot be drawn as a
number (``gaps``), which runs a figure draws and their labels (``runs``),
and one module per family, each figure one function of one run or several:
the engine (``engine``), brake power (``brake``), the model against
measurements (``parity``) and a study's objective (``study``).
``comparison`` keeps the names scripts used for designs side by side. Each
module loads on first use."""

__all__ = ["brake", "comparison", "engine", "gaps", "notes", "parity", "runs", "study", "style"]


def __getattr__(name: str) -> object:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return importlib.import_module(f".{name}", __name__)
