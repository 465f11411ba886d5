"""Studies that maximise brake power: each variant's objective is brake's
own number for its deck and the study's losses, the best is the most brake
power (not the most ideal power), a variant without a converged fixed point
is never the best, and a folder goes on only with the losses that wrote it."""

from __future__ import annotations

import math
import shutil
from pathlib import Path

import numpy as np
import pytest
from conftest import EXAMPLES, assert_one_line_failure
from test_study import assert_same_files, loopback_cluster, rows, stirling  # noqa: F401  (a fixture)

from stirling_sim import Deck, brake, read_losses
from stirling_sim.study import read_study
from stirling_sim.study.brake_variant import brake_outcome
from stirling_sim.study.objective import Objective

LOSSES = EXAMPLES / "helium-engine-losses.toml"
# At 50 Hz the helium engine's ideal power is largest with 30 heater tubes
# and its brake power with 40 (more area to heat the gas through); with one
# tube the heater gas has no fixed point between the walls.
GRID = """\
base = "helium.deck"
objective = "{objective}"
speed_hz = 50
{losses}
[grid]
heater_tube_count = [1, 30, 40]
"""


def study_path(folder: Path, text: str) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(EXAMPLES / "helium-engine.deck", folder / "helium.deck")
    shutil.copyfile(LOSSES, folder / "losses.toml")
    path = folder / "study.toml"
    path.write_text(text)
    return path


