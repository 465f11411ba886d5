"""Studies and calibrations given damaged folders, inputs that collide with
their files, extreme measurements and bounds, and Ctrl-C at awkward
moments: one clear line and the documented status, nothing the user owns
overwritten, no failure reported as success."""

from __future__ import annotations

import csv
import math
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import numpy as np
import pytest
from conftest import COMMAND_ENVIRONMENT, FIXTURE_DECKS, STIRLING, assert_one_line_failure, without_range_remarks
from test_study import hold, start_stirling, wait_for, worker_processes

from stirling_sim.study.calibrate.fit import STEP, Scaling
from stirling_sim.study.edges import edges

# The three-speed air deck makes power at 1 and 2 Hz. These are its own
# predictions there with regen_hot_drop = 0.08 (the deck has 0.05).
MEASURED = """\
speed_hz,mean_pressure,power_w,heater_power_w
1.0,101325.0,0.6927649505290526,2.5625691677050733
2.0,101325.0,0.4716125841907034,4.499205447956949
"""
CALIBRATION = """\
base = "air.deck"
[calibrate]
measured = "{measured}"
max_evaluations = 2
regen_hot_drop = [{low}, {high}]
"""
# Narrow tubes: each variant stops after its first speed.
GRID = """\
base = "{base}"
objective = "peak_power"
[grid]
phase_angle = [80.0, 100.0]
"""


def stirling(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), "study", *args], capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


