"""Shared fixtures: the built package and programs, example decks, and
reports written by the stirling-sim program itself."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("STIRLING_BUILD_DIR", REPO / "build" / "release")).absolute()

if str(BUILD / "python") not in sys.path:
    sys.path.insert(0, str(BUILD / "python"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")

STIRLING_SIM = BUILD / "stirling-sim"
STIRLING = BUILD / "stirling"
EXAMPLES = REPO / "examples"
FIXTURE_DECKS = REPO / "tests" / "fixtures" / "decks"
# The environment the tests run the commands in: the built package only,
# figures drawn without a display.
COMMAND_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(BUILD / "python"), "MPLBACKEND": "Agg"}


# The files whose tests take longest, in the order they start. pytest-xdist
# hands the tests to its workers in the order they are collected (a group of
# tests marked xdist_group as one piece): started first, the long ones leave
# the many short ones to fill both workers to the end, rather than one worker
# alone with a long test while the other has nothing left.
START_FIRST = ("test_pip.py", "test_notebooks.py", "test_calibrate.py", "test_docs.py", "test_study.py", "test_cli.py")


# Each pytest-xdist worker keeps to its own share of the CPUs, and the
# simulations and commands it starts inherit that share. A sweep asked for
# every CPU runs the speeds beyond its last speculatively on a second
# thread: on a machine whose CPUs the workers already fill, that is work
# thrown away (the three-speed deck's sweep takes 2.3 CPU-seconds on two
# threads, 1.2 on one, in the same wall time). Tests marked several_cpus
# exercise more than one thread and get every CPU back while they run.
EVERY_CPU: set[int] = set(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else set()
WORKER_CPUS: set[int] = set()


def _worker_share() -> set[int]:
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    count = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "0") or 0)
    if not worker.startswith("gw") or count < 2 or len(EVERY_CPU) < 2:
        return set()
    cpus = sorted(EVERY_CPU)
    index = int(worker[2:])
    return set(cpus[index::count]) or {cpus[index % len(cpus)]}


def pytest_configure(config: pytest.Config) -> None:
    # Known to pytest-xdist; named here too for a run without it.
    config.addinivalue_line("markers", "xdist_group(name): run these tests on one pytest-xdist worker")
    config.addinivalue_line("markers", "several_cpus: the test runs on every CPU, not its worker's share")
    WORKER_CPUS.update(_worker_share())
    if WORKER_CPUS:
        os.sched_setaffinity(0, WORKER_CPUS)


@pytest.fixture(autouse=True)
def _every_cpu_for_tests_of_threads(request: pytest.FixtureRequest):
    if not WORKER_CPUS or request.node.get_closest_marker("several_cpus") is None:
        yield
        return
    os.sched_setaffinity(0, EVERY_CPU)
    try:
        yield
    finally:
        os.sched_setaffinity(0, WORKER_CPUS)


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    def rank(item: pytest.Item) -> int:
        name = item.path.name
        return START_FIRST.index(name) if name in START_FIRST else len(START_FIRST)

    items.sort(key=rank)  # stable: each file keeps its own order


def assert_one_line_failure(done: subprocess.CompletedProcess[str], status: int, *words: str) -> None:
    """The command ended with ``status`` and one line on standard error, no
    traceback, holding each of ``words``."""
    assert done.returncode == status, done.stderr
    assert len(done.stderr.splitlines()) == 1 and "Traceback" not in done.stderr
    for word in words:
        assert word in done.stderr


# A line saying that a deck value lies outside the range of a real engine:
# the narrow-tube fixture deck, made unphysical so that every sweep of it ends
# at its first speed, has six of them, said before anything else a command says.
RANGE_REMARK = re.compile(r"stirling: .*: \w+ = .* is outside the range of a real engine \(.*\)")


def without_range_remarks(stderr: str) -> str:
    """Standard error without the lines saying that a deck value is outside
    the range of a real engine."""
    return "".join(line for line in stderr.splitlines(keepends=True) if not RANGE_REMARK.fullmatch(line.rstrip("\n")))


def write_deck_lines(path: Path, values: dict[str, str]) -> Path:
    """A copy of the three-speed air deck with some value fields replaced."""
    from stirling_sim.files.deck import NAMES

    lines = (FIXTURE_DECKS / "three-speed-air.deck").read_text().splitlines()
    for name, text in values.items():
        lines[2 * NAMES.index(name) + 1] = text
    path.write_text("\n".join(lines) + "\n")
    return path


class ProgramRun:
    def __init__(self, folder: Path, completed: subprocess.CompletedProcess[bytes]) -> None:
        self.folder = folder
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    @property
    def results(self) -> bytes:
        return (self.folder / "results").read_bytes()


def run_stirling_sim(deck: Path, folder: Path, threads: int | None = None) -> ProgramRun:
    """Runs the program on a copy of ``deck`` named input in ``folder``."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(deck, folder / "input")
    command = [str(STIRLING_SIM)] if threads is None else ["taskset", "-c", "0", str(STIRLING_SIM)]
    completed = subprocess.run(command, cwd=folder, capture_output=True, check=False)
    return ProgramRun(folder, completed)


@pytest.fixture(scope="session")
def program_report(tmp_path_factory):
    """The program's run of a deck, once per deck and session."""
    done: dict[Path, ProgramRun] = {}

    def report(deck: Path) -> ProgramRun:
        if deck not in done:
            folder = tmp_path_factory.mktemp(deck.stem)
            done[deck] = run_stirling_sim(deck, folder)
            assert done[deck].status == 0, done[deck].stderr
        return done[deck]

    return report


@pytest.fixture(scope="session")
def three_speed_deck() -> Path:
    return FIXTURE_DECKS / "three-speed-air.deck"


@pytest.fixture(scope="session")
def three_speed_run(three_speed_deck):
    from stirling_sim import Deck, simulate

    return simulate(Deck.read(three_speed_deck), threads=1)


@pytest.fixture(scope="session")
def nan_deck(tmp_path_factory) -> Path:
    """Equal regenerator end temperatures: the regenerator temperature, and
    every state after it, is NaN."""
    folder = tmp_path_factory.mktemp("nan-deck")
    return write_deck_lines(
        folder / "nan.deck",
        {"heater_temp": "                300.0", "regen_hot_drop": "                  0.0", "regen_cold_rise": "0."},
    )


@pytest.fixture(scope="session")
def overflowed_report(program_report, three_speed_deck, tmp_path_factory) -> Path:
    """The program's three-speed report with fields printed as asterisks, as
    a report prints a value too wide for its field: the power of 2 Hz in the
    speed table (1 Hz has the largest power) and the output power of 3 Hz in
    its summary."""
    records = program_report(three_speed_deck).results.split(b"\r\n")[:-1]
    table_row_2 = len(records) - 2
    records[table_row_2] = records[table_row_2][:22] + b"*" * 11 + records[table_row_2][33:]
    summary_3 = [i for i, r in enumerate(records) if r.startswith(b" Output power (W) = ")][2]
    records[summary_3] = records[summary_3][:-20] + b"*" * 20
    folder = tmp_path_factory.mktemp("overflowed") / "overflowed"
    folder.mkdir()
    (folder / "results").write_bytes(b"".join(r + b"\r\n" for r in records))
    return folder / "results"
