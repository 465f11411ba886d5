"""Losses files: what they hold, what they refuse, and how they are written back."""

from __future__ import annotations

import math

import pytest

from stirling_sim import Friction, Losses, LossesError, read_losses
from stirling_sim.model.losses import Regenerator, Shuttle

FULL = """
heat_transfer = "tubes"
heat_transfer_factor = 1.5
conduction_w_per_k = 2.25
[friction]
constant_w = 203.8
per_mpa_w = 56.7
per_rpm_w = -0.01
per_rpm2_w = 1.2086e-4
per_mpa_rpm_w = 0.003
"""


def test_a_full_file_and_an_empty_one(tmp_path):
    full = tmp_path / "full.toml"
    full.write_text(FULL)
    assert read_losses(full) == Losses(
        "tubes", 1.5, 2.25, Friction(203.8, 56.7, -0.01, 1.2086e-4, 0.003)
    )
    empty = tmp_path / "empty.toml"
    empty.write_text("# nothing beyond the model but the tubes\n")
    assert read_losses(empty) == Losses("tubes", 1.0, 0.0, Friction(0.0, 0.0, 0.0, 0.0, 0.0))
    whole = tmp_path / "whole.toml"
    whole.write_text('heat_transfer = "ideal"\nheat_transfer_factor = 2\n[friction]\nconstant_w = 100\n')
    read = read_losses(whole)
    assert read.is_ideal and read.heat_transfer_factor == 2.0 and read.friction.constant_w == 100.0


@pytest.mark.parametrize(
    "text, key, words",
    [
        ("heat_transfer_factr = 1.0", "heat_transfer_factr", "unknown key"),
        ("[friction]\nper_rpm3_w = 1.0", "friction.per_rpm3_w", "unknown friction term"),
        ('heat_transfer_factor = "1.0"', "heat_transfer_factor", "not a number"),
        ("conduction_w_per_k = true", "conduction_w_per_k", "not a number"),
        ("[friction]\nconstant_w = nan", "friction.constant_w", "not a finite number"),
        ("[friction]\nper_mpa_w = [1.0]", "friction.per_mpa_w", "not a number"),
        ("heat_transfer_factor = 0.0", "heat_transfer_factor", "not above 0"),
        ("heat_transfer_factor = -1.0", "heat_transfer_factor", "not above 0"),
        ("conduction_w_per_k = -0.5", "conduction_w_per_k", "negative"),
        ('heat_transfer = "finite"', "heat_transfer", "'tubes', 'ideal'"),
        ("heat_transfer = 1", "heat_transfer", "not one of"),
        ("friction = 3.0", "friction", "table"),
        ("heat_transfer_factor = ", None, "is not TOML"),
    ],
)
def test_every_refusal_names_the_file_and_the_key(tmp_path, text, key, words):
    path = tmp_path / "losses.toml"
    path.write_text(text + "\n")
    with pytest.raises(LossesError) as raised:
        read_losses(path)
    error = raised.value
    assert isinstance(error, ValueError)
    assert error.path == str(path) and error.key == key
    assert str(error).startswith(f"{path}: {key + ': ' if key else ''}")
    assert words in str(error)


def test_a_missing_file_is_a_losses_error(tmp_path):
    with pytest.raises(LossesError, match="cannot be read: No such file or directory") as raised:
        read_losses(tmp_path / "nowhere.toml")
    assert raised.value.key is None


def test_values_made_in_python_are_checked_as_a_file_is():
    with pytest.raises(LossesError, match="heat_transfer_factor"):
        Losses(heat_transfer_factor=0.0)
    with pytest.raises(LossesError, match="friction.per_rpm_w"):
        Friction(per_rpm_w=math.inf)
    with pytest.raises(LossesError, match="friction.per_rpm4_w: unknown loss value"):
        Losses().replace(**{"friction.per_rpm4_w": 1.0})


def test_written_back_they_read_as_the_same_doubles(tmp_path):
    losses = Losses("ideal", 0.1 + 0.2, 1e-300, Friction(203.8, -1 / 3, 0.0, 1.2086e-4, 5e300))
    path = tmp_path / "again.toml"
    path.write_text(losses.toml())
    assert read_losses(path) == losses


def test_replace_by_dotted_names_changes_only_those():
    base = Losses(friction=Friction(constant_w=10.0, per_rpm2_w=1e-4))
    changed = base.replace(**{"friction.per_rpm2_w": 2e-4, "heat_transfer_factor": 0.8})
    assert changed == Losses(heat_transfer_factor=0.8, friction=Friction(constant_w=10.0, per_rpm2_w=2e-4))
    assert changed.value("friction.per_rpm2_w") == 2e-4 and base.value("friction.per_rpm2_w") == 1e-4


@pytest.mark.parametrize(
    "term, expected",
    [
        # At 4.13 MPa and 41.67 Hz, that is 2500.2 rpm.
        ("constant_w", 1.0),
        ("per_mpa_w", 4.13),
        ("per_rpm_w", 2500.2),
        ("per_rpm2_w", 2500.2**2),
        ("per_mpa_rpm_w", 4.13 * 2500.2),
    ],
)
def test_friction_terms_take_the_pressure_in_mpa_and_the_speed_in_rpm(term, expected):
    assert Friction(**{term: 1.0}).power_w(4.13e6, 41.67) == pytest.approx(expected, rel=1e-12)


