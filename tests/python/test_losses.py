"""Losses files: what they hold, what they refuse, and how they are written back."""

from __future__ import annotations

import math
import warnings

import pytest

from conftest import EXAMPLES

from stirling_sim import Friction, Losses, LossesError, read_losses
from stirling_sim.model.losses import LOSS_NUMBERS, LossesWarning, Regenerator, Shuttle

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
    # A negative term is taken quietly: the friction power is checked as a whole, at every speed.
    assert read_quietly(full) == Losses("tubes", 1.5, 2.25, Friction(203.8, 56.7, -0.01, 1.2086e-4, 0.003))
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
        ("heat_transfer_factr = 1.0", "heat_transfer_factr", "unknown key (did you mean heat_transfer_factor?); a"),
        ("[friction]\nper_rpm3_w = 1.0", "friction.per_rpm3_w", "unknown friction term (did you mean per_rpm_w?)"),
        ("[frction]\nconstant_w = 1.0", "frction", "unknown key (did you mean friction?)"),
        ("smoke = 1", "smoke", "unknown key; a losses file has heat_transfer, "),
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
    losses = Losses("ideal", 0.1 + 0.2, 1e-300, Friction(203.8, -1 / 3, 0.0, 1.2086e-4, 299.99999999999994))
    path = tmp_path / "again.toml"
    path.write_text(losses.toml())
    with pytest.warns(LossesWarning, match="per_mpa_rpm_w = 299.99999999999994 W/"):  # beyond a real engine's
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
        (MATRIX + "mesh = 200\n", "regenerator.mesh", "unknown key; [regenerator] has"),
        (MATRIX + "porosty = 0.7\n", "regenerator.porosty", "unknown key (did you mean porosity?)"),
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


# -- every number: its physical range, a real engine's, and its size -----------------

SECTIONS = {"friction": "[friction]\n", "regenerator": MATRIX.lstrip(), "shuttle": SHUTTLE.lstrip()}


def file_with(key: str, text: str) -> str:
    """A losses file with every section, ``key`` (dotted) given as ``text``."""
    part, _, name = key.rpartition(".")
    top = "" if part else f"{name} = {text}\n"
    sections = []
    for section, lines in SECTIONS.items():
        kept = [line for line in lines.splitlines() if not line.startswith(f"{name} =") or section != part]
        sections.append("\n".join(kept) + (f"\n{name} = {text}" if section == part else "") + "\n")
    return top + "".join(sections)


def spelled(number, value: float) -> str:
    return str(int(value)) if number.whole else repr(float(value))


def read_quietly(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error", LossesWarning)
        return read_losses(path)


@pytest.mark.parametrize("number", LOSS_NUMBERS, ids=lambda n: n.key)
def test_a_whole_number_too_long_for_a_double_is_one_error_naming_the_file_and_the_key(tmp_path, number):
    path = tmp_path / "losses.toml"
    path.write_text(file_with(number.key, "1" + "0" * 400))
    with pytest.raises(LossesError) as raised:
        read_losses(path)
    assert (raised.value.path, raised.value.key) == (str(path), number.key)
    assert str(raised.value) == f"{path}: {number.key}: a whole number of 401 digits is beyond the 64-bit whole numbers of TOML"


@pytest.mark.parametrize("number", LOSS_NUMBERS, ids=lambda n: n.key)
def test_each_number_is_refused_outside_its_physical_range_and_remarked_on_outside_a_real_engines(tmp_path, number):
    path = tmp_path / "losses.toml"
    low, high = number.physical
    step = 1 if number.whole else 0.0
    below = low - step if number.whole else (low if number.open_low else math.nextafter(low, -math.inf))
    above = high + step if number.whole else (high if number.open_high else math.nextafter(high, math.inf))
    for outside in (below, above):
        path.write_text(file_with(number.key, spelled(number, outside)))
        with pytest.raises(LossesError) as raised:
            read_losses(path)
        assert raised.value.key == number.key and str(raised.value).startswith(f"{path}: {number.key}: ")
    # The physical range's ends, and the whole of a real engine's, are taken quietly or with one remark.
    plausible_low, plausible_high = number.plausible
    assert low <= plausible_low < plausible_high <= high
    for inside in number.plausible:
        path.write_text(file_with(number.key, spelled(number, inside)))
        assert read_quietly(path).given(number.key) == inside
    lowest = math.nextafter(low, math.inf) if number.open_low else low
    highest = math.nextafter(high, -math.inf) if number.open_high else high
    for beyond in [v for v in (lowest, highest) if not plausible_low <= v <= plausible_high]:
        path.write_text(file_with(number.key, spelled(number, beyond)))
        with pytest.warns(LossesWarning) as said:
            losses = read_losses(path)
        assert [str(w.message) for w in said] == [f"{path}: {line}" for line in losses.remarks()]
        (line,) = losses.remarks()
        assert line.startswith(f"{number.key} = ") and "is outside the range of a real engine (" in line


def test_the_ranges_leave_no_division_by_zero_in_the_matrix():
    # 5e-324 µm of wire divided by zero in the wetted area; refused now, in Python as from a file.
    with pytest.raises(LossesError, match=r"regenerator.wire_diameter_um: 5e-324 µm is outside what it can physically be \(0.001 to 10,000 µm\)"):
        Regenerator(8, 22.6, 22.6, 5e-324, 0.697)
    with pytest.raises(LossesError, match="shuttle.gap_mm: 5e-324 mm is outside"):
        Shuttle(70.0, 30.0, 5e-324, 60.0)
    with pytest.raises(LossesError, match="friction.constant_w: 1e[+]308 W is outside"):
        Friction(constant_w=1e308)


def test_the_example_losses_are_those_of_a_real_engine():
    read_quietly(EXAMPLES / "helium-engine-losses.toml")


def test_the_reference_gives_each_number_its_two_ranges():
    from conftest import REPO

    rows = {}
    for line in (REPO / "docs" / "brake-power.md").read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[0].startswith("`"):
            rows[cells[0].strip("`")] = cells
    assert list(rows) == [n.key for n in LOSS_NUMBERS]

    def said(number, bounds, open_ends):
        low, high = bounds
        if low == -high:
            return f"±{high:,.10g}"
        if open_ends:
            return f"above {low:g} and below {high:g}"
        return f"{low:,.10g} to {high:,.10g}"

    for number in LOSS_NUMBERS:
        _, unit, physical, plausible, _ = rows[number.key]
        assert unit == (number.unit or "–")
        assert physical == said(number, number.physical, number.open_low and number.open_high)
        assert plausible == said(number, number.plausible, False)