def calibration(folder: Path, measured: str = MEASURED, low: str = "0.0", high: str = "0.2", name: str = "m.csv") -> Path:
    """A calibration study of the three-speed air deck in ``folder``."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(FIXTURE_DECKS / "three-speed-air.deck", folder / "air.deck")
    (folder / name).parent.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(measured)
    path = folder / "c.toml"
    path.write_text(CALIBRATION.format(measured=name, low=low, high=high))
    return path


@pytest.fixture(scope="session")
def calibrated(tmp_path_factory) -> tuple[Path, subprocess.CompletedProcess[str]]:
    """The small calibration run once, without trouble."""
    study = calibration(tmp_path_factory.mktemp("calibrated"))
    done = stirling(str(study), "--workers", "2")
    assert done.returncode == 0, done.stderr
    return study.parent / "c", done


def resumable(tmp_path: Path, finished: Path) -> tuple[Path, Path]:
    study = calibration(tmp_path)
    shutil.copytree(finished, tmp_path / "c")
    return study, tmp_path / "c"


def read_rows(path: Path) -> list[list[str]]:
    with open(path, newline="") as file:
        return list(csv.reader(file))


def write_rows(path: Path, rows: list[list[str]]) -> None:
    with open(path, "w", newline="") as file:
        csv.writer(file, lineterminator="\n").writerows(rows)


def set_field(column: str, text: str, line: int = 2):
    def damage(rows: list[list[str]]) -> None:
        rows[line - 1][rows[0].index(column)] = text

    return damage


def reverse_quantities(rows: list[list[str]]) -> None:
    # The first set's two rows keep their group and speed, but trade values.
    first = rows[0].index("power_w")
    rows[1][first:], rows[2][first:] = rows[2][first:], rows[1][first:]


# -- a resumed calibration reads back only what it wrote ------------------------


@pytest.mark.parametrize(
    "damage, file, line, words",
    [
        (set_field("group", "1.5"), "predictions.csv", 2, "group is '1.5' where this study's measurements ask for '0'"),
        (set_field("group", "nan"), "predictions.csv", 2, "group is 'nan'"),
        (set_field("group", "1e0"), "predictions.csv", 2, "group is '1e0'"),
        (set_field("group", "7"), "predictions.csv", 2, "group is '7'"),
        (set_field("mean_pressure", "2e5", 3), "predictions.csv", 3, "mean_pressure is '2e5' where"),
        (set_field("speed_hz", "3.0"), "predictions.csv", 2, "speed_hz is '3.0' where this study's measurements ask for '1.0'"),
        (reverse_quantities, "variants.csv", 2, "% over 4 relative errors, but its predictions in predictions.csv (lines 2 to 3) give"),
    ],
    ids=["fraction", "nan", "exponent", "no-such-group", "pressure", "speed", "values-swapped"],
)
def test_a_recorded_prediction_that_the_study_would_not_write_is_refused(tmp_path, calibrated, damage, file, line, words):
    study, folder = resumable(tmp_path, calibrated[0])
    rows = read_rows(folder / "predictions.csv")
    damage(rows)
    write_rows(folder / "predictions.csv", rows)
    damaged = (folder / "predictions.csv").read_bytes()
    done = stirling(str(study), "--workers", "1", "--resume")
    assert_one_line_failure(done, 2, f"{folder / file}: line {line}: ", words)
    assert (folder / "predictions.csv").read_bytes() == damaged
    assert (folder / "calibrated.deck").read_bytes() == (calibrated[0] / "calibrated.deck").read_bytes()


def test_a_resumed_calibration_reruns_a_set_cut_short_and_names_its_file(tmp_path, calibrated):
    study, folder = resumable(tmp_path, calibrated[0])
    path = folder / "predictions.csv"
    path.write_bytes(path.read_bytes()[: path.read_bytes().rindex(b"\n", 0, -1) + 1])  # the last row lost
    done = stirling(str(study), "--workers", "1", "--resume")
    assert done.returncode == 0, done.stderr
    assert "1 of them ran again: the folder recorded them with incomplete predictions in predictions.csv" in done.stdout
    for name in ("variants.csv", "predictions.csv", "calibrated.deck"):
        assert (folder / name).read_bytes() == (calibrated[0] / name).read_bytes(), name


def test_a_finished_calibration_lists_its_records_and_a_second_run_shows_how_to_go_on(tmp_path, calibrated):
    folder, done = calibrated
    written = done.stdout.split("Written to", 1)[1].split()[1:]
    assert {"variants.csv", "predictions.csv", "calibrated.deck", "study.json", "calibration.json"} <= set(written)
    study, copy = resumable(tmp_path, folder)
    again = stirling(str(study), "--out", str(copy))
    assert_one_line_failure(again, 2, f"go on with it: stirling study {study} --out {copy} --resume")


# -- temporary files never replace inputs ---------------------------------------


def test_a_measurements_file_named_like_a_temporary_file_is_kept(tmp_path):
    study = calibration(tmp_path, name="o/study.json.partial")
    done = stirling(str(study), "--out", str(tmp_path / "o"), "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "o" / "study.json.partial").read_text() == MEASURED
    assert sorted(p.name for p in (tmp_path / "o").glob("*partial*")) == ["study.json.partial"]


@pytest.mark.parametrize("name", ["speed_tables.csv.partial", "variants.csv.partial"])
def test_a_base_deck_named_like_a_temporary_file_is_kept(tmp_path, name):
    out = tmp_path / "o"
    out.mkdir()
    deck = (FIXTURE_DECKS / "narrow-tube-air.deck").read_bytes()
    (out / name).write_bytes(deck)
    study = tmp_path / "g.toml"
    study.write_text(GRID.format(base=f"o/{name}"))
    done = stirling(str(study), "--out", str(out), "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert (out / name).read_bytes() == deck
    assert [p.name for p in out.glob("*partial*")] == [name]


# -- a calibration that cannot be fitted says so ----------------------------------


@pytest.mark.parametrize(
    "measured, low, high, status, words, folder_kept",
    [
        # No cooler tube: no point settles, so there is nothing to calibrate.
        (
            "speed_hz,cooler_tube_count,power_w\n1.0,0,0.69\n2.0,0,0.47\n",
            "0.0",
            "0.2",
            1,
            ("no evaluation settled with a number for the RMS relative error (", "; no calibrated.deck"),
            True,
        ),
        # A relative error of about 1e200: its square overflows.
        (
            "speed_hz,power_w\n1.0,1e-200\n2.0,0.47\n",
            "0.0",
            "0.2",
            1,
            ("m.csv: point 1 (1.0 Hz): the relative error of power_w is", "too large to fit"),
            True,
        ),
        # Below the smallest normal double: the relative error is inf.
        (
            "speed_hz,power_w\n1.0,1e-310\n2.0,0.47\n",
            "0.0",
            "0.2",
            1,
            ("m.csv: point 1 (1.0 Hz): the relative error of power_w is inf, too large to fit",),
            True,
        ),
        # A span of more than the largest double: refused before anything runs.
        (MEASURED, "-1.7e308", "1.7e308", 2, ("calibrate.regen_hot_drop: the range", "wider than a double"), False),
    ],
    ids=["nothing-settles", "tiny-measurement", "subnormal-measurement", "overflowing-span"],
)
def test_a_calibration_that_cannot_be_fitted_fails_in_one_line(tmp_path, measured, low, high, status, words, folder_kept):
    study = calibration(tmp_path, measured=measured, low=low, high=high)
    done = stirling(str(study), "--workers", "2")
    assert_one_line_failure(done, status, *words)
    assert "Traceback" not in done.stdout
    assert (tmp_path / "c").exists() == folder_kept
    assert not (tmp_path / "c" / "calibrated.deck").exists() and not (tmp_path / "c" / "fit.csv").exists()


def test_narrow_bounds_keep_every_evaluation_inside_and_say_the_error_cannot_be_told(tmp_path):
    study = calibration(tmp_path, low="0.05", high="0.0500001")
    done = stirling(str(study), "--workers", "2")
    assert done.returncode == 0, done.stderr
    values = [float(r["regen_hot_drop"]) for r in csv.DictReader(open(tmp_path / "c" / "variants.csv"))]
    assert values and all(0.05 <= v <= 0.0500001 for v in values)
    assert "standard error not estimable (its bounds leave room for a step of only 1e-07" in done.stdout
    # The bound named is the one the fitted value lies on (either: the span is
    # narrower than a step, so the fit moves from one bound to the other).
    fitted = float(re.search(r"regen_hot_drop = (\S+)", done.stdout).group(1))
    side = {0.05: "lower", 0.0500001: "upper"}[fitted]
    assert f"at its {side} bound: the best fit may lie beyond it" in done.stdout


@pytest.mark.parametrize(
    "x, low, high, moved, short",
    [
        (0.05, 0.0, 0.2, 0.05 * (1 + STEP), False),  # forward, a relative step
        (0.2, 0.0, 0.2, 0.2 * (1 - STEP), False),  # at the upper bound: inward
        (0.0, 0.0, 0.2, 0.2 * 1e-3 * STEP, False),  # at 0: of a thousandth of the span
        (0.05, 0.05, 0.0500001, 0.0500001, True),  # narrower than a step: to the far bound
        (0.0500001, 0.05, 0.0500001, 0.05, True),
        (1.0, 1.0, math.nextafter(1.0, 2.0), math.nextafter(1.0, 2.0), True),  # two doubles apart
    ],
)
def test_a_finite_difference_step_stays_within_the_bounds(x, low, high, moved, short):
    scaling = Scaling(("v",), low=np.array([low]), high=np.array([high]), start={"v": x})
    (step,) = scaling.steps({"v": x})
    assert low <= step.values["v"] <= high
    assert step.values["v"] == pytest.approx(moved, rel=1e-9, abs=0)
    assert step.short == short
    assert step.du == pytest.approx((step.values["v"] - x) / (high - low))


@pytest.mark.parametrize(
    "values, found",
    [
        ({"a": 0.597, "b": 70.0}, [("a", True)]),  # within 1 % of the span of the upper bound 0.6
        ({"a": 0.592, "b": 70.0}, []),  # 2 % of the span away
        ({"a": 0.2, "b": 130.0}, [("a", False), ("b", True)]),  # on both ends
        ({"a": 0.4, "b": 61.0}, []),  # 1.4 % of the span from the lower end of b
        ({"a": 0.4, "b": 60.5}, [("b", False)]),
    ],
)
def test_a_best_at_the_edge_of_its_range_is_found(values, found):
    ranges = [("a", 0.2, 0.6), ("b", 60.0, 130.0), ("c", 1.0, 1.0)]
    assert [(e.name, e.upper) for e in edges(ranges, {**values, "c": 1.0})] == found


# -- Ctrl-C and SIGTERM -------------------------------------------------------------


@pytest.mark.parametrize(
    "moment, stop, group, status, word",
    [
        ("workers-started", signal.SIGINT, True, 130, "interrupted"),
        ("variant-running", signal.SIGINT, True, 130, "interrupted"),
        ("variant-running", signal.SIGTERM, False, 143, "terminated"),
        ("workers-started", signal.SIGTERM, True, 143, "terminated"),
    ],
    ids=["ctrl-c, workers started", "ctrl-c, variant running", "sigterm", "sigterm to the group"],
)
def test_ctrl_c_or_sigterm_stops_a_study_in_one_line_and_leaves_no_process(tmp_path, moment, stop, group, status, word):
    # Ctrl-C goes to the terminal's whole process group; SIGTERM as `kill`
    # sends it, to the command alone, or as a service manager may, to all.
    out = tmp_path / "o"
    (tmp_path / "narrow.deck").write_bytes((FIXTURE_DECKS / "narrow-tube-air.deck").read_bytes())
    study = tmp_path / "g.toml"
    study.write_text(GRID.format(base="narrow.deck"))
    hooks = tmp_path / "hooks"
    # Every variant is held: the study cannot end before the signal.
    from stirling_sim.study import read_study, variant_id

    for values in read_study(study).mode.variants():
        hold(hooks, variant_id(values))
    process = start_stirling(str(study), "--out", str(out), "--workers", "2", STIRLING_STUDY_TEST_KILL_DIR=str(hooks))
    wait_for(lambda: len(worker_processes(process.pid)) == 2, "two workers", process)
    if moment == "variant-running":
        wait_for(lambda: (out / "variants.csv").exists(), "the study's files", process)
    if group:
        os.killpg(process.pid, stop)
    else:
        process.send_signal(stop)
    _, stderr = process.communicate(timeout=60)
    stderr = without_range_remarks(stderr)
    assert process.returncode == status and len(stderr.splitlines()) == 1, stderr
    assert stderr.startswith(f"stirling: {word}; 0 variants are recorded in {out}, go on with --resume")
    alive = subprocess.run(["pgrep", "-g", str(process.pid)], capture_output=True, text=True).stdout.split()
    assert alive == []


def one_speed_grid(folder: Path) -> Path:
    """Two variants of the three-speed air deck, each its power at 20 Hz alone."""
    shutil.copyfile(FIXTURE_DECKS / "three-speed-air.deck", folder / "air.deck")
    study = folder / "g.toml"
    study.write_text(
        'base = "air.deck"\nobjective = "power_at_speed"\nspeed_hz = 20\n[grid]\nphase_angle = [80.0, 100.0]\n'
    )
    return study


def test_a_best_variant_at_the_end_of_its_grid_says_so_and_the_files_are_listed(tmp_path):
    # Of two values the best is always at an end of the grid.
    study = one_speed_grid(tmp_path)
    done = stirling(str(study), "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert "The best variant lies at the edge of the range of phase_angle = " in done.stdout
    assert " end of [80.0, 100.0]): the optimum may lie beyond it\n" in done.stdout
    # The folder's record of which run wrote its files last, as every command lists it.
    assert done.stdout.endswith("  objective.png\n  study.json\n  stirling-outputs.json\n")


def test_a_row_of_a_variant_the_study_never_asks_for_is_neither_counted_nor_the_best(tmp_path):
    from stirling_sim.study import variant_id

    study = one_speed_grid(tmp_path)
    assert stirling(str(study), "--workers", "1").returncode == 0
    folder = tmp_path / "g"
    best = (folder / "best.deck").read_bytes()
    # A whole, well-formed record of phase_angle = 120, with a power no variant has.
    stranger = variant_id({"phase_angle": 120.0})
    rows = read_rows(folder / "variants.csv")
    rows.append([stranger, "120.0", "1e9", *rows[1][3:]])
    write_rows(folder / "variants.csv", rows)
    tables = read_rows(folder / "speed_tables.csv")
    tables.append([stranger, "20.0", "1e9", *tables[1][3:]])
    write_rows(folder / "speed_tables.csv", tables)
    done = stirling(str(study), "--workers", "1", "--resume")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Study g: 2 variants (2 ok, 0 not settled, 0 failed); 0 run now")
    assert (folder / "best.deck").read_bytes() == best