def test_the_helium_example_holds_the_published_friction_correlation():
    from conftest import EXAMPLES

    losses = read_losses(EXAMPLES / "helium-engine-losses.toml")
    # P_f [kW] = 0.2038 + 0.05670 p [MPa] + 1.2086e-7 N^2 [rpm], at 6.9 MPa and 2500 rpm.
    expected_kw = 0.2038 + 0.05670 * 6.9 + 1.2086e-7 * 2500.0**2
    assert losses.friction.power_w(6.9e6, 2500.0 / 60.0) == pytest.approx(1000 * expected_kw, rel=1e-12)
    assert losses.heat_transfer == "tubes" and losses.heat_transfer_factor == 1.0
    # The published matrix (Urieli and Berchowitz), whose void is the deck's.
    assert losses.regenerator == Regenerator(8, 22.6, 22.6, 40.0, 0.697, "woven_screen")
    from stirling_sim import Deck
    from stirling_sim.model.regenerator import void_volume_remark

    assert void_volume_remark(Deck.read(EXAMPLES / "helium-engine.deck"), losses.regenerator) is None


MATRIX = """
[regenerator]
canisters = 8
inner_diameter_mm = 22.6
length_mm = 22.6
wire_diameter_um = 40.0
porosity = 0.697
"""
SHUTTLE = """
[shuttle]
displacer_diameter_mm = 70.0
stroke_mm = 30.0
gap_mm = 0.5
length_mm = 60.0
"""


def test_the_regenerator_shuttle_and_heater_sections(tmp_path):
    path = tmp_path / "matrix.toml"
    path.write_text('heater_temp_is = "gas"\n' + MATRIX + SHUTTLE)
    losses = read_losses(path)
    assert losses.regenerator == Regenerator(8, 22.6, 22.6, 40.0, 0.697, "woven_screen")
    assert losses.shuttle == Shuttle(70.0, 30.0, 0.5, 60.0)
    assert losses.heater_is_gas and losses.heat_transfer == "tubes"
    # Written back, with the sections, it reads as the same values.
    again = tmp_path / "again.toml"
    again.write_text(losses.toml())
    assert read_losses(again) == losses
    # Without them, the file written back is what it was before they existed.
    assert "regenerator" not in Losses().toml() and "heater_temp_is" not in Losses().toml()


def test_the_matrix_geometry_in_si_units():
    matrix = Regenerator(8, 22.6, 22.6, 40.0, 0.697)
    frontal = 8 * math.pi * 0.0226**2 / 4
    assert matrix.frontal_area_m2 == pytest.approx(frontal, rel=1e-14)
    assert matrix.free_flow_area_m2 == pytest.approx(0.697 * frontal, rel=1e-14)
    assert matrix.hydraulic_diameter_m == pytest.approx(0.697 * 40e-6 / 0.303, rel=1e-14)
    assert matrix.wetted_area_m2 == pytest.approx(4 * 0.303 / 40e-6 * frontal * 0.0226, rel=1e-14)
    # The published porosity gives the helium deck's 50.55 cm³ of void.
    assert matrix.void_volume_cm3 == pytest.approx(50.55, abs=0.005)


@pytest.mark.parametrize(
    "text, key, words",
    [
        (MATRIX.replace("0.697", "1.0"), "regenerator.porosity", "not between 0 and 1"),
        (MATRIX.replace("0.697", "0"), "regenerator.porosity", "not between 0 and 1"),
        (MATRIX.replace("canisters = 8", "canisters = 0"), "regenerator.canisters", "whole number of at least 1"),
        (MATRIX.replace("canisters = 8", "canisters = 2.5"), "regenerator.canisters", "whole number"),
        (MATRIX.replace("40.0", "-40.0"), "regenerator.wire_diameter_um", "not above 0"),
        (MATRIX.replace("length_mm = 22.6", "length_mm = \"long\""), "regenerator.length_mm", "not a number"),
        (MATRIX.replace("inner_diameter_mm = 22.6\n", ""), "regenerator.inner_diameter_mm", "is missing"),
        (MATRIX + "mesh = 200\n", "regenerator.mesh", "unknown key"),
        (MATRIX + 'matrix = "packed_spheres"\n', "regenerator.matrix", "'woven_screen'"),
        ("regenerator = 3", "regenerator", "is a table"),
        (SHUTTLE.replace("gap_mm = 0.5", "gap_mm = 0.0"), "shuttle.gap_mm", "not above 0"),
        (SHUTTLE.replace("stroke_mm = 30.0\n", ""), "shuttle.stroke_mm", "is missing"),
        ('heater_temp_is = "surface"', "heater_temp_is", "'wall', 'gas'"),
        ("heater_temp_is = 1", "heater_temp_is", "not one of"),
    ],
)
def test_every_refusal_of_the_new_sections_names_the_key(tmp_path, text, key, words):
    path = tmp_path / "losses.toml"
    path.write_text(text + "\n")
    with pytest.raises(LossesError) as raised:
        read_losses(path)
    assert raised.value.path == str(path) and raised.value.key == key
    assert str(raised.value).startswith(f"{path}: {key}: ") and words in str(raised.value)
