"""stirling study as a user runs it: tiny studies in each mode, rows equal
to the program's, the same files on any cluster, resuming and worker loss."""

from __future__ import annotations

import csv
import json
import os
import shutil
import signal
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Iterator

import numpy as np
import pandas as pd
import pytest
from conftest import COMMAND_ENVIRONMENT, FIXTURE_DECKS, STIRLING, run_stirling_sim, without_range_remarks

from stirling_sim import Deck, read_results, simulate
from stirling_sim.study import read_study, read_variants, variant_id

HEADER_METRICS = [
    "objective",
    "speeds",
    "peak_power_w",
    "peak_power_speed_hz",
    "efficiency_at_peak_power_pct",
    "max_efficiency_pct",
    "max_efficiency_speed_hz",
    "last_speed_hz",
    "notices",
    "status",
    "message",
]

# Narrow tubes: each variant stops after its first speed, half a second.
NARROW_GRID = """\
base = "narrow-tube-air.deck"
objective = "peak_power"

[grid]
phase_angle = [70.0, 90.0, 110.0]
heater_tube_count = [1, 2]
"""


def environment(**extra: str) -> dict[str, str]:
    return {**COMMAND_ENVIRONMENT, **extra}


def stirling(*args: str, stdout: Any = subprocess.PIPE, **extra: str) -> subprocess.CompletedProcess[str]:
    # The narrow-tube deck's values outside the range of a real engine are
    # said first; what follows is what these tests look at.
    done = subprocess.run(
        [str(STIRLING), "study", *args],
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(**extra),
        check=False,
    )
    done.stderr = without_range_remarks(done.stderr)
    return done


