"""Which run a folder's outputs come from.

Each command that writes into a folder records there, in
``stirling-outputs.json``, the run its files come from and the files it
wrote. Before a command writes into a folder it reads that record: a folder
whose recorded files, still there, come from another run is refused, so
that no command replaces or mixes in with what another command, or another
run, wrote there. The same run again (the same deck values and labels and
speeds, the same report, the same comparison) may write over its own files, and the
commands of one run share a folder: ``stirling run`` writes a deck's
report, ``stirling plot`` and ``stirling export`` of that report add the
figures and the tables.

The same command given the same input files (by name) again replaces its
own earlier outputs there, even when an input's content or the options
(the speeds asked for, a format) have changed since: ``check_folder`` says
so (``Replacing``), and ``record`` removes those of its earlier files that
the new run did not write again. A file another command wrote, or the
same command with other input files, is still refused, and the refusal
says which of these differs.

Some commands write files that depend on more than the run they share a
folder with: ``stirling brake`` writes the brake power of a deck's run with
a losses file. Such a file records that part (``Origin.part``), and another
part replacing it is refused as another run is.

A study's folder is the study's: ``stirling study`` records its files
there as a study's (``study_run``), so that no other command writes among
them and no study writes among another command's files. One study from
another in that folder its own record tells apart (study.json): the same
study goes on there with ``--resume``, and is never replaced by running it
again, since its variants may have taken hours of a cluster's time.

``stirling deck set`` writes one file that its ``--out`` names, not a
folder of outputs: it keeps no record, and an ``--out`` that exists is
replaced only by the same bytes.

A folder without a record, and files the record does not name, are taken
as before: a report that stirling-sim wrote there is replaced by the same
rules as stirling-sim's.

A command holds its folder while it runs and stages its files there
(``files.folders.claim_folder``): the record is written last among them,
and ``record`` reads the new files where they wait, so that the files and
their record go into place together.
"""

from __future__ import annotations

import hashlib
import json
import os
import time
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Iterable, Sequence

from ..files.deck import Deck
from ..text import speed_text
from ..files.whole_files import staged_name, when_placed, write_whole

RECORD = "stirling-outputs.json"
# What the record says about itself, for a person who opens it.
ABOUT = (
    "The run the files of this folder come from, written by the stirling command. A stirling command "
    "refuses to write here for another run while these files are here; remove them, or write elsewhere."
)


class RecordError(Exception):
    """A record that cannot be read as one (damaged, or someone else's file
    of that name), or cannot be written; ``path`` is the record, and the
    message names it with the reason."""

    def __init__(self, path: Path, message: str) -> None:
        super().__init__(message)
        self.path = path


@dataclass(frozen=True)
class Origin:
    """The run a command's outputs come from.

    ``key`` is the same for the same run, whichever command writes it;
    ``what`` names the run in messages ("the sweep of engines/helium.deck").
    ``part`` tells apart files of one run that depend on more than it (the
    losses of a brake table), and ``part_what`` names them ("the brake power
    of engines/helium.deck with losses.toml"); ``invocation`` is the command
    and its input files' names (see ``invoked``), the same when a command is
    given again on the same files, whatever they hold now and whatever its
    options; ``command``, ``inputs`` (as given) and ``options`` ("--speed 50
    100") say it in words. ``deck`` is the name of the deck it ran
    ("helium"), when known: what the figures of its report are titled.
    ``earlier_invocation`` is how records written before they kept the
    options named the same command line: the command, its input files'
    names and its options together."""

    key: str
    what: str
    part: str = ""
    part_what: str = ""
    invocation: str = ""
    deck: str | None = None
    command: str = ""
    inputs: tuple[str, ...] = ()
    options: str = ""
    earlier_invocation: str = ""


@dataclass(frozen=True)
class Written:
    """A recorded file: the command that wrote it, its size and time of
    change then, for a report the SHA-256 of its bytes, and the ``what``,
    ``part``, ``invocation``, ``inputs`` and ``options`` of the Origin it was
    written for (``options`` None: a record that did not say)."""

    command: str
    size: int
    changed_ns: int
    sha256: str | None = None
    what: str = ""
    part: str = ""
    invocation: str = ""
    inputs: tuple[str, ...] = ()
    options: str | None = None


@dataclass(frozen=True)
class Recorded:
    """A folder's record: its run, when it was last written, and the files it names."""

    key: str
    what: str
    when: str
    files: dict[str, Written]
    deck: str | None = None


