"""Files written whole: every file the package writes for a command (a
report, a table, a figure, a deck) is written beside its target under a
temporary name and renamed into place once complete, so that a write that
fails (a full disk, a signal) leaves the earlier file as it was and no part
of a new one. A target that exists and is not a regular file (a folder, a
FIFO, a device) is refused before anything is written: a FIFO would hang
the writer and a device would be replaced by the rename.
"""

from __future__ import annotations

import errno
import os
import stat
import tempfile
from typing import Callable, Union

__all__ = ["NotARegularFile", "current_umask", "refuse_special", "same_bytes", "save_figure", "write_whole"]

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
    it replaces, or those of any new file (0666 less the umask).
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