def test_the_brake_best_is_the_most_brake_power_where_the_ideal_best_is_another(tmp_path):
    path = study_path(tmp_path, GRID.format(objective="brake_power_at_speed", losses='losses = "losses.toml"'))
    done = stirling(str(path), "--workers", "2", "--out", str(tmp_path / "brake"))
    assert done.returncode == 0, done.stderr
    assert "Best variant" in done.stdout and ": brake power at 50 Hz (W) 5,342" in done.stdout
    study = read_study(path)
    losses = read_losses(LOSSES)
    one, *made = rows(tmp_path / "brake")
    # No fixed point: no objective, named as an unsettled variant, never the best.
    assert (one["heater_tube_count"], one["status"], one["objective"], one["converged"]) == ("1", "not-settled", "NaN", "False")
    assert one["message"].startswith("brake power not converged at 50 Hz: no fixed point with the gas temperatures")
    for row in made:
        expected = brake(study.deck({"heater_tube_count": int(row["heater_tube_count"])}), losses, speeds=[50.0], threads=1)
        assert (row["status"], row["converged"], row["speeds"]) == ("ok", "True", "1")
        for column in ("brake_power_w", "indicated_power_w", "indicated_power_ideal_w", "friction_power_w", "heat_input_w"):
            assert float(row[column]) == expected[column].iloc[0], column
        assert float(row["objective"]) == float(row["brake_power_w"])
    assert Deck.read(tmp_path / "brake" / "best.deck").heater_tube_count == 40
    assert "best-performance.png" not in done.stdout and "study.json" in done.stdout

    # The same grid for ideal power picks another variant.
    ideal = study_path(tmp_path / "ideal", GRID.format(objective="power_at_speed", losses=""))
    done = stirling(str(ideal), "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert Deck.read(tmp_path / "ideal" / "study" / "best.deck").heater_tube_count == 30

    # Resumed with the same losses nothing runs; with a losses file of other
    # bytes (a comment is enough) the folder's rows are not this study's.
    again = stirling(str(path), "--workers", "1", "--out", str(tmp_path / "brake"), "--resume")
    assert again.returncode == 0 and "0 run now" in again.stdout, again.stderr
    with open(tmp_path / "losses.toml", "a") as file:
        file.write("# edited\n")
    refused = stirling(str(path), "--workers", "1", "--out", str(tmp_path / "brake"), "--resume")
    assert_one_line_failure(refused, 2, "another losses file than", "losses.toml")


@pytest.fixture(scope="module")
def helium_brake():
    """The helium engine's brake table with its losses at four speeds; it
    peaks at 60 Hz and makes no brake power at 150 Hz."""
    return brake(Deck.read(EXAMPLES / "helium-engine.deck"), read_losses(LOSSES), speeds=[30, 60, 90, 150], threads=2)


@pytest.mark.parametrize(
    "objective, rows_kept, unsettled, status, speed, message",
    [
        ("brake_peak_power", [0, 1, 2, 3], None, "ok", 60.0, ""),
        # The peak's last simulation did not settle: brake keeps its values,
        # the study keeps no objective.
        ("brake_peak_power", [0, 1, 2, 3], 1, "not-settled", 60.0, "brake power not converged at 60 Hz: unsettled"),
        ("brake_power_at_speed", [3], None, "ok", 150.0, ""),
        ("brake_efficiency_at_speed", [3], None, "ok", 150.0, "no brake power at 150 Hz"),
        ("brake_efficiency_at_speed", [1], None, "ok", 60.0, ""),
    ],
)
def test_a_variant_takes_its_objective_off_its_brake_table(helium_brake, objective, rows_kept, unsettled, status, speed, message):
    table = helium_brake.iloc[rows_kept].reset_index(drop=True)
    assert table["converged"].all()
    if unsettled is not None:
        table.loc[unsettled, ["converged", "note"]] = [False, "unsettled"]
    at = None if objective == "brake_peak_power" else float(table["speed_hz"].iloc[0])
    outcome = brake_outcome("v", {}, Objective(objective, at), table, [])
    assert (outcome.status, outcome.metrics["brake_speed_hz"]) == (status, speed)
    assert outcome.message.startswith(message) and bool(outcome.message) == bool(message)
    peak = table.loc[table["speed_hz"] == speed].iloc[0]
    if status != "ok" or message:
        assert math.isnan(outcome.objective)
    elif objective == "brake_efficiency_at_speed":
        assert outcome.objective == peak["brake_efficiency_pct"]
    else:
        assert outcome.objective == peak["brake_power_w"] == table["brake_power_w"].max()
    assert outcome.speed_table[:, 1].tolist() == table["brake_power_w"].tolist()


OPTIMISE = """\
base = "helium.deck"
objective = "brake_power_at_speed"
speed_hz = 50
losses = "losses.toml"

[optimize]
method = "differential-evolution"
seed = 3
maxiter = 1
popsize = 1
tol = 0.0
heater_tube_count = [20, 60]
"""
SAMPLE = """\
base = "helium.deck"
objective = "brake_efficiency_at_speed"
speed_hz = 50
losses = "losses.toml"

[sample]
method = "latin-hypercube"
count = 3
seed = 2
phase_angle = [80.0, 110.0]
"""


def test_the_optimiser_searches_brake_power(tmp_path):
    path = study_path(tmp_path, OPTIMISE)
    done = stirling(str(path), "--workers", "2")
    assert done.returncode == 0, done.stderr
    table = rows(tmp_path / "study")
    assert 5 <= len(table) <= 10 and all(r["status"] == "ok" for r in table)
    best = max(table, key=lambda r: float(r["objective"]))
    deck = Deck.read(tmp_path / "study" / "best.deck")
    assert deck.heater_tube_count == int(best["heater_tube_count"])
    # Its number is brake's for the best deck, not the ideal power.
    expected = brake(deck, read_losses(LOSSES), speeds=[50.0], threads=1)["brake_power_w"].iloc[0]
    assert float(best["objective"]) == expected


def test_a_brake_sample_gives_the_same_files_on_a_running_cluster(tmp_path, loopback_cluster):
    path = study_path(tmp_path, SAMPLE)
    local = stirling(str(path), "--workers", "2", "--out", str(tmp_path / "local"))
    assert local.returncode == 0, local.stderr
    remote = stirling(str(path), "--scheduler", loopback_cluster, "--out", str(tmp_path / "remote"))
    assert remote.returncode == 0, remote.stderr
    assert_same_files(tmp_path / "local", tmp_path / "remote")
    efficiencies = np.array([float(r["objective"]) for r in rows(tmp_path / "remote")])
    assert len(efficiencies) == 3 and np.isfinite(efficiencies).all()
