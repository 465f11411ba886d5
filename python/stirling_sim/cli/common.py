"""What the commands of ``stirling`` share: the errors that end a command,
the argument parser, where files go, and running a deck with a progress bar.

Every failure ends with one line on standard error and exit status 1;
a wrong argument with one line and status 2.
"""

from __future__ import annotations

import argparse
import contextlib
import difflib
import os
import re
import signal
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Iterator

from ..files.deck import Deck, DeckError
from ..files.deck_values import DeckWarning
from ..files.folders import FolderClaim, FolderError, FolderInUse, FolderWriteError, Inputs, check_not_inputs
from ..files.folders import claim_folder, make_folder, same_file, wait_while_test_holds
from ..files.folders import check_outputs as check_files
from ..files.whole_files import signals_held
from ..files.results_reader import ResultsError, looks_like_report, read_results
from ..model.run import Run
from ..progress import progress_bar as shared_progress_bar
from .outputs import RECORD, Origin, OtherRun, RecordError, check_folder, record, report_run

PROG = "stirling"


class UsageError(Exception):
    """A wrong argument: reported in one line, exit status 2."""


class CommandFailed(Exception):
    """A failure of the work asked for: reported in one line, exit status 1."""


class Terminated(KeyboardInterrupt):
    """SIGTERM while a command runs: raised in the main thread, so that it
    ends as Ctrl-C does, through every ``finally`` that removes a file
    half written, and not where it stands."""


def stopped(stop: KeyboardInterrupt) -> tuple[str, int]:
    """How a command that a signal stopped ends: the word its line says and
    its exit status, "terminated" and 143 after SIGTERM, "interrupted" and
    130 after Ctrl-C."""
    if isinstance(stop, Terminated):
        return "terminated", 128 + signal.SIGTERM
    return "interrupted", 128 + signal.SIGINT


class Parser(argparse.ArgumentParser):
    """argparse's parser, reporting a wrong argument in one clear line
    (UsageError) instead of its usage block. An argument that no option or
    position of a command takes is reported by that command, with the
    nearest option when it looks like a mistyped one:
    ``stirling run: unrecognized argument --sped; did you mean --speed?``."""

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[no-untyped-def, override]
        self._given = list(sys.argv[1:] if args is None else args)
        namespace, extras = super().parse_known_args(args, namespace)
        if extras and not self._has_commands():
            raise UsageError(self._unrecognized(extras))
        return namespace, extras

    def error(self, message: str) -> None:  # type: ignore[override]
        # A mistyped option is the cause of what follows from it (a
        # required option "missing"): it is named first.
        unknown = [] if self._has_commands() else [a for a in getattr(self, "_given", []) if self._unknown_option(a)]
        if unknown:
            raise UsageError(self._unrecognized(unknown))
        named = self._commands()
        unnamed = [a for a in getattr(self, "_given", []) if not a.startswith("-") and a not in named]
        if named and unnamed and "invalid choice" in message:
            close = difflib.get_close_matches(unnamed[0], named, n=1, cutoff=0.6)
            hint = f"; did you mean {close[0]}?" if close else ""
            raise UsageError(
                f"{self.prog}: invalid choice of command: {unnamed[0]!r}{hint} (the commands: {', '.join(named)}; "
                f"see {self.prog} --help)"
            )
        raise UsageError(f"{self.prog}: {message} (see {self.prog} --help)")

    def _commands(self) -> list[str]:
        return [c for a in self._actions if isinstance(a, argparse._SubParsersAction) for c in a.choices]

    def _has_commands(self) -> bool:
        return bool(self._commands())

    def _long_options(self) -> list[str]:
        return [o for action in self._actions for o in action.option_strings if o.startswith("--")]

    def _unknown_option(self, argument: str) -> bool:
        """Whether an argument is written as an option (``--name`` or
        ``--name=value``) that this command has not, nor abbreviates."""
        if not argument.startswith("--") or argument == "--":
            return False
        name = argument.split("=", 1)[0]
        return not any(option.startswith(name) for option in self._long_options())

    def _unrecognized(self, extras: list[str]) -> str:
        words = "argument" if len(extras) == 1 else "arguments"
        line = f"{self.prog}: unrecognized {words} {' '.join(extras)}"
        for argument in extras:
            if self._unknown_option(argument):
                close = difflib.get_close_matches(argument.split("=", 1)[0], self._long_options(), n=1, cutoff=0.6)
                if close:
                    line += f"; did you mean {close[0]}?"
                break
        return f"{line} (see {self.prog} --help)"


@dataclass(frozen=True)
class Command:
    """One command of ``stirling``: its name, its help, its arguments and
    what runs it (returning the exit status)."""

    name: str
    help: str
    description: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]


