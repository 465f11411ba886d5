"""Tables as CSV files: a header row, then one row per table row, every
real spelled as ``number_text`` spells it (the shortest digits that read
back to the same double, NaN as ``NaN``), without the index.

``write_csv`` writes exactly the bytes of pandas'
``to_csv(index=False, na_rep="NaN", float_format=number_text)``, a block
of rows at a time: pandas calls ``number_text`` once per cell and writes
through its own machinery, which takes minutes and gigabytes for a table of
millions of rows; here each column of a block is spelled in one pass, and
only that block's text is held at once. Tables whose columns it does not
know (dates, categories, ...) are written by pandas itself.
"""

from __future__ import annotations

import csv
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["BLOCK_ROWS", "write_csv"]

# Rows spelled and written at a time.
BLOCK_ROWS = 65536
NAN_TEXT = "NaN"


def _spelled(column: np.ndarray) -> list[Any]:
    """One block of a column as the cells the CSV writer takes: reals as
    ``number_text`` spells them, whole numbers and truth values as text,
    other objects as they are (NaN and None as NaN), as pandas gives them."""
    kind = column.dtype.kind
    if kind == "f":
        cells: list[Any] = list(map(float.__repr__, column.tolist()))
        for row in np.flatnonzero(np.isnan(column)).tolist():
            cells[row] = NAN_TEXT
        return cells
    if kind in "iub":
        return list(map(str, column.tolist()))
    import pandas as pd

    cells = column.tolist()
    for row in np.flatnonzero(pd.isna(column)).tolist():
        cells[row] = NAN_TEXT
    return cells


def _plain(table: pd.DataFrame) -> bool:
    """Whether every column is one that ``_spelled`` spells as pandas does."""
    names = list(table.columns)
    if not names or len(set(names)) != len(names) or not all(isinstance(n, str) for n in names):
        return False
    return all(isinstance(d, np.dtype) and (d == np.float64 or d.kind in "iubO") for d in table.dtypes)


def write_csv(table: pd.DataFrame, path: str) -> None:
    """Writes ``table`` to the file ``path`` as CSV (see the module's notes)."""
    from ..text import number_text

    if not _plain(table):
        table.to_csv(path, index=False, na_rep=NAN_TEXT, float_format=number_text)
        return
    columns = [table[name].to_numpy() for name in table.columns]
    # Cells of reals and whole numbers never need quotes: those rows are
    # joined directly; a table with text goes through the CSV writer.
    quoting = any(c.dtype.kind == "O" for c in columns)
    with open(path, "w", encoding="utf-8", newline="") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(list(table.columns))
        for start in range(0, len(table), BLOCK_ROWS):
            cells = [_spelled(c[start : start + BLOCK_ROWS]) for c in columns]
            if quoting:
                writer.writerows(zip(*cells))
            else:
                file.write("\n".join(map(",".join, zip(*cells))))
                file.write("\n")
