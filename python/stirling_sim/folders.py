"""Where a run's report, figures and tables, or a study's files, go: the
folder beside the deck or study file named after it, created when missing."""

from __future__ import annotations

import os
from pathlib import Path


class FolderError(Exception):
    """A folder that cannot take what is asked of it: it holds another
    study, a study runs there now, or its files would replace the input."""


class FolderWriteError(FolderError):
    """A folder that cannot be created or written into, or a file in it
    that cannot be written; the message names it, with the system's reason."""


def default_run_folder(path: Path) -> Path:
    """The folder beside a deck (or study file) that holds its results: its
    name without its suffix (``engines/helium.deck`` -> ``engines/helium/``),
    or the name with ``-run`` added when it has no suffix."""
    if path.suffix:
        return path.with_suffix("")
    return path.with_name(path.name + "-run")


def prepare_folder(folder: Path) -> Path:
    """The folder, created with its parents when missing, checked to be
    writable (FolderWriteError)."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise FolderWriteError(f"cannot create the folder {folder}: {error.strerror or error}") from None
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FolderWriteError(f"cannot write into the folder {folder}: permission denied")
    return folder