def positive_int(text: str) -> int:
    """An argument that is a whole number of at least 1, in ASCII digits
    (int() would also take 1_0 and digits of other scripts)."""
    if re.fullmatch(r"[+-]?[0-9]+", text.strip(), re.ASCII) is None:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}")
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number of at least 1, not {text!r}")
    return value


# -- where things go ----------------------------------------------------------


# The folders the command running now holds (``prepare_folder``), and its name.
_CLAIMS: list[FolderClaim] = []
_RUNNING: list[str] = []


@contextlib.contextmanager
def command_folders(command: str | None) -> Iterator[None]:
    """A command's run: the folders it claims (``prepare_folder``) are let
    go when it ends, however it ends. What it staged there and did not
    commit (``record_outputs``) is removed, leaving the earlier files as
    they were, and a folder it created and left empty is removed."""
    start = len(_CLAIMS)
    _RUNNING.append(command or "")
    try:
        yield
    finally:
        _RUNNING.pop()
        if len(_CLAIMS) > start:
            with signals_held():  # a Ctrl-C now comes after, not amid the removals
                while len(_CLAIMS) > start:
                    _CLAIMS.pop().release()


def prepare_folder(folder: Path, staged: bool = True) -> Path:
    """The folder, created when missing and writable (else CommandFailed),
    and held for this command until it ends (``command_folders``): a
    folder that another command or study holds now is a UsageError. Unless
    ``staged`` is False (a study, which writes its files as it goes), the
    files written whole into it wait under temporary names until
    ``record_outputs`` puts them and their record in place together."""
    try:
        if not _RUNNING:  # outside a command's run (a script): only made, as nothing would let it go
            make_folder(folder)
            return folder
        command = _RUNNING[-1]
        claim = claim_folder(folder, f"{PROG} {command}", staged=staged, study=command == "study")
    except FolderWriteError as error:
        raise CommandFailed(str(error)) from None
    except FolderInUse as error:
        raise UsageError(f"{PROG} {command}: {error}; wait for it to end, or choose another --out") from None
    _CLAIMS.append(claim)
    wait_while_test_holds()
    return folder


def check_outputs(command: str, outputs: Iterable[Path], inputs: Inputs, maybe: Iterable[Path] = ()) -> None:
    """Checks the files a command will write before it does the work: one
    that is an input under any name (the same file, a hard or symbolic
    link) is a UsageError; one that cannot be written, CommandFailed.
    ``inputs`` names each input: {"the deck": path}, or (what, path) pairs.
    Files that ``maybe`` will be written are checked only for being an input."""
    try:
        check_not_inputs(maybe, inputs)
        check_files(outputs, inputs)
    except FolderWriteError as error:
        raise CommandFailed(str(error)) from None
    except FolderError as error:
        raise UsageError(f"{PROG} {command}: {error}") from None


def check_folder_outputs(
    command: str, folder: Path, outputs: Iterable[Path], inputs: Inputs, origin: Origin, maybe: Iterable[Path] = ()
) -> None:
    """``check_outputs`` for the files a command writes into the folder, and
    its record of them; then, that the folder holds no other run's files
    (a UsageError naming one of them). When they are the same command
    line's earlier output (an input edited since), one line on standard
    error says that they are replaced."""
    outputs = list(outputs)
    check_outputs(command, [*outputs, folder / RECORD], inputs, maybe)
    try:
        replacing = check_folder(folder, origin, outputs)
        if replacing is not None:
            print(f"{PROG} {command}: {replacing.line()}", file=sys.stderr)
    except OtherRun as other:
        raise UsageError(f"{PROG} {command}: {other}; choose another --out, or remove that run's files") from None
    except RecordError as error:
        raise UsageError(f"{PROG} {command}: {error}; choose another --out, or remove it") from None


def record_outputs(
    command: str, folder: Path, origin: Origin, written: list[Path], reports: Iterable[Path] = ()
) -> list[Path]:
    """Records in the folder that ``written`` come from ``origin`` and puts
    the files the command staged there, and the record, in place together;
    returns every file the command wrote, the record last (CommandFailed
    when one cannot be written: the folder keeps its earlier files)."""
    try:
        path = record(folder, origin, command, written, reports)
    except RecordError as error:
        raise CommandFailed(str(error)) from None
    for claim in _CLAIMS:
        if claim.folder == folder or same_file(claim.folder, folder):
            try:
                claim.commit()
            except OSError as error:
                raise CommandFailed(f"cannot write {error.filename or folder}: {error.strerror or error}") from None
    return [*written, path]


def report_origin(path: Path) -> Origin:
    """The run a results report comes from (CommandFailed when it cannot be read)."""
    try:
        return report_run(path)
    except OSError as error:
        raise CommandFailed(f"{path}: cannot be read: {error.strerror or error}") from None


