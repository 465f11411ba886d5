"""Where a run's report, figures and tables, or a study's files, go: the
folder beside the deck or study file named after it, created when missing;
and the checks made before anything is written there, so that no file the
command reads is written over and a file that cannot be written is found
before the work that would fill it."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import Iterable, Mapping, Sequence, Union

from .whole_files import NotARegularFile, refuse_special

# The files a command reads, each with what it is: {"the deck": path}, or
# pairs where several inputs are called alike ([("the input", a), ("the input", b)]).
Inputs = Union[Mapping[str, Path], Sequence[tuple[str, Path]]]

# Permission bits that let someone write a file. A file with none of them is
# read-only to every command, as it is to stirling-sim, whoever runs it.
WRITE_BITS = stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH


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


def default_speeds_folder(path: Path) -> Path:
    """The folder beside a deck that holds its runs at chosen speeds, apart
    from its sweep's: ``engines/helium.deck`` -> ``engines/helium-speeds/``."""
    return path.with_name((path.stem if path.suffix else path.name) + "-speeds")


def make_folder(folder: Path) -> list[Path]:
    """Creates the folder with its missing parents and checks it is writable
    (FolderWriteError); returns the folders created, the outermost first."""
    missing = []
    for candidate in (folder, *folder.parents):
        if os.path.lexists(candidate):
            if not candidate.is_dir():
                kind = "a file" if candidate.is_file() else "not a folder"
                if candidate == folder:
                    raise FolderWriteError(f"cannot put files into {folder}: it is {kind}")
                raise FolderWriteError(f"cannot create the folder {folder}: {candidate} is {kind}")
            break
        missing.append(candidate)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise FolderWriteError(f"cannot create the folder {folder}: {error.strerror or error}") from None
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FolderWriteError(f"cannot write into the folder {folder}: permission denied")
    return missing[::-1]


def remove_folders(created: Iterable[Path]) -> None:
    """Removes folders that ``make_folder`` created, innermost first, where
    they are still empty."""
    for folder in reversed(list(created)):
        try:
            folder.rmdir()
        except OSError:
            return


def same_file(a: Path, b: Path) -> bool:
    """Whether two names lead to the same file (the same device and inode:
    the same name, a hard link, a symbolic link); False when either is missing."""
    try:
        first, second = os.stat(a), os.stat(b)
    except (OSError, ValueError):
        return False
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def check_outputs(outputs: Iterable[Path], inputs: Inputs) -> None:
    """Checks, before anything is computed, the files a command will write.

    ``inputs`` names the files the work is made from ({"the deck": path}).
    An output that is one of them (the same file under any name) raises
    FolderError; one that is a folder or any other file that is not a
    regular one (a FIFO, a device), or a file that cannot be written (no
    write permission bits, or no permission), raises FolderWriteError.
    Missing outputs pass: their folder was checked when it was made.
    """
    outputs = list(outputs)
    check_not_inputs(outputs, inputs)
    for output in outputs:
        try:
            info = os.stat(output)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise FolderWriteError(f"cannot write {output}: {error.strerror or error}") from None
        if stat.S_ISDIR(info.st_mode):
            raise FolderWriteError(f"cannot write {output}: it is a folder")
        try:
            refuse_special(output)
        except NotARegularFile as error:
            raise FolderWriteError(f"cannot write {output}: {error.strerror}") from None
        if not info.st_mode & WRITE_BITS:
            raise FolderWriteError(f"cannot write {output}: it is read-only (its permission bits allow no writing)")
        if not os.access(output, os.W_OK):
            raise FolderWriteError(f"cannot write {output}: permission denied")


def check_not_inputs(outputs: Iterable[Path], inputs: Inputs) -> None:
    """FolderError when writing one of ``outputs`` would replace one of the
    ``inputs`` (see ``check_outputs``)."""
    named = inputs.items() if isinstance(inputs, Mapping) else inputs
    for output in outputs:
        for what, source in named:
            if same_file(output, source):
                raise FolderError(
                    f"writing {output} would replace {what} {source} (the same file); choose another --out"
                )
