"""Loss values fitted by a [calibrate] study: brake measurements made by the
model with known losses are fitted back, and every losses problem of a study
file is reported before anything runs."""

from __future__ import annotations

import shutil
from pathlib import Path

import pandas as pd
import pytest
from conftest import EXAMPLES

from stirling_sim import Deck, brake, read_losses
from stirling_sim.files.folders import FolderError
from stirling_sim.study import StudyError, read_study, run_study

HELIUM = EXAMPLES / "helium-engine.deck"
BASE_LOSSES = """\
[friction]
constant_w = 203.8
per_mpa_w = 56.7
per_rpm2_w = 1.2086e-4
"""
TRUTH = {"heat_transfer_factor": 0.8, "friction.per_rpm2_w": 1.4e-4}
SPEEDS = [90.0, 130.0]
STUDY = """\
base = "helium.deck"
losses = "losses.toml"
[calibrate]
measured = "dynamometer.csv"
losses.heat_transfer_factor = [0.2, 3.0]
losses.friction.per_rpm2_w = [0.0, 1.0e-3]
"""


def study_folder(folder: Path, study: str = STUDY, measured: str | None = None) -> Path:
    """The helium deck, the base losses, brake power and efficiency at two
    speeds as the model gives them with the TRUTH losses (full precision),
    and the study file."""
    shutil.copyfile(HELIUM, folder / "helium.deck")
    (folder / "losses.toml").write_text(BASE_LOSSES)
    if measured is None:
        truth = read_losses(folder / "losses.toml").replace(**TRUTH)
        table = brake(Deck.read(HELIUM), truth, speeds=SPEEDS, threads=1)
        rows = table[["speed_hz", "brake_power_w", "brake_efficiency_pct"]].to_numpy()
        measured = "speed_hz,brake_power_w,brake_efficiency_pct\n" + "".join(
            f"{s!r},{p!r},{e!r}\n" for s, p, e in rows
        )
    (folder / "dynamometer.csv").write_text(measured)
    (folder / "study.toml").write_text(study)
    return folder / "study.toml"


def test_a_fit_recovers_the_losses_the_measurements_were_made_with(tmp_path):
    study = read_study(study_folder(tmp_path))
    variants = run_study(study, tmp_path / "out", workers=2, progress=False)
    assert (variants["status"] == "ok").all()
    fitted = read_losses(tmp_path / "out" / "calibrated-losses.toml")
    assert fitted.heat_transfer_factor == pytest.approx(0.8, rel=1e-4)
    assert fitted.friction.per_rpm2_w == pytest.approx(1.4e-4, rel=1e-4)
    # What was not fitted is the base losses' value, and the deck is the base deck.
    assert fitted.friction.constant_w == 203.8 and fitted.friction.per_mpa_w == 56.7
    assert Deck.read(tmp_path / "out" / "calibrated.deck").as_dict() == Deck.read(HELIUM).as_dict()
    fit = pd.read_csv(tmp_path / "out" / "fit.csv")
    assert fit["calibrated_error_brake_power_w_pct"].abs().max() < 0.01
    assert {"losses.heat_transfer_factor", "losses.friction.per_rpm2_w"} <= set(variants.columns)
    # Its evaluations hold for these losses only: changed, they are not resumed.
    (tmp_path / "losses.toml").write_text(BASE_LOSSES.replace("203.8", "250.0"))
    with pytest.raises(FolderError, match="other losses than"):
        run_study(read_study(tmp_path / "study.toml"), tmp_path / "out", workers=1, resume=True)


@pytest.mark.parametrize(
    "study, measured, key, words",
    [
        # Brake quantities measured, and no losses to predict them with.
        (
            'base = "helium.deck"\n[calibrate]\nmeasured = "dynamometer.csv"\nregen_hot_drop = [0.0, 0.2]\n',
            None,
            "calibrate.measured",
            "predicted with a losses file",
        ),
        (STUDY, "speed_hz,power_w\n100,1000\n", "calibrate.losses.heat_transfer_factor", "no brake quantity"),
        (STUDY.replace("per_rpm2_w = ", "per_rpm3_w = "), None, "calibrate.losses.friction.per_rpm3_w", "unknown"),
        (STUDY.replace("[0.2, 3.0]", "[1.5, 3.0]"), None, "calibrate.losses.heat_transfer_factor", "leaves out"),
        (STUDY.replace("[0.2, 3.0]", "[0.0, 3.0]"), None, "calibrate.losses.heat_transfer_factor", "not above 0"),
        (STUDY.replace("[0.2, 3.0]", "[0.3, 1e20]"), None, "calibrate.losses.heat_transfer_factor", "more than 1e+12 times"),
        (STUDY.replace("[0.2, 3.0]", '"wide"'), None, "calibrate.losses.heat_transfer_factor", "range"),
        (STUDY.replace('"losses.toml"', '"nowhere.toml"'), None, "losses", "nowhere.toml: cannot be read"),
        (
            'base = "helium.deck"\nlosses = "losses.toml"\nobjective = "peak_power"\n[grid]\nphase_angle = [90.0]\n',
            None,
            "losses",
            "[calibrate] studies and by the brake objectives",
        ),
        # A brake objective and no losses to predict brake power with.
        (
            'base = "helium.deck"\nobjective = "brake_power_at_speed"\nspeed_hz = 50\n[grid]\nphase_angle = [90.0]\n',
            None,
            "objective",
            "predicts brake power with a losses file",
        ),
    ],
)
def test_losses_problems_are_named_before_anything_runs(tmp_path, study, measured, key, words):
    path = study_folder(tmp_path, study, measured or "speed_hz,brake_power_w\n100,1000\n")
    with pytest.raises(StudyError) as raised:
        read_study(path)
    assert raised.value.key == key and words in raised.value.reason