def _difference(written: Written, mine: Origin) -> str:
    """What sets a recorded file's command line apart from this one, in a
    few words after a comma: another command, or other input files
    (empty where the record does not say)."""
    if not mine.command:
        return ""
    if written.command != mine.command:
        theirs = f"stirling {written.command}" + (f" of {', '.join(written.inputs)}" if written.inputs else "")
        return f", made by another command ({theirs}, not stirling {mine.command} of {', '.join(mine.inputs)})"
    if not written.inputs:
        return ""
    if len(written.inputs) == len(mine.inputs):
        pairs = [(a, b) for a, b in zip(written.inputs, mine.inputs) if a != b]
    else:
        pairs = [(", ".join(written.inputs), ", ".join(mine.inputs))]
    if not pairs:  # the same names, from another working folder
        return ", made from input files of the same names in another folder"
    return ", made from other input files (" + "; ".join(f"{a}, not {b}" for a, b in pairs) + ")"


@dataclass
class OtherRun(Exception):
    """The folder holds files of another run: ``path`` is the one a command
    would replace, or else one of them; ``mine`` names the command's own run."""

    path: Path
    recorded: Recorded
    mine: Origin
    replaced: bool

    def __str__(self) -> str:
        written = self.recorded.files[self.path.name]
        command = written.command
        what = written.what or self.recorded.what
        if what in (self.mine.what, self.mine.part_what):  # the same file names, other bytes: say when
            what += f" as it was at {self.recorded.when}"
        else:
            what += f", {self.recorded.when}"
        differs = _difference(written, self.mine)
        if self.replaced:
            return f"writing {self.path} would replace the output of another run (stirling {command}: {what}){differs}"
        return (
            f"{self.path.parent} holds the output of another run (stirling {command}: {what}; "
            f"{self.path.name}, ...){differs}"
        )


def _options_said(options: str) -> str:
    return options or "no options"


@dataclass(frozen=True)
class Replacing:
    """The folder holds only the earlier output of the same command with the
    same input files (by name), of another run (an input edited since, or
    other options): the command replaces it; ``line`` says so, and what changed."""

    folder: Path
    recorded: Recorded
    files: list[Path]
    mine: Origin

    def line(self) -> str:
        first = self.recorded.files[self.files[0].name]
        what = first.what or self.recorded.what
        head = f"replacing the earlier output of stirling {first.command} in {self.folder} ({what}, {self.recorded.when})"
        if first.options is not None and first.options != self.mine.options:
            return (
                f"{head}: its options have changed ({_options_said(first.options)} before, "
                f"{_options_said(self.mine.options)} now)"
            )
        return f"{head}: its input files have changed since"


# -- the runs ----------------------------------------------------------------


def _digest(*parts: object) -> str:
    return hashlib.sha256(json.dumps(parts, separators=(",", ":")).encode()).hexdigest()


