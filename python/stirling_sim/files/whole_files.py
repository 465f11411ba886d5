"""Files written whole: every file the package writes for a command (a
report, a table, a figure, a deck) is written beside its target under a
temporary name and renamed into place once complete, so that a write that
fails (a full disk, a signal) leaves the earlier file as it was and no part
of a new one. A target that exists and is not a regular file (a folder, a
FIFO, a device) is refused before anything is written: a FIFO would hang
the writer and a device would be replaced by the rename.

A command's outputs go into place together (``StagedFiles``): while a
folder's files are staged, each one written whole stays under its
temporary name until ``commit`` renames them all, with Ctrl-C and SIGTERM
held off for those few renames, so that a command stopped or failing at any
moment leaves either its earlier files or its new ones, never some of each.
"""

from __future__ import annotations

import contextlib
import errno
import os
import signal
import stat
import tempfile
import threading
from typing import Callable, Iterator, Union

__all__ = [
    "NotARegularFile",
    "StagedFiles",
    "current_umask",
    "refuse_special",
    "same_bytes",
    "save_figure",
    "signals_held",
    "stage_files",
    "staged_name",
    "unstage",
    "when_placed",
    "write_whole",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The temporary file's name keeps this much of the target's name, so that
# the whole name stays within the 255 bytes a file system allows.
KEPT_NAME_BYTES = 100


# Permission bits that let someone write a file.
WRITE_BITS = stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH
READ_ONLY = "the file is read-only (its permission bits allow no writing)"


class NotARegularFile(OSError):
    """A target that exists and is not a regular file; ``filename`` is the
    target and ``strerror`` says what it is ("it is a FIFO (named pipe), not
    a regular file")."""


def _kind(mode: int) -> str | None:
    """What a file of this mode is, in words, when it is not a regular file."""
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def refuse_special(path: PathLike) -> None:
    """NotARegularFile when ``path`` exists (after symbolic links) and is
    not a regular file; a missing path or a regular file passes."""
    try:
        info = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return
    kind = _kind(info.st_mode)
    if kind is not None:
        code = errno.EISDIR if kind == "a folder" else errno.EINVAL
        reason = f"it is {kind}" + ("" if kind == "a folder" else ", not a regular file")
        raise NotARegularFile(code, reason, os.fsdecode(path))


def current_umask() -> int:
    """The process's file-mode creation mask: what any new file of the user
    loses of its permissions (a temporary file from mkstemp is its owner's
    only, so it is given these)."""
    # Linux tells the mask without changing it, which matters beside other threads.
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _destination(path: PathLike) -> bytes:
    """Where the file goes: the path, or where a symbolic link at it leads
    (a link to an output is written through, as an ``open`` would)."""
    raw = os.fsencode(path)
    if os.path.islink(raw):
        return os.path.realpath(raw)
    return raw


def write_whole(path: PathLike, write: Callable[[str], object]) -> None:
    """Writes the file ``path`` whole: ``write(partial)`` writes it under a
    temporary name in the same folder, which is then renamed onto ``path``.

    Any failure, ``KeyboardInterrupt`` and other exceptions included,
    removes the temporary file and leaves ``path`` as it was; an OSError
    is raised again naming ``path`` (not the temporary file). A ``path``
    that exists and is not a regular file raises NotARegularFile, and one
    that is read-only (no write permission bits) or not writable
    PermissionError, before anything is written. The new file gets the permission bits of the file
    it replaces, or those of any new file (0666 less the umask). Into a
    folder whose files are staged (``stage_files``), the file stays under its
    temporary name until the folder's ``commit``.
    """
    target = _destination(path)
    shown = os.fsdecode(path)
    refuse_special(target)
    # A file that could not be opened for writing is not replaced by a
    # rename either; one without write permission bits is read-only to
    # every command, as it is to stirling-sim, whoever runs it.
    if os.path.lexists(target):
        if not os.stat(target).st_mode & WRITE_BITS:
            raise PermissionError(errno.EACCES, READ_ONLY, shown)
        if not os.access(target, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), shown)
    folder, name = os.path.split(target)
    try:
        fd, partial = tempfile.mkstemp(
            dir=folder or b".", prefix=b"." + name[:KEPT_NAME_BYTES] + b".", suffix=b".partial"
        )
    except OSError as error:
        raise OSError(error.errno, error.strerror or str(error), shown) from None
    os.close(fd)
    try:
        write(os.fsdecode(partial))
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except FileNotFoundError:
            mode = 0o666 & ~current_umask()
        os.chmod(partial, mode)
        refuse_special(target)  # made one since the check above: never renamed over
        staged = _staging_for(path)
        if staged is not None:
            staged.keep(target, partial)  # renamed into place with the others, by commit
        else:
            os.replace(partial, target)
    except BaseException as error:
        try:
            os.unlink(partial)
        except OSError:
            pass
        if isinstance(error, OSError) and not isinstance(error, NotARegularFile):
            raise OSError(error.errno, error.strerror or str(error), shown) from None
        raise


def save_figure(figure: object, path: PathLike) -> None:
    """Saves a matplotlib figure to ``path`` whole (see ``write_whole``), in
    the format its suffix names (png, svg, pdf)."""
    suffix = os.path.splitext(os.fsdecode(path))[1].lstrip(".").lower() or None
    write_whole(path, lambda partial: figure.savefig(partial, format=suffix))  # type: ignore[attr-defined]


def same_bytes(path: PathLike, data: bytes) -> bool:
    """Whether the regular file ``path`` holds exactly ``data``, reading no
    more of it than ``len(data) + 1`` bytes; a file that is not a regular
    one raises NotARegularFile, one that cannot be read OSError."""
    # Opened without waiting (a FIFO would wait for a writer), then checked.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    with open(fd, "rb") as file:
        kind = _kind(os.fstat(fd).st_mode)
        if kind is not None:
            raise NotARegularFile(errno.EINVAL, f"it is {kind}, not a regular file", os.fsdecode(path))
        found = file.read(len(data) + 1)
    return found == data