def written_line(folder: Path, written: Iterable[Path]) -> str:
    """The one line that says which files a command wrote, and where."""
    return f"Written to {folder}: {', '.join(path.name for path in written)}"


@contextlib.contextmanager
def writing_into(folder: Path) -> Iterator[None]:
    """A command's writing of its files into the folder: an OSError ends
    it as CommandFailed naming the file (else the folder) and the reason."""
    try:
        yield
    except OSError as error:
        raise CommandFailed(f"cannot write {error.filename or folder}: {error.strerror or error}") from None


def write_tables(run: Run, folder: Path) -> list[Path]:
    """The run's four CSV tables written into the folder (``Run.to_csv``), or CommandFailed."""
    with writing_into(folder):
        return run.to_csv(folder)


# -- what goes in --------------------------------------------------------------


def is_given_report(command: str, path: Path) -> bool:
    """Of a file that a command takes as a results report or a deck: whether
    it is a report. A missing file (or a name the system refuses, such as
    one too long) or a folder is CommandFailed."""
    try:
        os.stat(path)
    except OSError as error:
        raise CommandFailed(f"{path}: cannot be read: {error.strerror or error}") from None
    if os.path.isdir(path):
        raise CommandFailed(f"{path}: is a folder; {command} takes a results report or a deck file")
    return looks_like_report(path)


def _opened_deck(path: Path) -> Deck:
    """The deck; DeckError where the reader refused the file (a folder, or
    at one of its records), CommandFailed "cannot be read", as other
    inputs, where it could not be opened (missing, no permission)."""
    try:
        return Deck.read(path)
    except DeckError as error:
        # (os.path.isdir, not Path.is_dir: a name too long is no folder, not an error.)
        if error.record == 0 and not os.path.isdir(path):
            raise CommandFailed(f"{error.path}: cannot be read: {error.reason}") from None
        raise


def read_deck(path: Path) -> Deck:
    """The deck, or CommandFailed naming the file, the record and the reader's
    reason; a file that cannot be opened "cannot be read", as other inputs."""
    try:
        return _opened_deck(path)
    except DeckError as error:
        raise CommandFailed(str(error)) from None


def read_given_deck(path: Path) -> Deck:
    """The deck of a file that a command takes as a results report or a
    deck, and that is no report; CommandFailed saying it is neither."""
    try:
        return _opened_deck(path)
    except DeckError as error:
        where = f"{error.where}: " if error.record else ""
        raise CommandFailed(f"{path} is not a results report, nor a deck ({where}{error.reason})") from None


def read_report(path: Path) -> Run:
    """The report, named after the deck its folder's record says it ran
    (``stirling run hot-air.deck --out air`` titles air/results "hot-air"),
    else as the reader names it; CommandFailed naming the file and record.
    Each value of the deck it echoes that is likely a mistake is said in one
    DeckWarning."""
    try:
        run = read_results(path)
    except ResultsError as error:
        raise CommandFailed(str(error)) from None
    for line in run.deck.remarks():
        warnings.warn(DeckWarning(f"{path}: {line}"), stacklevel=2)
    try:
        deck = report_run(path).deck
    except OSError:  # the report was read; its record only names it
        deck = None
    if deck:
        run.deck = run.deck.replace(name=deck)
    return run


# -- running ---------------------------------------------------------------


def progress_bar(
    enabled: bool, desc: str = "simulating", total: int | None = None
) -> tuple[Callable[[float, float], None] | None, Callable[[], None]]:
    """A tqdm bar on standard error, when that is a terminal: what is being
    done (``desc``, the stage of the command), the speeds done (of
    ``total`` when known) and the time since the stage began, which runs
    on while a slow speed is simulated; without tqdm, one line saying so,
    and the run goes on without a bar."""
    if not enabled:
        return None, lambda: None
    bar = shared_progress_bar(
        desc, "{desc}: {done} [{elapsed}{postfix}]", total=total, counted="speed", leave=False, program=PROG
    )
    if bar is None:
        return None, lambda: None

    def update(speed: float, power: float) -> None:
        bar.advance(f"last {speed:g} Hz: {power:,.1f} W")

    return update, bar.close


def simulate_deck(deck: Deck, threads: int | None, speeds: list[float] | None = None) -> Run:
    """The deck's sweep, or only the chosen ``speeds``, with a progress bar
    on a terminal; its notices are printed on standard error as
    stirling-sim prints them."""
    from ..model.simulation import simulate

    stage = "simulating the sweep" if speeds is None else "simulating the chosen speeds"
    progress, close = progress_bar(sys.stderr.isatty(), stage, None if speeds is None else len(set(speeds)))
    try:
        run = simulate(deck, threads=threads, speeds=speeds, progress=progress)
    finally:
        close()
    for notice in run.notices:
        print(f"{PROG}: {notice}", file=sys.stderr)
    return run
