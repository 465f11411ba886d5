"""The files the package reads and writes: engine decks and what their
values mean (``deck``, ``deck_values``), ``results`` reports
(``results_reader``), measurements (``measured``), output folders
(``folders``), files written whole (``whole_files``), tables as CSV
(``table_csv``) and the numbers of TOML files (``toml_numbers``). Each module loads
on first use."""

__all__ = ["deck", "deck_values", "folders", "measured", "results_reader", "table_csv", "toml_numbers", "whole_files"]


def __getattr__(name: str) -> object:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return importlib.import_module(f".{name}", __name__)