# -- a command's files put in place together ------------------------------------


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Ctrl-C (SIGINT) and SIGTERM held off while the block runs: one that
    arrives is delivered, to the handler that was there, once the block
    is done. Only the main thread sets handlers; elsewhere the block runs
    as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    arrived: list[int] = []
    earlier: dict[int, object] = {}
    for number in (signal.SIGINT, signal.SIGTERM):
        handler = signal.getsignal(number)
        if handler is None:  # set outside Python: left alone
            continue
        signal.signal(number, lambda signum, frame: arrived.append(signum))
        earlier[number] = handler
    try:
        yield
    finally:
        for number, handler in earlier.items():
            signal.signal(number, handler)  # type: ignore[arg-type]
        if arrived:
            signal.raise_signal(arrived[0])


def _aside(target: bytes) -> tuple[bool, bytes | None]:
    """Whether ``target`` exists, and a second name (a hard link) that keeps
    it while a new file is renamed over it; None where the file system
    makes no links."""
    if not os.path.lexists(target):
        return False, None
    folder, name = os.path.split(target)
    for _ in range(100):
        kept = os.path.join(folder, b"." + name[:KEPT_NAME_BYTES] + b"." + os.urandom(4).hex().encode() + b".earlier")
        try:
            os.link(target, kept, follow_symlinks=False)
            return True, kept
        except FileExistsError:
            continue
        except OSError:
            return True, None
    return True, None


class StagedFiles:
    """The files written whole into one folder while a command stages them
    (``stage_files``): each waits under its temporary name; ``commit``
    renames them into place together, ``discard`` removes them."""

    def __init__(self, folder: PathLike) -> None:
        self.folder = os.path.realpath(os.fsencode(folder))
        self.files: dict[bytes, bytes] = {}  # each target and its temporary file, in the order written
        self.then: list[Callable[[], None]] = []

    def keep(self, target: bytes, partial: bytes) -> None:
        """Takes a written temporary file for ``target`` (a file written
        twice keeps the second)."""
        earlier = self.files.pop(target, None)
        if earlier is not None and earlier != partial:
            _unlink_quietly(earlier)
        self.files[target] = partial

    def partial(self, path: PathLike) -> bytes | None:
        """The temporary file that holds ``path``'s new content, while staged."""
        return self.files.get(_destination(path))

    def commit(self) -> None:
        """Renames every staged file into place, then runs what waits for
        that (``when_placed``), with Ctrl-C and SIGTERM held off. A rename
        that fails puts back the files renamed before it (and removes the
        others), and raises OSError naming its target."""
        with signals_held():
            placed: list[tuple[bytes, bool, bytes | None]] = []
            target = b""
            try:
                for target, partial in list(self.files.items()):
                    refuse_special(target)
                    existed, kept = _aside(target)
                    placed.append((target, existed, kept))
                    os.replace(partial, target)
                    del self.files[target]
            except BaseException as error:
                for put, existed, kept in reversed(placed):
                    try:
                        if kept is not None:
                            os.replace(kept, put)
                        elif not existed:
                            os.unlink(put)
                    except OSError:
                        pass
                self.discard()
                if isinstance(error, OSError) and not isinstance(error, NotARegularFile):
                    raise OSError(error.errno, error.strerror or str(error), os.fsdecode(target)) from None
                raise
            finally:
                for _, _, kept in placed:
                    if kept is not None:
                        _unlink_quietly(kept)
            then, self.then = self.then, []
            for action in then:
                action()

    def discard(self) -> None:
        """Removes the staged files: the folder keeps its earlier ones."""
        for partial in self.files.values():
            _unlink_quietly(partial)
        self.files.clear()
        self.then.clear()


def _unlink_quietly(path: bytes) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


# The folders whose files are staged now, at most a few (one a command).
_STAGED: list[StagedFiles] = []
_STAGED_GUARD = threading.Lock()


def stage_files(folder: PathLike) -> StagedFiles:
    """Stages the files written whole into ``folder`` from now on, until
    the returned StagedFiles is committed or discarded (``unstage``)."""
    staged = StagedFiles(folder)
    with _STAGED_GUARD:
        _STAGED.append(staged)
    return staged


def unstage(staged: StagedFiles) -> None:
    """Ends the staging: files written whole go straight into place again."""
    with _STAGED_GUARD:
        if staged in _STAGED:
            _STAGED.remove(staged)


def _staging_for(path: PathLike) -> StagedFiles | None:
    """The staging of the folder ``path`` is in (as named, before any
    symbolic link at ``path`` itself)."""
    return _staging_of(os.path.dirname(os.path.abspath(os.fsencode(path))))


def _staging_of(folder: bytes) -> StagedFiles | None:
    if not _STAGED:
        return None
    folder = os.path.realpath(folder)
    with _STAGED_GUARD:
        return next((s for s in reversed(_STAGED) if s.folder == folder), None)


def staged_name(path: PathLike) -> PathLike:
    """Where ``path``'s newly written content is now: its temporary file
    while staged, else ``path``."""
    staged = _staging_for(path)
    partial = staged.partial(path) if staged is not None else None
    return os.fsdecode(partial) if partial is not None else path


def when_placed(folder: PathLike, action: Callable[[], None]) -> None:
    """Runs ``action`` once the folder's staged files are in place (at
    once where none are staged): the removal of files the new ones take
    the place of."""
    staged = _staging_of(os.path.abspath(os.fsencode(folder)))
    if staged is None:
        action()
    else:
        staged.then.append(action)
