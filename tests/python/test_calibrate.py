"""[calibrate] studies: measurements made by the model with known factors
fitted back to them, the same files on one worker and on two and after a
resume, and every study-file error reported before anything runs."""

from __future__ import annotations

import csv
import math
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import COMMAND_ENVIRONMENT, EXAMPLES, FIXTURE_DECKS, STIRLING

from stirling_sim import Deck, simulate
from stirling_sim.study import StudyError, read_study, run_study, variant_id

AIR = EXAMPLES / "air-engine.deck"
TRUTH = {"regen_hot_drop": 0.08, "gas_viscosity": 2.5e-05}
PRESSURES = (101325.0, 2.0e5)
SPEEDS = (30.0, 70.0, 110.0)

STUDY = """\
base = "air.deck"

[calibrate]
measured = "measured.csv"
check = "held-out.csv"
regen_hot_drop = [0.0, 0.25]
gas_viscosity = [1.0e-5, 4.0e-5]
"""
FILES = ("variants.csv", "predictions.csv", "calibrated.deck", "fit.csv", "check.csv")


def model_measurements(folder: Path) -> None:
    """measured.csv (power and heater heat at 3 speeds and 2 pressures) and
    held-out.csv (power and efficiency at 2 other speeds), every value the
    model's own with the TRUTH factors, written at full precision."""
    truth = Deck.read(AIR).replace(**TRUTH)
    lines = ["point,speed_hz,mean_pressure,power_w,heater_power_w"]
    for pressure in PRESSURES:
        run = simulate(truth.replace(mean_pressure=pressure), speeds=SPEEDS, threads=1)
        for power, heat, speed in zip(run.speed_table["power_w"], run.summaries["heater_power_w"], SPEEDS):
            lines.append(f"model {len(lines)},{speed!r},{pressure!r},{power!r},{heat!r}")
    (folder / "measured.csv").write_text("\n".join(lines) + "\n")
    run = simulate(truth, speeds=[50.0, 90.0], threads=1)
    rows = [f"{s!r},{p!r},{e!r}" for s, p, e in run.speed_table[["speed_hz", "power_w", "efficiency_pct"]].to_numpy()]
    (folder / "held-out.csv").write_text("speed_hz,power_w,efficiency_pct\n" + "\n".join(rows) + "\n")


def calibration_folder(folder: Path, study: str = STUDY) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(AIR, folder / "air.deck")
    model_measurements(folder)
    (folder / "study.toml").write_text(study)
    return folder / "study.toml"


def environment() -> dict[str, str]:
    return dict(COMMAND_ENVIRONMENT)


def stirling(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(STIRLING), "study", *args], capture_output=True, text=True, env=environment(), check=False)


def data_rows(path: Path) -> int:
    return max(len(path.read_text().splitlines()) - 1, 0) if path.exists() else 0


# The tests that compare with the one calibration run by the command share a
# pytest-xdist worker, so that it runs once.
SHARES_THE_CALIBRATION = pytest.mark.xdist_group("calibrated")


@pytest.fixture(scope="session")
def calibrated(tmp_path_factory) -> tuple[Path, subprocess.CompletedProcess[str]]:
    """The calibration run once by the command, on two workers."""
    study = calibration_folder(tmp_path_factory.mktemp("calibration"))
    done = stirling(str(study), "--workers", "2")
    assert done.returncode == 0, done.stderr
    return study.parent / "study", done