def file_digest(path: Path) -> str:
    """The SHA-256 of a file's bytes (OSError when it cannot be read)."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _shown(path: Path) -> str:
    return os.fsdecode(path).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def deck_run(deck: Deck, path: Path, speeds: Sequence[float] | None = None) -> Origin:
    """The sweep of a deck read from ``path``, or its run at chosen
    ``speeds``: the same values and labels (as the program reads them,
    whatever the file's spelling) and speeds are the same run."""
    digest = _digest([repr(deck[name]) for name in deck.names], [label.hex() for label in deck.label_bytes()])
    if speeds is None:
        return Origin(_digest("sweep", digest), f"the sweep of {_shown(path)}", deck=deck.name)
    chosen = sorted(float(s) for s in speeds)
    hertz = ", ".join(speed_text(s) for s in chosen)
    return Origin(_digest("speeds", digest, [repr(s) for s in chosen]), f"{_shown(path)} at {hertz} Hz", deck=deck.name)


def report_run(path: Path) -> Origin:
    """The run of a results report: the run its folder's record names for
    it while the report is as that run wrote it, else the report's own bytes."""
    try:
        recorded = read_record(path.parent)
    except RecordError:
        recorded = None
    written = recorded.files.get(path.name) if recorded is not None else None
    if recorded is not None and written is not None and _stat(path) == (written.size, written.changed_ns):
        return Origin(recorded.key, recorded.what, deck=recorded.deck)
    digest = file_digest(path)
    # A copy of the folder changes the times, not the bytes.
    if recorded is not None and written is not None and written.sha256 == digest:
        return Origin(recorded.key, recorded.what, deck=recorded.deck)
    return Origin(_digest("report", digest), f"the report {_shown(path)}")


def _value_text(value: object) -> str:
    if isinstance(value, float):
        # A speed as typed (SpeedArgument keeps it: 2500rpm), else as the text module spells one.
        return getattr(value, "text", None) or speed_text(value)
    return str(value)


def options_text(options: dict[str, object]) -> str:
    """Options in words, as typed on a command line: ``--speed 50 100
    --format png``; one that is None (not given) is left out."""
    words = []
    for name, value in options.items():
        if value is None or value is False:
            continue
        flag = "--" + name.replace("_", "-")
        if value is True:
            words.append(flag)
        elif isinstance(value, (list, tuple)):
            words.append(" ".join([flag, *(_value_text(v) for v in value)]))
        else:
            words.append(f"{flag} {_value_text(value)}")
    return " ".join(words)


def invoked(origin: Origin, command: str, inputs: Sequence[Path], **options: object) -> Origin:
    """The origin as written by ``command`` from the files ``inputs`` with
    ``options`` (by their names: ``speed=[50.0, 100.0]``, ``format="png"``).
    The invocation is the command and its inputs' absolute names, not
    their content nor the options: the same command on the same files
    again replaces its own outputs."""
    names = [os.fsdecode(os.path.abspath(p)) for p in inputs]
    return replace(
        origin,
        invocation=_digest(command, names),
        command=command,
        inputs=tuple(_shown(Path(p)) for p in inputs),
        options=options_text(options),
        earlier_invocation=_digest(command, names, [repr(o) for o in options.values()]),
    )


def brake_run(deck: Deck, deck_path: Path, losses_toml: str, losses_path: Path, speeds: Sequence[float] | None) -> Origin:
    """The brake power of a deck with losses: a part of the deck's sweep
    (it shares its folder), told apart by the losses and the speeds."""
    sweep = deck_run(deck, deck_path)
    chosen = None if speeds is None else sorted(repr(float(s)) for s in speeds)
    return replace(
        sweep,
        part=_digest("brake", losses_toml, chosen),
        part_what=f"the brake power of {_shown(deck_path)} with {_shown(losses_path)}",
    )


def validation_run(deck: Deck, deck_path: Path, measured_path: Path, losses_toml: str | None) -> Origin:
    """A deck held against a measurements file (with a losses file's
    values, or without): its own run, by the values and bytes it is made of."""
    values = deck_run(deck, deck_path).key
    return Origin(
        _digest("validate", values, file_digest(measured_path), losses_toml),
        f"the validation of {_shown(deck_path)} against {_shown(measured_path)}",
    )


def study_run(path: Path) -> Origin:
    """The study of the study file at ``path``: every study has the same
    key, so that the record leaves one study's folder to the next
    study only as the study's own record does (see the module's notes)."""
    return Origin(_digest("study"), f"the study {_shown(path)}")


def comparison_run(inputs: Sequence[Origin], paths: Sequence[Path], speed: float | None) -> Origin:
    """A comparison of the runs of these inputs, in this order, at the chosen
    P-V speed or the default one."""
    return Origin(
        _digest("compare", [i.key for i in inputs], None if speed is None else repr(float(speed))),
        f"the comparison of {', '.join(_shown(p) for p in paths)}",
    )


# -- the record ----------------------------------------------------------------


def _stat(path: Path) -> tuple[int, int] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_size, info.st_mtime_ns


def read_record(folder: Path) -> Recorded | None:
    """The folder's record, or None when it has none."""
    path = folder / RECORD
    try:
        data = json.loads(path.read_bytes())
    except FileNotFoundError:
        return None
    except OSError as error:
        raise RecordError(path, f"{path}: cannot be read: {error.strerror or error}") from None
    except ValueError:
        raise RecordError(path, f"{path} is not a record of stirling's outputs (not JSON)") from None
    try:
        files = {
            str(name): Written(
                str(entry["command"]),
                int(entry["size"]),
                int(entry["changed_ns"]),
                entry.get("sha256"),
                str(entry.get("what", "")),
                str(entry.get("part", "")),
                str(entry.get("invocation", "")),
                tuple(str(i) for i in entry.get("inputs", [])),
                entry["options"] if isinstance(entry.get("options"), str) else None,
            )
            for name, entry in data["files"].items()
        }
        deck = data.get("deck")
        return Recorded(
            str(data["run"]), str(data["what"]), str(data["when"]), files, deck if isinstance(deck, str) else None
        )
    except (KeyError, TypeError, ValueError, AttributeError):
        raise RecordError(path, f"{path} is not a record of stirling's outputs (its fields are not a record's)") from None


def present(folder: Path, recorded: Recorded) -> list[Path]:
    """The recorded files still in the folder."""
    return [folder / name for name in recorded.files if os.path.lexists(folder / name)]


def _own(recorded: Recorded, files: Sequence[Path], origin: Origin) -> bool:
    # Written by this very command: the same command on the same input
    # names, whatever its options; or, in a record that kept no options,
    # the same command line, options included, as such records named it.
    def mine(written: Written) -> bool:
        if written.options is None:
            return written.invocation in (origin.invocation, origin.earlier_invocation)
        return written.invocation == origin.invocation

    return bool(origin.invocation) and all(mine(recorded.files[f.name]) for f in files)


def check_folder(folder: Path, origin: Origin, outputs: Iterable[Path] = ()) -> Replacing | None:
    """OtherRun when the folder's record names another run whose files are
    still there, naming the first of ``outputs`` that would replace one, or
    when one of ``outputs`` would replace a file of this run of another
    ``part``; RecordError for a record that cannot be read. Replacing when
    every such file is the same command line's earlier output (see the
    module's notes); else None."""
    recorded = read_record(folder)
    if recorded is None:
        return None
    there = present(folder, recorded)
    if not there:
        return None
    names = {path.name for path in there}
    outputs = list(outputs)
    if recorded.key != origin.key:
        if _own(recorded, there, origin):
            return Replacing(folder, recorded, there, origin)
        # Named in the refusal: a file that is not this command line's.
        others = {path.name for path in there if not _own(recorded, [path], origin)}
        replaced = [output for output in outputs if output.name in others]
        first = replaced[0] if replaced else next(path for path in there if path.name in others)
        raise OtherRun(first, recorded, origin, bool(replaced))
    clashes = [o for o in outputs if o.name in names and recorded.files[o.name].part != origin.part]
    if not clashes:
        return None
    if _own(recorded, clashes, origin):
        return Replacing(folder, recorded, clashes, origin)
    raise OtherRun(next(c for c in clashes if not _own(recorded, [c], origin)), recorded, origin, True)


def _remove_replaced(folder: Path, recorded: Recorded, origin: Origin, written: set[str]) -> None:
    """Removes the files of another run that this command line wrote earlier
    and did not write again (a cycle figure at a speed the new run lacks),
    while they are as it left them; only when every file of that run left
    is this command line's, as ``check_folder`` let it replace them. Run
    once the new files are in place."""
    there = present(folder, recorded)
    if not there or not _own(recorded, there, origin):
        return
    for path in there:
        entry = recorded.files[path.name]
        if path.name not in written and _stat(path) == (entry.size, entry.changed_ns):
            try:
                path.unlink()
            except OSError:
                pass


def record(
    folder: Path, origin: Origin, command: str, written: Iterable[Path], reports: Iterable[Path] = ()
) -> Path:
    """Adds the files a command wrote to the folder's record of ``origin``
    (a record of another run whose files are all gone is replaced); returns
    the record's path. ``reports`` are written files that other commands
    read as results reports: their digest is kept, so a copy of the folder
    still knows them. The record is written whole or not at all; where the
    folder's files are staged, it is staged with them, and the files it
    replaces are removed once they are in place."""
    path = folder / RECORD
    try:
        recorded = read_record(folder)
    except RecordError:
        recorded = None
    files: dict[str, Written] = {}
    written = list(written)
    if recorded is not None and recorded.key == origin.key:
        files = {name: entry for name, entry in recorded.files.items() if os.path.lexists(folder / name)}
    elif recorded is not None:
        earlier, names = recorded, {output.name for output in written}
        when_placed(folder, lambda: _remove_replaced(folder, earlier, origin, names))
    reports = {Path(r).name for r in reports}
    for output in written:
        # A staged file waits under its temporary name, with the size and
        # time of change it keeps once renamed.
        now = Path(staged_name(output))
        entry = _stat(now)
        if entry is not None:
            try:
                digest = file_digest(now) if output.name in reports else None
            except OSError:
                digest = None
            what = origin.part_what or origin.what
            files[output.name] = Written(
                command, *entry, digest, what, origin.part, origin.invocation, origin.inputs, origin.options
            )
    data = {
        "about": ABOUT,
        "run": origin.key,
        "what": origin.what,
        **({"deck": origin.deck} if origin.deck else {}),
        "when": time.strftime("%Y-%m-%d %H:%M"),
        "files": {
            name: {
                "command": e.command,
                "size": e.size,
                "changed_ns": e.changed_ns,
                **({"sha256": e.sha256} if e.sha256 else {}),
                **({"what": e.what} if e.what else {}),
                **({"part": e.part} if e.part else {}),
                **({"invocation": e.invocation} if e.invocation else {}),
                **({"inputs": list(e.inputs)} if e.inputs else {}),
                **({"options": e.options} if e.options is not None else {}),
            }
            for name, e in sorted(files.items())
        },
    }
    text = json.dumps(data, indent=1, ensure_ascii=False).encode("utf-8", "surrogateescape") + b"\n"
    try:
        write_whole(path, lambda partial: Path(partial).write_bytes(text))
    except OSError as error:
        raise RecordError(path, f"cannot write {path}: {error.strerror or error}") from None
    return path