def start_stirling(*args: str, **extra: str) -> subprocess.Popen[str]:
    # In a process group of its own, as a command started at a terminal.
    return subprocess.Popen(
        [str(STIRLING), "study", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(**extra),
        start_new_session=True,
    )


def write_study(folder: Path, text: str) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for deck in ("narrow-tube-air.deck", "three-speed-air.deck"):
        shutil.copyfile(FIXTURE_DECKS / deck, folder / deck)
    path = folder / "study.toml"
    path.write_text(text)
    return path


def rows(folder: Path, name: str = "variants.csv") -> list[dict[str, str]]:
    with open(folder / name, newline="") as file:
        return list(csv.DictReader(file))


def data_rows(folder: Path) -> int:
    path = folder / "variants.csv"
    return max(len(path.read_text().splitlines()) - 1, 0) if path.exists() else 0


def wait_for(condition: Callable[[], Any], what: str, process: subprocess.Popen[str] | None = None) -> Any:
    """Polls until ``condition`` gives something true: the tests wait for
    what happened, never for a time. The deadline only ends a hung test."""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        if process is not None and process.poll() is not None:
            pytest.fail(f"the study ended while waiting for {what}: {process.communicate()}")
        time.sleep(0.02)
    pytest.fail(f"no {what} within 300 s")


def hold(hooks: Path, variant: str) -> Path:
    """A variant that a worker will not run until the returned file is removed."""
    hooks.mkdir(exist_ok=True)
    path = hooks / f"{variant}.hold"
    path.write_text("")
    return path


def assert_same_files(a: Path, b: Path) -> None:
    for name in ("variants.csv", "speed_tables.csv", "best.deck"):
        assert (a / name).read_bytes() == (b / name).read_bytes(), name


@pytest.fixture(scope="session")
def narrow_clean(tmp_path_factory) -> Path:
    """The narrow-tube grid run once, without trouble, on two workers."""
    folder = tmp_path_factory.mktemp("narrow-clean")
    done = stirling(str(write_study(folder, NARROW_GRID)), "--workers", "2")
    assert done.returncode == 0, done.stderr
    return folder / "study"


# -- the modes ----------------------------------------------------------------


def test_grid_rows_match_the_program_and_the_best_deck_is_the_best_row(tmp_path, program_report):
    study_path = write_study(
        tmp_path,
        'base = "three-speed-air.deck"\nobjective = "efficiency_at_peak_power"\n\n'
        "[grid]\nphase_angle = [80.0, 100.0]\nheater_tube_diameter = [0.15, 0.25]\n\n"
        '[derived]\ncooler_tube_diameter = "heater_tube_diameter"\n',
    )
    done = stirling(str(study_path), "--workers", "2")
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "study"
    table = rows(folder)
    assert list(table[0]) == ["variant", "phase_angle", "heater_tube_diameter", *HEADER_METRICS]
    assert [(r["phase_angle"], r["heater_tube_diameter"]) for r in table] == [
        ("80.0", "0.15"), ("80.0", "0.25"), ("100.0", "0.15"), ("100.0", "0.25")
    ]  # fmt: skip
    assert {r["status"] for r in table} == {"ok"}
    study = read_study(study_path)
    for row in table:
        values = {"phase_angle": float(row["phase_angle"]), "heater_tube_diameter": float(row["heater_tube_diameter"])}
        assert row["variant"] == variant_id(values)

    # Two variants' decks through the program itself: every number of the row
    # and of its speed table is the program's, to the last printed digit.
    tables = rows(folder, "speed_tables.csv")
    for row in (table[0], table[3]):
        deck = study.deck({"phase_angle": float(row["phase_angle"]), "heater_tube_diameter": float(row["heater_tube_diameter"])})
        deck.write(tmp_path / f"{row['variant']}.deck")
        program = run_stirling_sim(tmp_path / f"{row['variant']}.deck", tmp_path / row["variant"])
        assert program.status == 0 and program.stderr == b""
        report = read_results(tmp_path / row["variant"] / "results")
        summaries = report.summaries
        speed_rows = [r for r in tables if r["variant"] == row["variant"]]
        assert [float(r["speed_hz"]) for r in speed_rows] == summaries["speed_hz"].tolist()
        for r, (_, printed) in zip(speed_rows, summaries.iterrows()):
            for column in ("power_w", "efficiency_pct", "average_pressure_pa"):  # printed with 10 decimals
                assert abs(float(r[column]) - printed[column]) <= 0.5e-10 + 1e-15 * abs(printed[column]), column
        for r, (_, printed) in zip(speed_rows, report.speed_table.iterrows()):
            assert abs(float(r["torque_nm"]) - printed["torque_nm"]) <= 0.5e-3 + 1e-12
        power = summaries["power_w"]
        peak = int(power.idxmax())
        assert int(row["speeds"]) == len(summaries) and float(row["last_speed_hz"]) == summaries["speed_hz"].iloc[-1]
        assert float(row["peak_power_w"]) == float(speed_rows[peak]["power_w"])
        assert abs(float(row["peak_power_w"]) - power.max()) <= 0.5e-10
        assert float(row["peak_power_speed_hz"]) == summaries["speed_hz"][peak]
        assert abs(float(row["objective"]) - summaries["efficiency_pct"][peak]) <= 0.5e-10
        positive = summaries[summaries["power_w"] > 0]
        assert abs(float(row["max_efficiency_pct"]) - positive["efficiency_pct"].max()) <= 0.5e-10

    best = max(table, key=lambda r: float(r["objective"]))
    deck = Deck.read(folder / "best.deck")
    assert deck == study.deck({"phase_angle": float(best["phase_angle"]), "heater_tube_diameter": float(best["heater_tube_diameter"])})
    assert deck.cooler_tube_area == deck.heater_tube_area
    assert f"Best variant {best['variant']}: efficiency at peak indicated power (%) " in done.stdout
    for figure in ("objective.png", "best-performance.png"):
        assert (folder / figure).stat().st_size > 10_000
    assert json.loads((folder / "study.json").read_text())["study_sha256"] == study.sha256


def test_a_sample_at_one_speed_simulates_that_speed_alone(tmp_path):
    study_path = write_study(
        tmp_path,
        'base = "three-speed-air.deck"\nobjective = "power_at_speed"\nspeed_hz = 2.5\n\n'
        '[sample]\nmethod = "latin-hypercube"\ncount = 3\nseed = 5\n'
        "phase_angle = [60.0, 120.0]\nheater_tube_length = [5.0, 20.0]\n",
    )
    done = stirling(str(study_path), "--workers", "2", "--out", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    table = rows(tmp_path / "out")
    study = read_study(study_path)
    planned = study.mode.variants()
    assert [r["variant"] for r in table] == [variant_id(v) for v in planned]
    tables = rows(tmp_path / "out", "speed_tables.csv")
    for row, values in zip(table, planned):
        assert float(row["phase_angle"]) == values["phase_angle"]
        # The one speed, exactly as simulate gives it; the sweep's columns empty.
        alone = simulate(study.deck(values), speeds=[2.5]).speed_table
        assert row["status"] == "ok" and float(row["objective"]) == alone["power_w"].iloc[0]
        assert [row[m] for m in HEADER_METRICS[1:8]] == [""] * 7
        own = [r for r in tables if r["variant"] == row["variant"]]
        assert [(float(r["speed_hz"]), float(r["power_w"])) for r in own] == [(2.5, alone["power_w"].iloc[0])]
    assert (tmp_path / "out" / "objective.png").exists() and (tmp_path / "out" / "best.deck").exists()
    # No curve for a study of one speed.
    assert not (tmp_path / "out" / "best-performance.png").exists()
    assert "best-performance.png" not in done.stdout
    # Resumed, its rows (the sweep's columns empty) read back whole: none runs again.
    written = {p.name: p.read_bytes() for p in (tmp_path / "out").glob("*.csv")}
    again = stirling(str(study_path), "--workers", "1", "--out", str(tmp_path / "out"), "--resume")
    assert again.returncode == 0 and "0 run now" in again.stdout, again.stderr
    assert {p.name: p.read_bytes() for p in (tmp_path / "out").glob("*.csv")} == written


@pytest.mark.parametrize(
    "objective, speed, expected, message",
    [
        ("power_at_speed", 3, "power_w", ""),
        ("efficiency_at_speed", 1.5, "efficiency_pct", ""),
        # No efficiency where the engine makes no power.
        ("efficiency_at_speed", 3, None, "no indicated power at 3 Hz"),
    ],
)
def test_a_variant_at_one_speed_reads_its_objective_off_that_speed(tmp_path, objective, speed, expected, message):
    from stirling_sim.study.cluster import task_of
    from stirling_sim.study.variant import evaluate

    study = read_study(
        write_study(
            tmp_path,
            f'base = "three-speed-air.deck"\nobjective = "{objective}"\nspeed_hz = {speed}\n\n'
            "[grid]\nphase_angle = [90.0]\n",
        )
    )
    outcome = evaluate(task_of(study, {"phase_angle": 90.0}))
    alone = simulate(study.deck({"phase_angle": 90.0}), speeds=[speed]).speed_table
    assert outcome.status == "ok" and outcome.message.startswith(message)
    if expected is None:
        assert np.isnan(outcome.objective)
    else:
        assert outcome.objective == alone[expected].iloc[0]
    assert outcome.metrics == {} and outcome.speed_table.tolist() == alone.to_numpy().tolist()


def test_an_unsettled_variant_keeps_its_numbers_and_is_never_the_best(tmp_path):
    # Equal regenerator end temperatures at a 300 K heater: the settling
    # measure is NaN at the first speed, which the program reports as not settled.
    study_path = write_study(
        tmp_path,
        'base = "narrow-tube-air.deck"\nobjective = "peak_power"\n\n'
        "[grid]\nheater_temp = [300.0, 700.0]\n\n"
        "[derived]\nregen_hot_drop = 0.0\nregen_cold_rise = 0.0\n",
    )
    done = stirling(str(study_path), "--workers", "2")
    assert done.returncode == 0, done.stderr
    unsettled, settled = rows(tmp_path / "study")
    assert unsettled["status"] == "not-settled" and unsettled["message"] == "not settled at 1 Hz"
    assert "did not settle" in unsettled["notices"] and unsettled["objective"] == "NaN"
    assert unsettled["speeds"] == "1" and unsettled["last_speed_hz"] == "1.0"
    assert settled["status"] == "ok" and settled["notices"] == ""
    assert Deck.read(tmp_path / "study" / "best.deck").heater_temp == 700.0
    assert "2 variants (1 ok, 1 not settled, 0 failed)" in done.stdout


OPTIMISE = """\
base = "narrow-tube-air.deck"
objective = "peak_power"

[optimize]
method = "differential-evolution"
seed = 4
maxiter = 1
popsize = 3
tol = 0.0
phase_angle = [60.0, 120.0]
heater_tube_count = [1, 3]
"""


def test_the_optimiser_gives_the_same_best_deck_on_any_number_of_workers_and_resumed(tmp_path):
    study_path = write_study(tmp_path, OPTIMISE)
    one = stirling(str(study_path), "--workers", "1", "--out", str(tmp_path / "one"))
    assert one.returncode == 0, one.stderr
    table = rows(tmp_path / "one")
    assert 6 < len(table) <= 12  # two generations of six; a repeated variant runs once
    assert all(r["heater_tube_count"] in {"1", "2", "3"} for r in table)
    best = max(table, key=lambda r: float(r["objective"]))
    deck = Deck.read(tmp_path / "one" / "best.deck")
    assert (deck.phase_angle, deck.heater_tube_count) == (float(best["phase_angle"]), int(best["heater_tube_count"]))
    assert "Differential evolution: 2 generations" in one.stdout

    # On two workers, killed in its first generation and resumed: the
    # optimiser replays the recorded variants and takes the same path. Its
    # last variant is held, so the kill comes before the study's end.
    two = tmp_path / "two"
    last = hold(tmp_path / "hooks", table[-1]["variant"])
    process = start_stirling(
        str(study_path), "--workers", "2", "--out", str(two), STIRLING_STUDY_TEST_KILL_DIR=str(tmp_path / "hooks")
    )
    wait_for(lambda: data_rows(two) >= 3, "third row", process)
    process.kill()
    process.communicate(timeout=60)
    last.unlink()
    recorded = data_rows(two)
    assert recorded < len(table)
    done = stirling(str(study_path), "--workers", "2", "--out", str(two), "--resume")
    assert done.returncode == 0, done.stderr
    assert f"{len(table) - recorded} run now" in done.stdout
    assert_same_files(tmp_path / "one", two)


def test_a_notebook_runs_a_study_with_the_commands_files(tmp_path, narrow_clean):
    from stirling_sim.study import FolderError, read_study, run_study

    study = read_study(write_study(tmp_path, NARROW_GRID))
    table = run_study(study, workers=2)
    folder = tmp_path / "study"  # beside the study file, as the command puts it
    assert_same_files(folder, narrow_clean)
    assert all((folder / name).stat().st_size > 0 for name in ("study.json", "objective.png", "best-performance.png"))

    # The table is variants.csv: text as written, every number the double written there.
    written = rows(folder)
    assert list(table.columns) == list(written[0])
    for column in ("variant", "notices", "status", "message"):
        assert table[column].tolist() == [r[column] for r in written], column
    assert table["heater_tube_count"].dtype == "int64" and table["speeds"].dtype == "int64"
    for column in ("phase_angle", "objective", "peak_power_w", "efficiency_at_peak_power_pct", "last_speed_hz"):
        np.testing.assert_array_equal(table[column].to_numpy(), [float(r[column]) for r in written], column)

    # The folder holds this study now: refused, then resumed with nothing left to run.
    with pytest.raises(FolderError, match="holds a study already"):
        run_study(study, workers=1)
    pd.testing.assert_frame_equal(run_study(study, workers=1, resume=True), table)
    assert_same_files(folder, narrow_clean)


# -- the same rows on any cluster --------------------------------------------


def test_one_worker_gives_the_same_files_as_two(tmp_path, narrow_clean):
    done = stirling(str(write_study(tmp_path, NARROW_GRID)), "--workers", "1")
    assert done.returncode == 0, done.stderr
    assert_same_files(tmp_path / "study", narrow_clean)


@contextmanager
def loopback(tmp_path: Path, workers: int = 2, **extra: str) -> Iterator[tuple[str, subprocess.Popen[bytes]]]:
    """A Dask scheduler and ``workers`` single-threaded workers (``extra``
    in their environment), started with the commands the README gives, on
    127.0.0.1: the scheduler's address and process."""
    address_file = tmp_path / "scheduler.json"
    env = environment(**extra)
    log = open(tmp_path / "cluster.log", "w")
    common = ["--no-dashboard", "--scheduler-file", str(address_file)]
    scheduler = subprocess.Popen(
        ["/usr/bin/dask", "scheduler", "--host", "127.0.0.1", "--port", "0", *common], env=env, stdout=log, stderr=log
    )
    processes = [scheduler]
    try:

        def written_address() -> str | None:
            # The scheduler writes the file in more than one step: wait for its address.
            assert scheduler.poll() is None, (tmp_path / "cluster.log").read_text()
            try:
                return json.loads(address_file.read_text()).get("address")
            except (OSError, ValueError):
                return None

        address = wait_for(written_address, "scheduler address")
        processes.append(
            subprocess.Popen(
                ["/usr/bin/dask", "worker", "--host", "127.0.0.1", "--nworkers", str(workers), "--nthreads", "1", *common],
                env=env,
                stdout=log,
                stderr=log,
            )
        )
        from distributed import Client

        with Client(address, timeout="120s") as client:
            client.wait_for_workers(workers, timeout=300)
        yield address, scheduler
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
        log.close()


@pytest.fixture
def loopback_cluster(tmp_path):
    """A running Dask cluster on 127.0.0.1 (see ``loopback``): its scheduler's address."""
    with loopback(tmp_path) as (address, _):
        yield address


def test_a_running_cluster_gives_the_same_files(tmp_path, narrow_clean, loopback_cluster):
    assert loopback_cluster.startswith("tcp://127.0.0.1:")
    study_path = write_study(tmp_path, NARROW_GRID)
    done = stirling(str(study_path), "--scheduler", loopback_cluster, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="120s")
    assert done.returncode == 0, done.stderr
    assert_same_files(tmp_path / "study", narrow_clean)


@pytest.mark.parametrize(
    "address, status, words",
    [
        ("tcp://127.0.0.1:9", 1, "cannot reach the scheduler at tcp://127.0.0.1:9"),
        ("bogus", 2, "--scheduler 'bogus' is not a scheduler address (missing port number"),
        ("tcp://host:port", 2, "is not a scheduler address"),
        ("http://127.0.0.1:8786", 2, "no protocol 'http'"),
    ],
)
def test_a_scheduler_that_cannot_be_used_is_one_line_and_leaves_no_folder(tmp_path, address, status, words):
    # A well-formed address that nothing answers is a failed run; another one is a usage error.
    done = stirling(str(write_study(tmp_path, NARROW_GRID)), "--scheduler", address, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    assert done.returncode == status and len(done.stderr.splitlines()) == 1, done.stderr
    assert words in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "study").exists()


def test_a_scheduler_lost_while_the_study_runs_is_one_line_and_the_study_resumes(tmp_path, narrow_clean):
    study_path = write_study(tmp_path, NARROW_GRID)
    folder = tmp_path / "study"
    # The last variant is held: the scheduler goes while the study runs.
    hooks = tmp_path / "hooks"
    last = hold(hooks, rows(narrow_clean)[-1]["variant"])
    with loopback(tmp_path, workers=1, STIRLING_STUDY_TEST_KILL_DIR=str(hooks)) as (address, scheduler):
        # Dask's own connect timeout is far longer than it takes to see the connection closed.
        process = start_stirling(str(study_path), "--scheduler", address, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="600s")
        wait_for(lambda: data_rows(folder) >= 2, "second row", process)
        scheduler.kill()
        killed = time.monotonic()
        _, stderr = process.communicate(timeout=600)
        noticed = time.monotonic() - killed
        last.unlink()
    stderr = without_range_remarks(stderr)
    assert process.returncode == 1 and len(stderr.splitlines()) == 1, stderr
    assert stderr.startswith(f"stirling: lost the scheduler at {address} (its connection closed); ")
    assert stderr.endswith(f" are recorded in {folder}, go on with --resume\n")
    assert noticed < 60, noticed
    assert_whole_rows(folder)

    done = stirling(str(study_path), "--workers", "1", "--resume")
    assert done.returncode == 0, done.stderr
    assert_same_files(folder, narrow_clean)


# -- the local cluster -----------------------------------------------------------


@pytest.mark.parametrize(
    "workers, runs, started",
    [(4, [2], 2), (2, [5], 2), (3, [0], 0), (4, [1, 3], 3)],
    ids=["fewer tasks", "more tasks", "no task", "a larger batch later"],
)
def test_a_local_pool_starts_a_worker_only_for_a_task_that_no_idle_worker_takes(workers, runs, started):
    import multiprocessing

    from stirling_sim.study.pool import LocalPool

    pool = LocalPool(workers, 0)
    try:
        for count in runs:
            results: dict[int, int] = {}
            pool.run(abs, [-n for n in range(count)], results.__setitem__)
            assert results == {n: n for n in range(count)}
        alive = [p for p in multiprocessing.active_children() if p.name == "stirling-study-worker"]
        assert pool.started == len(alive) == started
    finally:
        pool.close()


def test_workers_far_beyond_the_cpus_are_refused_before_anything_runs(tmp_path):
    from stirling_sim.model.simulation import cpu_count
    from stirling_sim.study import run_study
    from stirling_sim.study.cluster import MAX_WORKERS_PER_CPU

    study_path = write_study(tmp_path, NARROW_GRID)
    limit = MAX_WORKERS_PER_CPU * cpu_count()
    done = stirling(str(study_path), "--workers", str(limit + 1))
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(f"stirling study: --workers {limit + 1:,} is far beyond the ")
    assert f"at most {limit} workers" in done.stderr
    with pytest.raises(ValueError, match="far beyond"):
        run_study(read_study(study_path), tmp_path / "notebook", workers=100_000)
    assert not (tmp_path / "study").exists() and not (tmp_path / "notebook").exists()


# -- nothing is lost -----------------------------------------------------------


def assert_whole_rows(folder: Path) -> None:
    for name, columns in (("variants.csv", 2 + 2 + len(HEADER_METRICS) - 1), ("speed_tables.csv", 6)):
        text = (folder / name).read_text()
        assert text.endswith("\n"), name
        for fields in csv.reader(text.splitlines()):
            assert len(fields) == columns, (name, fields)


@pytest.mark.parametrize("interruption", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "killed"])
def test_an_interrupted_study_resumes_with_the_missing_variants(tmp_path, narrow_clean, interruption):
    study_path = write_study(tmp_path, NARROW_GRID)
    folder = tmp_path / "study"
    # The last variant is held: the interruption comes before the study's end.
    last = hold(tmp_path / "hooks", rows(narrow_clean)[-1]["variant"])
    process = start_stirling(str(study_path), "--workers", "1", STIRLING_STUDY_TEST_KILL_DIR=str(tmp_path / "hooks"))
    wait_for(lambda: data_rows(folder) >= 2, "second row", process)
    if interruption == signal.SIGINT:
        os.killpg(process.pid, signal.SIGINT)  # Ctrl-C: to the command and its workers
    else:
        process.kill()  # the command alone; its workers go with it
    last.unlink()
    _, stderr = process.communicate(timeout=120)
    stderr = without_range_remarks(stderr)
    if interruption == signal.SIGINT:
        assert process.returncode == 130
        assert len(stderr.splitlines()) == 1, stderr
        assert stderr.startswith("stirling: interrupted;") and "--resume" in stderr
    assert_whole_rows(folder)
    before = {r["variant"]: r for r in rows(folder)}
    assert 2 <= len(before) < 6
    assert all(row == r for r in rows(narrow_clean) if (row := before.get(r["variant"])) is not None)

    refused = stirling(str(study_path), "--workers", "1")
    assert refused.returncode == 2 and "--resume" in refused.stderr

    done = stirling(str(study_path), "--workers", "1", "--resume")
    assert done.returncode == 0, done.stderr
    assert f"{6 - len(before)} run now" in done.stdout
    assert_same_files(folder, narrow_clean)

    # A changed study file is another study: its folder is refused.
    study_path.write_text(NARROW_GRID.replace("[70.0, 90.0, 110.0]", "[70.0, 90.0]"))
    other = stirling(str(study_path), "--workers", "1", "--resume")
    assert other.returncode == 2 and len(other.stderr.splitlines()) == 1
    assert "written for a different study" in other.stderr


def resumable_copy(tmp_path: Path, narrow_clean: Path) -> tuple[Path, Path]:
    """The study file and a copy of the narrow grid's finished folder beside it."""
    study_path = write_study(tmp_path, NARROW_GRID)
    shutil.copytree(narrow_clean, tmp_path / "study")
    return study_path, tmp_path / "study"


def edit_line(path: Path, number: int, old: bytes, new: bytes) -> None:
    lines = path.read_bytes().split(b"\n")
    assert old in lines[number - 1]
    lines[number - 1] = lines[number - 1].replace(old, new, 1)
    path.write_bytes(b"\n".join(lines))


@pytest.mark.parametrize(
    "name, line, old, new, words",
    [
        ("variants.csv", 2, b",70.0,", b",7x0.0,", "line 2: phase_angle is '7x0.0', not a number"),
        ("variants.csv", 3, b",-0.000", b",-0.0x00", "line 3: objective is '-0.0x00"),
        ("variants.csv", 4, b",ok,", b",o\xffk,", "line 4: byte 0xff at column"),
        ("variants.csv", 1, b"objective", b"goal", "line 1: the header has other columns than this study writes"),
        ("variants.csv", 5, b",ok,", b",fine,", "line 5: status 'fine' is none of ok, not-settled, failed"),
        ("speed_tables.csv", 3, b",1.0,", b",1.O,", "line 3: speed_hz is '1.O', not a number"),
    ],
    ids=["value", "objective", "stray byte", "header", "status", "speed table"],
)
def test_a_damaged_folder_is_refused_naming_the_file_and_line(tmp_path, narrow_clean, name, line, old, new, words):
    study_path, folder = resumable_copy(tmp_path, narrow_clean)
    edit_line(folder / name, line, old, new)
    damaged = (folder / name).read_bytes()
    done = stirling(str(study_path), "--workers", "1", "--resume")
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert f"{folder / name}: {words}" in done.stderr
    assert (folder / name).read_bytes() == damaged  # left as it was, for the user to mend


def cut_speed_tables(folder: Path) -> None:
    # A machine that stopped while the file was written: cut in a row.
    path = folder / "speed_tables.csv"
    path.write_bytes(path.read_bytes()[:300])


def claim_two_speeds(folder: Path) -> None:
    # The first variant's row counts two speeds, its table holds one.
    table = rows(folder)
    table[0]["speeds"] = "2"
    with open(folder / "variants.csv", "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(table[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(table)


@pytest.mark.parametrize("damage, again", [(cut_speed_tables, 4), (claim_two_speeds, 1)], ids=["cut", "short"])
def test_a_resumed_study_runs_again_each_variant_whose_speed_table_is_incomplete(tmp_path, narrow_clean, damage, again):
    study_path, folder = resumable_copy(tmp_path, narrow_clean)
    damage(folder)
    done = stirling(str(study_path), "--workers", "1", "--resume")
    assert done.returncode == 0, done.stderr
    assert f"{again} run now" in done.stdout
    assert f"{again} of them ran again: the folder recorded them with an incomplete speed table" in done.stdout
    assert_same_files(folder, narrow_clean)


def test_a_study_never_writes_over_its_own_file(tmp_path):
    study_path = write_study(tmp_path, NARROW_GRID)
    (tmp_path / "out").mkdir()
    os.link(study_path, tmp_path / "out" / "variants.csv")
    done = stirling(str(study_path), "--out", str(tmp_path / "out"))
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1, done.stderr
    assert "would replace the study file" in done.stderr
    assert study_path.read_text() == NARROW_GRID
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["variants.csv"]


def test_a_full_standard_output_is_one_line_and_the_files_stay(tmp_path, narrow_clean):
    study_path, folder = resumable_copy(tmp_path, narrow_clean)
    with open("/dev/full", "w") as full:
        done = stirling(str(study_path), "--workers", "1", "--resume", stdout=full)
    assert done.returncode == 1, done.stderr
    assert done.stderr == "stirling: cannot write to standard output: No space left on device\n"
    assert_same_files(folder, narrow_clean)


def test_a_study_says_why_it_has_no_best_and_how_many_variants_a_sample_gives(tmp_path):
    # Narrow tubes: no power at 1 Hz, so no efficiency there, all settled.
    study_path = write_study(
        tmp_path,
        'base = "narrow-tube-air.deck"\nobjective = "efficiency_at_speed"\nspeed_hz = 1\n\n'
        '[sample]\nmethod = "latin-hypercube"\ncount = 4\nseed = 1\nheater_tube_count = [1, 2]\n',
    )
    done = stirling(str(study_path), "--workers", "2")
    assert done.returncode == 1, done.stderr
    assert done.stdout.startswith("Study study: 4 samples give 2 distinct variants; each runs once\n")
    assert "2 variants (2 ok, 0 not settled, 0 failed)" in done.stdout
    assert done.stderr.startswith(
        "stirling: no variant settled with a number for the efficiency at 1 Hz (%) (2 settled without one, "
        "for example: no indicated power at 1 Hz ("
    )
    assert done.stderr.endswith(" W): no efficiency); no best.deck\n") and len(done.stderr.splitlines()) == 1
    assert len(rows(tmp_path / "study")) == 2


def test_a_variant_that_kills_its_worker_is_retried_twice_then_failed(tmp_path, narrow_clean):
    clean = {r["variant"]: r for r in rows(narrow_clean)}
    always, once = list(clean)[1], list(clean)[4]
    hooks = tmp_path / "kills"
    hooks.mkdir()
    (hooks / always).write_text("99")
    (hooks / once).write_text("1")
    done = stirling(
        str(write_study(tmp_path, NARROW_GRID)), "--workers", "2", STIRLING_STUDY_TEST_KILL_DIR=str(hooks)
    )
    assert done.returncode == 0, done.stderr
    assert "6 variants (5 ok, 0 not settled, 1 failed)" in done.stdout
    table = {r["variant"]: r for r in rows(tmp_path / "study")}
    assert (hooks / always).read_text() == "96"  # three tries: the first and two retries
    failed = table.pop(always)
    assert failed["status"] == "failed" and "its worker died on each of 3 tries" in failed["message"]
    assert failed["objective"] == "" and failed["phase_angle"] == clean[always]["phase_angle"]
    assert (hooks / once).read_text() == "0"
    # Read back as a table, a failed variant has no numbers and says why.
    read = read_variants(tmp_path / "study" / "variants.csv", ("phase_angle", "heater_tube_count")).set_index("variant")
    assert read.loc[always, "status"] == "failed" and read.loc[always, ["objective", "speeds"]].isna().all()
    assert table == {k: v for k, v in clean.items() if k != always}  # the once-killed variant's row too
    assert always not in (tmp_path / "study" / "speed_tables.csv").read_text()


def worker_processes(parent: int) -> list[int]:
    """The worker processes of a local study started by ``parent``: its children."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == parent and command:
            found.append(int(entry.name))
    return found


def test_a_worker_killed_during_a_study_is_replaced(tmp_path, narrow_clean):
    # The last variant is held until the end: the study is still running
    # when a worker is killed and a second study tries the folder.
    last = hold(tmp_path / "hooks", rows(narrow_clean)[-1]["variant"])
    process = start_stirling(
        str(write_study(tmp_path, NARROW_GRID)), "--workers", "2", STIRLING_STUDY_TEST_KILL_DIR=str(tmp_path / "hooks")
    )
    folder = tmp_path / "study"
    wait_for(lambda: data_rows(folder) >= 1, "first row", process)
    workers = wait_for(lambda: w if len(w := worker_processes(process.pid)) == 2 else None, "two workers", process)
    os.kill(workers[0], signal.SIGKILL)
    # Meanwhile no second study can append to the same folder.
    second = stirling(str(tmp_path / "study.toml"), "--resume")
    assert second.returncode == 2 and "in use by another study running now" in second.stderr
    last.unlink()
    stdout, stderr = process.communicate(timeout=300)
    assert process.returncode == 0, stderr
    assert "6 variants (6 ok" in stdout
    assert_same_files(folder, narrow_clean)


# Equal regenerator end temperatures at the 300 K heater: those variants
# are NaN and do not settle, beside settled ones, in the same batches.
ONE_SPEED_GRID = (
    'base = "narrow-tube-air.deck"\nobjective = "power_at_speed"\nspeed_hz = 40\n\n'
    "[grid]\nheater_temp = [300.0, 500.0, 700.0]\nphase_angle = [80.0, 100.0]\n\n"
    "[derived]\nregen_hot_drop = 0.0\nregen_cold_rise = 0.0\n"
)


def test_one_speed_variants_run_in_batches_write_the_files_they_write_one_by_one(tmp_path, monkeypatch):
    from stirling_sim.study import cluster, read_study, run_study

    study = read_study(write_study(tmp_path, ONE_SPEED_GRID))
    assert [len(b) for b in cluster.batches(6, 2)] == [3, 3]
    run_study(study, tmp_path / "batched", workers=2)
    monkeypatch.setattr(
        cluster, "run_batches", lambda client, tasks, arrived: cluster.run_on_cluster(client, cluster.evaluate, tasks, arrived)
    )
    run_study(study, tmp_path / "one-by-one", workers=2)
    assert_same_files(tmp_path / "batched", tmp_path / "one-by-one")
    statuses = [r["status"] for r in rows(tmp_path / "batched")]
    assert statuses.count("not-settled") == 2 and statuses.count("ok") == 4


def test_a_one_speed_variant_that_kills_its_worker_fails_alone_and_its_batch_runs_on(tmp_path, monkeypatch):
    # Two batches of three: one variant kills every worker that starts it,
    # one in the other batch kills its worker once.
    from stirling_sim.study import read_study, run_study
    from stirling_sim.study.variant import KILL_HOOK

    study = read_study(write_study(tmp_path, ONE_SPEED_GRID))
    run_study(study, tmp_path / "clean", workers=2)
    clean = {r["variant"]: r for r in rows(tmp_path / "clean")}
    always, once = list(clean)[1], list(clean)[4]
    hooks = tmp_path / "kills"
    hooks.mkdir()
    (hooks / always).write_text("99")
    (hooks / once).write_text("1")
    monkeypatch.setenv(KILL_HOOK, str(hooks))
    run_study(study, tmp_path / "killed", workers=2)
    killed = {r["variant"]: r for r in rows(tmp_path / "killed")}
    assert killed[always]["status"] == "failed"
    assert killed[always]["message"].startswith("its worker died on each of 3 tries")
    assert {v: r for v, r in killed.items() if v != always} == {v: r for v, r in clean.items() if v != always}
