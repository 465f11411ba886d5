"""Where a run's report, figures and tables, or a study's files, go: the
folder beside the deck or study file named after it, created when missing;
the checks made before anything is written there, so that no file the
command reads is written over and a file that cannot be written is found
before the work that would fill it; and the hold a command or a study
keeps on its folder while it runs (``claim_folder``, ``lock_folder``), so
that no two write there at once."""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping, Sequence, Union

from .whole_files import NotARegularFile, StagedFiles, refuse_special, stage_files, unstage

__all__ = [
    "HOLD_HOOK",
    "LOCK",
    "FolderClaim",
    "FolderError",
    "FolderInUse",
    "FolderLock",
    "FolderWriteError",
    "Inputs",
    "check_not_inputs",
    "check_outputs",
    "claim_folder",
    "default_run_folder",
    "default_speeds_folder",
    "lock_folder",
    "make_folder",
    "remove_folders",
    "same_file",
    "wait_while_test_holds",
]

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


class FolderInUse(FolderError):
    """A folder that another command or study holds now (``lock_folder``):
    ``holder`` says which ("stirling brake, process 4242"), when it said."""

    def __init__(self, folder: Path, study: bool, holder: str) -> None:
        self.folder = folder
        self.holder = holder
        who = "another study" if study else "another command"
        super().__init__(f"{folder} is in use by {who} running now" + (f" ({holder})" if holder else ""))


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


# -- one command or study at a time in a folder ------------------------------------

# The file a command or a study locks in its folder while it runs; it is
# removed when the last hold on it ends.
LOCK = ".stirling.lock"
# Tests only: a folder's holder waits, once it holds the folder, while the
# file this names exists (so that a second command finds the folder held).
HOLD_HOOK = "STIRLING_TEST_HOLD_FOLDER"


@dataclass
class _Hold:
    fd: int
    path: Path
    thread: int
    count: int = 1


# The folders this process holds, by device and inode: the command's hold
# and the study's own on the same folder are one lock.
_HOLDS: dict[tuple[int, int], _Hold] = {}
_HOLDS_GUARD = threading.Lock()


@dataclass
class FolderLock:
    """A hold on a folder: ``release`` lets it go (once)."""

    key: tuple[int, int]
    released: bool = False

    def release(self) -> None:
        """Ends this hold; the last one of the process removes the lock file and unlocks it."""
        if self.released:
            return
        self.released = True
        with _HOLDS_GUARD:
            hold = _HOLDS[self.key]
            hold.count -= 1
            if hold.count:
                return
            del _HOLDS[self.key]
        # Removed while still locked: whoever opened it meanwhile finds, once
        # it has the lock, that the name leads elsewhere, and tries again.
        try:
            os.unlink(hold.path)
        except OSError:
            pass
        os.close(hold.fd)


def _holder(fd: int) -> tuple[bool, str]:
    """What the lock file says of its holder: whether it is a study, and who."""
    try:
        text = os.pread(fd, 512, 0).decode("utf-8", "replace")
    except OSError:
        return False, ""
    lines = text.splitlines()
    if len(lines) < 3 or not lines[2].isdigit():
        return False, ""
    return lines[0] == "study", f"{lines[1]}, process {lines[2]}"


def lock_folder(folder: Path, holder: str, study: bool = False) -> FolderLock:
    """Holds ``folder`` for this process until ``release``: FolderInUse
    when another process holds it, or another thread of this one (this
    thread may hold it again: a command's hold and its study's are one);
    FolderWriteError when its lock file cannot be made. ``holder`` names
    the holder in another's refusal ("stirling brake")."""
    try:
        info = os.stat(folder)
    except OSError as error:
        raise FolderWriteError(f"cannot write into the folder {folder}: {error.strerror or error}") from None
    key = (info.st_dev, info.st_ino)
    with _HOLDS_GUARD:
        hold = _HOLDS.get(key)
        if hold is not None:
            if hold.thread != threading.get_ident():
                raise FolderInUse(folder, *_holder(hold.fd))
            hold.count += 1
            return FolderLock(key)
    path = folder / LOCK
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise FolderWriteError(f"cannot write into the folder {folder}: {error.strerror or error}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            held = _holder(fd)
            os.close(fd)
            raise FolderInUse(folder, *held) from None
        except OSError as error:
            # A file system without locks (ENOLCK, EOPNOTSUPP): the folder is
            # used as before, unguarded; anything else ends the command.
            if error.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS):
                os.close(fd)
                raise FolderWriteError(f"cannot write into the folder {folder}: {error.strerror or error}") from None
        # The last holder may have removed the file between the open and the lock.
        try:
            named = os.stat(path)
        except OSError:
            named = None
        opened = os.fstat(fd)
        if named is not None and (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino):
            break
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{'study' if study else 'command'}\n{holder}\n{os.getpid()}\n".encode("utf-8", "replace"), 0)
    except OSError:
        pass  # who holds it is only said in a refusal
    with _HOLDS_GUARD:
        _HOLDS[key] = _Hold(fd, path, threading.get_ident())
    return FolderLock(key)


def wait_while_test_holds() -> None:
    """For tests only: waits while the file that HOLD_HOOK names exists, so
    that a test can find the folder held, and stop its holder there."""
    hold = os.environ.get(HOLD_HOOK)
    while hold and os.path.exists(hold):
        time.sleep(0.02)


@dataclass
class FolderClaim:
    """A command's folder while it runs: created when missing, held
    (``lock_folder``) and, unless it is a study's, its files staged, so that
    they go into place together (``commit``). ``release`` removes what is
    staged and not committed, lets the folder go, and removes the folders
    the claim created where they are left empty."""

    folder: Path
    created: list[Path]
    lock: FolderLock
    staged: StagedFiles | None = None

    def commit(self) -> None:
        """Puts the staged files in place together (OSError naming one that could not be)."""
        if self.staged is not None:
            try:
                self.staged.commit()
            finally:
                unstage(self.staged)
                self.staged = None

    def release(self) -> None:
        if self.staged is not None:
            self.staged.discard()
            unstage(self.staged)
            self.staged = None
        self.lock.release()
        remove_folders(self.created)


def claim_folder(folder: Path, holder: str, staged: bool = True, study: bool = False) -> FolderClaim:
    """The folder made (``make_folder``) and held for a command
    (``lock_folder``), its files staged unless ``staged`` is False;
    FolderWriteError or FolderInUse, leaving no folder it made."""
    created = make_folder(folder)
    try:
        lock = lock_folder(folder, holder, study)
    except BaseException:
        remove_folders(created)
        raise
    return FolderClaim(folder, created, lock, stage_files(folder) if staged else None)