@SHARES_THE_CALIBRATION
def test_measurements_made_by_the_model_are_fitted_back_to_its_factors(calibrated):
    folder, done = calibrated
    deck = Deck.read(folder / "calibrated.deck")
    # The measurements are the model's own numbers, so the fit can go as far
    # as the model's outputs stay smooth: they jitter by about 1e-8 of
    # themselves, which the finite differences and the fit's stopping rule
    # (steps below 1e-8 of the values' bounds) turn into errors of about
    # 1e-7 of the factors. 1e-5 leaves room for either.
    for name, value in TRUTH.items():
        assert deck[name] == pytest.approx(value, rel=1e-5), name
    base = Deck.read(AIR)
    assert {n for n in Deck.names if deck[n] != base[n]} == set(TRUTH)

    with open(folder / "fit.csv", newline="") as file:
        fit = list(csv.DictReader(file))
    assert len(fit) == len(PRESSURES) * len(SPEEDS)
    for row in fit:
        for q in ("power_w", "heater_power_w"):
            assert abs(float(row[f"calibrated_error_{q}_pct"])) < 1e-3
            assert abs(float(row[f"base_error_{q}_pct"])) > 1e-2  # the base deck's factors are off
    with open(folder / "check.csv", newline="") as file:
        check = list(csv.DictReader(file))
    assert [row["speed_hz"] for row in check] == ["50.0", "90.0"]
    assert all(abs(float(row["calibrated_error_efficiency_pct_pct"])) < 1e-3 for row in check)
    for figure in ("fit.png", "check.png"):
        assert (folder / figure).stat().st_size > 20_000

    # Every evaluated set is a row, named by its values; the first is the start.
    with open(folder / "variants.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert list(rows[0]) == ["variant", "regen_hot_drop", "gas_viscosity", "objective", "residuals", "notices", "status", "message"]
    assert (float(rows[0]["regen_hot_drop"]), float(rows[0]["gas_viscosity"])) == (0.05, 1.85e-05)
    for row in rows:
        values = {"regen_hot_drop": float(row["regen_hot_drop"]), "gas_viscosity": float(row["gas_viscosity"])}
        assert row["variant"] == variant_id(values) and row["status"] == "ok" and row["residuals"] == "12"
    assert data_rows(folder / "predictions.csv") == len(rows) * len(PRESSURES) * len(SPEEDS)

    lines = done.stdout.splitlines()
    assert f"Study study: {len(rows)} variants ({len(rows)} ok, 0 not settled, 0 failed)" in lines[0]
    value = next(line for line in lines if line.startswith("  regen_hot_drop = "))
    assert float(value.split()[2]) == deck.regen_hot_drop and value.split()[3] == "±"
    assert value.endswith("(standard error); from 0.05, bounds [0.0, 0.25]")  # as the deck file writes reals
    assert any(line.startswith("  power_w (matched), 6 points: RMS ") for line in lines)
    assert any(line.startswith("  efficiency_pct, 2 points: RMS ") for line in lines)


@SHARES_THE_CALIBRATION
def test_one_worker_from_python_gives_the_same_files(tmp_path, calibrated):
    folder, _ = calibrated
    table = run_study(read_study(calibration_folder(tmp_path)), tmp_path / "one", workers=1)
    for name in FILES:
        assert (tmp_path / "one" / name).read_bytes() == (folder / name).read_bytes(), name
    assert table["residuals"].tolist() == [12] * len(table) and table["objective"].iloc[0] > 1.0


@SHARES_THE_CALIBRATION
def test_an_interrupted_calibration_resumes_to_the_same_files(tmp_path, calibrated):
    folder, _ = calibrated
    study = calibration_folder(tmp_path)
    out = tmp_path / "study"
    process = subprocess.Popen(
        [str(STIRLING), "study", str(study), "--workers", "1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=environment(),
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while data_rows(out / "variants.csv") < 4 and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    process.kill()
    process.communicate(timeout=60)
    recorded = data_rows(out / "variants.csv")
    assert 4 <= recorded < data_rows(folder / "variants.csv")

    done = stirling(str(study), "--workers", "2", "--resume")
    assert done.returncode == 0, done.stderr
    assert f"{data_rows(folder / 'variants.csv') - recorded} run now" in done.stdout
    for name in FILES:
        assert (out / name).read_bytes() == (folder / name).read_bytes(), name

    # Other measurements are another calibration: the folder is refused.
    with open(tmp_path / "measured.csv", "a") as file:
        file.write("extra,60.0,101325.0,30.0,\n")
    refused = stirling(str(study), "--resume")
    assert refused.returncode == 2 and len(refused.stderr.splitlines()) == 1
    assert "other measurements than" in refused.stderr


def test_standard_errors_need_more_relative_errors_than_values(tmp_path):
    from stirling_sim.study import execute_study

    folder = tmp_path
    shutil.copyfile(AIR, folder / "air.deck")
    (folder / "one.csv").write_text("speed_hz,power_w\n60.0,30.0\n")
    (folder / "study.toml").write_text(
        'base = "air.deck"\n[calibrate]\nmeasured = "one.csv"\nmax_evaluations = 2\n'
        "regen_hot_drop = [0.0, 0.25]\ngas_viscosity = [1.0e-5, 4.0e-5]\n"
    )
    summary = execute_study(read_study(folder / "study.toml"), workers=1)
    calibration = summary.result.calibration
    assert calibration.residuals == 1 and calibration.standard_errors == [None, None]
    from stirling_sim.study.calibrate.run import calibration_lines

    assert sum("standard error not estimable" in line for line in calibration_lines(calibration)) == 2
    assert Deck.read(folder / "study" / "calibrated.deck").name == "calibrated"


# -- the study file --------------------------------------------------------------

MEASURED = "point,speed_hz,mean_pressure,power_w\nrig 1,40.0,,20.0\nrig 2,80.0,2e5,70.0\n"
FIT = '[calibrate]\nmeasured = "measured.csv"\n'


@pytest.mark.parametrize(
    "text, measured, key, words",
    [
        ("[calibrate]\nregen_hot_drop = [0.0, 0.2]\n", None, "calibrate.measured", ["missing"]),
        ('[calibrate]\nmeasured = "none.csv"\nregen_hot_drop = [0.0, 0.2]\n', None, "calibrate.measured", ["none.csv: cannot be read"]),
        ("[calibrate]\nmeasured = 3\nregen_hot_drop = [0.0, 0.2]\n", None, "calibrate.measured", ["path of a measurements CSV file"]),
        (FIT + "regen_hot_drop = [0.0, 0.2]\n", "speed_hz,power_w\n40,x\n", "calibrate.measured", ["measured.csv: line 2: column power_w: 'x' is not a number"]),
        (FIT + 'check = "none.csv"\nregen_hot_drop = [0.0, 0.2]\n', None, "calibrate.check", ["none.csv: cannot be read"]),
        (FIT + 'match = ["power"]\nregen_hot_drop = [0.0, 0.2]\n', None, "calibrate.match", ["'power' is none of the quantities"]),
        (FIT + 'match = ["torque_nm"]\nregen_hot_drop = [0.0, 0.2]\n', None, "calibrate.match", ["torque_nm is not measured in"]),
        (FIT + "match = []\nregen_hot_drop = [0.0, 0.2]\n", None, "calibrate.match", ["takes a list"]),
        (FIT + 'match = ["power_w", "power_w"]\nregen_hot_drop = [0.0, 0.2]\n', None, "calibrate.match", ["twice"]),
        (FIT, None, "calibrate", ["varies no value"]),
        (FIT + "regen_hot_drop = [0.1, 0.2]\n", None, "calibrate.regen_hot_drop", ["[0.1, 0.2] leaves out the base deck's value 0.05"]),
        (FIT + "regen_hot_drop = [0.2, 0.1]\n", None, "calibrate.regen_hot_drop", ["empty range"]),
        (FIT + "regen_hot_drop = 0.1\n", None, "calibrate.regen_hot_drop", ["[low, high]"]),
        (FIT + "heater_tube_count = [1, 40]\n", None, "calibrate.heater_tube_count", ["is a count, which cannot be fitted"]),
        (FIT + "max_evaluations = 0\nregen_hot_drop = [0.0, 0.2]\n", None, "calibrate.max_evaluations", ["at least 1"]),
        (FIT + "regen_hot_drop = [0.0, 0.2]\n[derived]\nregen_hot_drop = 0.1\n", None, "derived.regen_hot_drop", ["either varied or derived"]),
        ('objective = "peak_power"\n' + FIT + "regen_hot_drop = [0.0, 0.2]\n", None, "objective", ["own objective", "remove"]),
        ("speed_hz = 40\n" + FIT + "regen_hot_drop = [0.0, 0.2]\n", None, "speed_hz", ["own objective"]),
        (FIT + "mean_pressure = [1e5, 3e5]\n", None, "calibrate.measured", ["sets mean_pressure per point, but [calibrate] fits it"]),
        (FIT + "regen_hot_drop = [0.0, 0.2]\n[derived]\nmean_pressure = 2e5\n", None, "calibrate.measured", ["[derived] sets it"]),
        (FIT + "heater_tube_diameter = [0.3, 0.5]\n", "speed_hz,heater_tube_area,power_w\n40,0.1,20\n", "calibrate.measured", ["heater_tube_area", "through heater_tube_diameter"]),
        (FIT + "heater_tube_diameter = [0.1, 0.3]\n", None, "calibrate.heater_tube_diameter", ["leaves out the base deck's value 0.4"]),
        (FIT + "regen_hot_drop = [0.0, 1.0e12]\n", None, "calibrate.regen_hot_drop", ["is more than 1e+12 times the start 0.05"]),
        ("[calibrate]\n" + 'measured = "measured.csv"\n[grid]\nphase_angle = [90.0]\n', None, "calibrate", ["exactly one mode", "[grid] and [calibrate]"]),
    ],
)
def test_every_error_is_reported_before_anything_runs(tmp_path, text, measured, key, words):
    shutil.copyfile(AIR, tmp_path / "air.deck")
    (tmp_path / "measured.csv").write_text(measured or MEASURED)
    path = tmp_path / "study.toml"
    path.write_text('base = "air.deck"\n' + text)
    with pytest.raises(StudyError) as caught:
        read_study(path)
    assert (caught.value.path, caught.value.key) == (str(path), key)
    assert str(caught.value).startswith(f"{path}: {key}: ")
    for word in words:
        assert word in str(caught.value)


def test_a_tube_that_is_not_circular_has_no_diameter_to_fit(tmp_path):
    shutil.copyfile(FIXTURE_DECKS / "narrow-tube-air.deck", tmp_path / "narrow.deck")
    (tmp_path / "measured.csv").write_text(MEASURED)
    (tmp_path / "study.toml").write_text('base = "narrow.deck"\n' + FIT + "heater_tube_diameter = [0.001, 0.5]\n")
    with pytest.raises(StudyError, match=r"calibrate.heater_tube_diameter: the base deck's tube is not circular"):
        read_study(tmp_path / "study.toml")


def test_a_bad_calibration_file_is_one_line_and_runs_nothing(tmp_path):
    shutil.copyfile(AIR, tmp_path / "air.deck")
    (tmp_path / "measured.csv").write_text(MEASURED)
    (tmp_path / "study.toml").write_text('base = "air.deck"\n' + FIT + "heater_tube_count = [1, 40]\n")
    done = stirling(str(tmp_path / "study.toml"))
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"stirling: {tmp_path / 'study.toml'}: calibrate.heater_tube_count: is a count")
    assert not (tmp_path / "study").exists()


def test_the_worked_example_is_what_its_script_makes(tmp_path):
    folder = EXAMPLES / "calibration"
    env = environment()
    done = subprocess.run(
        [sys.executable, str(folder / "make-model-measurements.py"), str(tmp_path)],
        capture_output=True, text=True, env=env, check=False,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    for name in ("model-made-measured.csv", "model-made-held-out.csv"):
        made = (tmp_path / name).read_bytes()
        assert made == (folder / name).read_bytes(), name
        assert all(line.startswith(b"model-made ") for line in made.splitlines()[1:])
    study = read_study(folder / "calibrate.toml")
    assert study.names == ("regen_hot_drop", "gas_viscosity") and study.mode.check is not None
    assert math.isclose(study.base.regen_hot_drop, 0.05)


def test_a_fit_that_cannot_improve_on_its_start_writes_no_calibrated_deck(tmp_path):
    # The measurements are the base deck's own predictions: nothing is better than the start.
    shutil.copyfile(AIR, tmp_path / "air.deck")
    run = simulate(Deck.read(AIR), speeds=[40.0, 80.0], threads=1)
    rows = "".join(f"{s!r},{p!r}\n" for s, p in run.speed_table[["speed_hz", "power_w"]].to_numpy())
    (tmp_path / "measured.csv").write_text("speed_hz,power_w\n" + rows)
    (tmp_path / "study.toml").write_text('base = "air.deck"\n' + FIT + "max_evaluations = 3\nregen_hot_drop = [0.0, 0.25]\n")
    done = stirling(str(tmp_path / "study.toml"), "--workers", "1")
    assert done.returncode == 1 and "Traceback" not in done.stderr
    said = [line for line in done.stderr.splitlines() if "did not improve on its start" in line]
    assert len(said) == 1 and "no calibrated.deck" in said[0]
    assert not (tmp_path / "study" / "calibrated.deck").exists()


def _evaluation(variant: str, objective: float, status: str = "ok"):
    from stirling_sim.study.calibrate.residuals import Evaluation

    import numpy as np

    return Evaluation(variant, {}, status, residuals=np.array([objective / 100.0]))


@pytest.mark.parametrize(
    "evaluated, ended, best",
    [
        ([("start", 86.2), ("a", 40.0), ("end", 166.0)], "end", "a"),  # ended worse than a set it passed
        ([("start", 86.2), ("end", 166.0)], "end", "start"),  # ended worse than its start
        ([("start", 86.2), ("a", 10.0), ("end", 10.0)], "end", "end"),  # ended on the best
        ([("start", 86.2), ("a", 5.0, "not-settled"), ("end", 166.0)], "end", "start"),  # only settled sets count
        ([("start", math.nan), ("end", math.nan)], "end", "end"),  # none settled with a number
    ],
)
def test_the_result_is_the_best_set_evaluated(evaluated, ended, best):
    from types import SimpleNamespace

    from stirling_sim.study.calibrate.fit import best_evaluation

    done = {e[0]: _evaluation(*e) for e in evaluated}
    evaluator = SimpleNamespace(done=done, order=[e[0] for e in evaluated])
    assert best_evaluation(evaluator, done[ended]).variant == best


def _same_outcome(a, b) -> bool:
    """Two PointsOutcomes equal in all but the worker's time; predictions bit for bit, NaN alike."""
    import numpy as np

    same_predictions = a.predicted.shape == b.predicted.shape and np.array_equal(
        a.predicted, b.predicted, equal_nan=True
    )
    return same_predictions and (a.variant, a.group, a.status, a.message, a.notices) == (
        b.variant,
        b.group,
        b.status,
        b.message,
        b.notices,
    )


@pytest.mark.filterwarnings("ignore:.*not above cooler_temp")
def test_a_batch_of_point_tasks_predicts_what_each_task_alone_does(nan_deck):
    from stirling_sim import Friction, Losses
    from stirling_sim.study.calibrate.task import PointsTask, predict_batch, predict_points

    air = Deck.read(AIR)
    helium = Deck.read(EXAMPLES / "helium-engine.deck")
    losses = Losses(friction=Friction(constant_w=203.8, per_mpa_w=56.7, per_rpm2_w=1.2086e-4))
    tasks = [
        PointsTask("start", 0, air, SPEEDS),
        # A Jacobian's column: the same group with one value moved.
        PointsTask("moved", 0, air.replace(gas_viscosity=air.gas_viscosity * 1.0001), SPEEDS),
        PointsTask("brake", 1, helium, (130.0, 200.0), losses),
        # Brake quantities without the gas temperatures' fixed point: a notice each, and no settling.
        PointsTask("no gas temperatures", 1, helium.replace(gas_viscosity=0.0), (200.0,), losses),
        PointsTask("friction refused", 1, helium, (130.0,), Losses(friction=Friction(constant_w=-1e6))),
        PointsTask("not settled", 2, Deck.read(nan_deck), (50.0,)),
        PointsTask("a speed the model refuses", 0, air, (30.0, 0.0)),
    ]
    batch = predict_batch(tasks)
    alone = [predict_points(task) for task in tasks]
    for task, together, by_itself in zip(tasks, batch, alone):
        assert _same_outcome(together, by_itself), task.variant
    # The cases are what their names say.
    assert [o.status for o in alone] == ["ok", "ok", "ok", "not-settled", "failed", "not-settled", "failed"]
    assert alone[3].notices and "LossesError" in alone[4].message
    assert "ValueError" in alone[6].message and "speed" in alone[6].message
