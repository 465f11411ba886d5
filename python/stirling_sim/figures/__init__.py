"""The figures: what every figure shares (``style``), what cannot be
drawn as a number (``gaps``), and one module per family: the engine
(``engine``), designs side by side (``comparison``), brake power
(``brake``), the model against measurements (``parity``). Only this
subpackage draws. Each module loads on first use."""

__all__ = ["brake", "comparison", "engine", "gaps", "parity", "style"]


def __getattr__(name: str) -> object:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return importlib.import_module(f".{name}", __name__)
