"""Study files: the variants each mode gives, derived values, and every
error reported before anything runs, naming the file and the key."""

from __future__ import annotations

import math
import shutil
import subprocess

import pytest
from conftest import BUILD, EXAMPLES, FIXTURE_DECKS, STIRLING, write_deck_lines

from stirling_sim import Deck, read_measured
from stirling_sim.study import Grid, Optimize, Sample, StudyError, read_study, variant_id


def study_file(folder, text: str, deck: str = "three-speed-air.deck"):
    shutil.copyfile(FIXTURE_DECKS / deck, folder / "base.deck")
    path = folder / "study.toml"
    path.write_text('base = "base.deck"\n' + text)
    return path


def test_grid_ranges_give_the_values_a_designer_wrote(tmp_path):
    study = read_study(
        study_file(
            tmp_path,
            'objective = "peak_power"\n'
            "[grid]\n"
            "heater_tube_diameter = { start = 0.1, stop = 0.5, step = 0.1 }\n"
            "phase_angle = { start = 80, stop = 100, num = 3 }\n"
            "heater_tube_count = { start = 10, stop = 1, step = -3 }\n"
            "cooler_tube_count = [2, 5.0]\n",
        )
    )
    assert isinstance(study.mode, Grid)
    axes = dict(study.mode.axes)
    assert axes["heater_tube_diameter"] == (0.1, 0.2, 0.3, 0.4, 0.5)  # not 0.30000000000000004
    assert axes["phase_angle"] == (80.0, 90.0, 100.0)
    assert axes["heater_tube_count"] == (10, 7, 4, 1)
    assert axes["cooler_tube_count"] == (2, 5) and all(type(v) is int for v in axes["cooler_tube_count"])
    variants = list(study.mode.variants())
    assert len(variants) == study.mode.size == 5 * 3 * 4 * 2
    assert variants[1] == {"heater_tube_diameter": 0.1, "phase_angle": 80.0, "heater_tube_count": 10, "cooler_tube_count": 5}
    assert len({variant_id(v) for v in variants}) == len(variants)


def test_variant_ids_are_the_values_alone():
    a = variant_id({"phase_angle": 90, "heater_tube_count": 3})
    assert a == variant_id({"heater_tube_count": 3, "phase_angle": 90.0})  # key order and int/float spelling
    assert a != variant_id({"phase_angle": math.nextafter(90.0, 100.0), "heater_tube_count": 3})
    # Fixed here so that a change of the id's recipe, which would orphan every
    # folder a study wrote before, is a decision and not an accident.
    assert variant_id({"phase_angle": 90.0}) == "e431676449f8f70c"


@pytest.mark.parametrize("method", ["latin-hypercube", "sobol"])
def test_samples_stay_in_their_ranges_and_repeat_with_their_seed(tmp_path, method):
    text = (
        'objective = "max_efficiency"\n'
        f'[sample]\nmethod = "{method}"\ncount = 16\nseed = SEED\n'
        "phase_angle = [60.0, 120.0]\nheater_tube_count = [1, 4]\n"
    )
    first = read_study(study_file(tmp_path, text.replace("SEED", "11")))
    assert isinstance(first.mode, Sample)
    variants = first.mode.variants()
    assert len(variants) == 16
    assert all(60.0 <= v["phase_angle"] <= 120.0 for v in variants)
    counts = [v["heater_tube_count"] for v in variants]
    assert all(type(c) is int for c in counts) and set(counts) == {1, 2, 3, 4}  # every whole value, both ends
    assert variants == first.mode.variants()
    other = read_study(study_file(tmp_path, text.replace("SEED", "12")))
    assert other.mode.variants() != variants


def test_optimiser_vectors_become_deck_values(tmp_path):
    study = read_study(
        study_file(
            tmp_path,
            'objective = "power_at_speed"\nspeed_hz = 2\n'
            '[optimize]\nmethod = "differential-evolution"\nseed = 1\nmaxiter = 3\n'
            "phase_angle = [60.0, 120.0]\ncooler_tube_count = [1, 9]\n",
        )
    )
    assert isinstance(study.mode, Optimize)
    assert (study.mode.popsize, study.mode.tol) == (15, 0.01)  # SciPy's defaults
    assert study.mode.population == 30 and study.mode.max_variants == 120
    assert study.mode.values([97.123456789012345, 4.0]) == {"phase_angle": 97.123456789, "cooler_tube_count": 4}
    assert study.objective.speed_hz == 2.0


def test_tube_diameters_set_area_and_perimeter_and_rules_follow_values(tmp_path):
    helium = Deck.read(EXAMPLES / "helium-engine.deck")
    shutil.copyfile(EXAMPLES / "helium-engine.deck", tmp_path / "helium.deck")
    (tmp_path / "study.toml").write_text(
        'base = "helium.deck"\nobjective = "peak_power"\n'
        "[grid]\nheater_tube_diameter = [0.302, 0.4]\n"
        '[derived]\ncooler_tube_diameter = 0.108\ncooler_tube_length = "heater_tube_length"\n'
        'regen_cold_rise = "regen_hot_drop"\n'
    )
    study = read_study(tmp_path / "study.toml")
    # The helium deck's tubes are given by these diameters: the rule gives its own values.
    same = study.deck({"heater_tube_diameter": 0.302})
    for name in ("heater_tube_area", "heater_tube_perimeter", "cooler_tube_area", "cooler_tube_perimeter"):
        assert same[name] == helium[name], name
    assert same.cooler_tube_length == helium.heater_tube_length
    wide = study.deck({"heater_tube_diameter": 0.4})
    assert wide.heater_tube_area == math.pi * 0.4 * 0.4 / 4 and wide.heater_tube_perimeter == math.pi * 0.4
    assert wide.labels[6].endswith(", 0.4 cm inner diameter")
    changed = {n for n in Deck.names if wide[n] != helium[n]}
    assert changed == {"heater_tube_area", "heater_tube_perimeter", "cooler_tube_length"}
    # The written deck reads back to the same values.
    wide.write(tmp_path / "wide.deck")
    assert Deck.read(tmp_path / "wide.deck") == wide


GRID = 'objective = "peak_power"\n[grid]\n'


@pytest.mark.parametrize(
    "text, key, words",
    [
        ("this is = not toml", None, ["not valid TOML", "line 2"]),
        ('objective = "peak_power"\n[grid]\nphase_angle = [90.0]\ncolour = "red"\n', "grid.colour", ["unknown deck value"]),
        ('objective = "peak_power"\nmodel = "fast"\n[grid]\nphase_angle = [90.0]\n', "model", ["unknown key"]),
        (GRID + "heater_tube_count = [2, 2.5]\n", "grid.heater_tube_count", ["count", "fraction 2.5"]),
        (GRID + "heater_tube_count = { start = 1, stop = 4, num = 3 }\n", "grid.heater_tube_count.num", ["fractions"]),
        (GRID + "heater_tube_count = [2147483648]\n", "grid.heater_tube_count", ["2147483647"]),
        (GRID + "phase_angle = []\n", "grid.phase_angle", ["empty range"]),
        (GRID + "phase_angle = { start = 90.0, stop = 80.0, step = 5.0 }\n", "grid.phase_angle", ["empty range"]),
        (GRID + "phase_angle = { start = 90.0, stop = 100.0, step = 0.0 }\n", "grid.phase_angle.step", ["empty range"]),
        (GRID + "phase_angle = [90.0, 90.0]\n", "grid.phase_angle", ["twice"]),
        (GRID + "phase_angle = { start = 1.0, stop = 2.0 }\n", "grid.phase_angle", ["{start, stop, num}"]),
        (GRID + "mean_pressure = [1.2345678901234567e-300]\n", "grid.mean_pressure", ["21-column field"]),
        (GRID + "mean_pressure = [inf]\n", "grid.mean_pressure", ["21-column field"]),
        (GRID + "heater_tube_diameter = [1.2345678901234e-155]\n", "grid.heater_tube_diameter", ["sets heater_tube_", "21-column field"]),
        (GRID + "phase_angle = { start = 0.0, stop = 1.0, step = 1e-7 }\n", "grid.phase_angle.step", ["1,000,000"]),
        ('objective = "peak_power"\n[grid]\nphase_angle = [90.0]\n[sample]\nmethod = "sobol"\n', "sample", ["exactly one mode", "[grid] and [sample]"]),
        ('objective = "peak_power"\n', None, ["exactly one mode", "none"]),
        ('objective = "peak_power"\n[grid]\n', "grid", ["varies no value"]),
        ('objective = "power"\n[grid]\nphase_angle = [90.0]\n', "objective", ["peak_power"]),
        ('objective = "power_at_speed"\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["missing"]),
        ('objective = "efficiency_at_speed"\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["missing"]),
        ('objective = "power_at_speed"\nspeed_hz = 0\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["above 0", "at most 500 Hz", "not 0"]),
        ('objective = "efficiency_at_speed"\nspeed_hz = 500.5\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["not 500.5"]),
        ('objective = "power_at_speed"\nspeed_hz = nan\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["not nan"]),
        ('objective = "power_at_speed"\nspeed_hz = "fast"\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["'fast'"]),
        ('objective = "peak_power"\nspeed_hz = 2\n[grid]\nphase_angle = [90.0]\n', "speed_hz", ["power_at_speed", "efficiency_at_speed"]),
        ('objective = "peak_power"\n[sample]\nmethod = "random"\ncount = 4\nseed = 1\nphase_angle = [60.0, 120.0]\n', "sample.method", ["latin-hypercube"]),
        ('objective = "peak_power"\n[sample]\nmethod = "sobol"\ncount = 4\nphase_angle = [60.0, 120.0]\n', "sample.seed", ["missing"]),
        ('objective = "peak_power"\n[sample]\nmethod = "sobol"\ncount = 4\nseed = 1\nphase_angle = [120.0, 60.0]\n', "sample.phase_angle", ["empty range"]),
        ('objective = "peak_power"\n[sample]\nmethod = "sobol"\ncount = 4.5\nseed = 1\nphase_angle = [60.0, 120.0]\n', "sample.count", ["whole number"]),
        ('objective = "peak_power"\n[optimize]\nmethod = "differential-evolution"\nseed = 1\nmaxiter = 2\nheater_tube_count = [1, 4.5]\n', "optimize.heater_tube_count", ["fraction 4.5"]),
        ('objective = "peak_power"\n[optimize]\nmethod = "differential-evolution"\nseed = 1\nmaxiter = 2\nphase_angle = 90.0\n', "optimize.phase_angle", ["[low, high]"]),
        (GRID + "phase_angle = [90.0]\n[derived]\nphase_angle = 80.0\n", "derived.phase_angle", ["either varied or derived"]),
        (GRID + "heater_tube_diameter = [0.2]\nheater_tube_area = [0.1]\n", "grid.heater_tube_area", ["heater_tube_diameter"]),
        (GRID + "phase_angle = [90.0]\n[derived]\ncooler_tube_diameter = 0.2\ncooler_tube_perimeter = 0.5\n", "derived.cooler_tube_perimeter", ["cooler_tube_diameter"]),
        (GRID + 'phase_angle = [90.0]\n[derived]\ncooler_tube_length = "heater_tube_length"\nheater_tube_length = "cooler_tube_length"\n', "derived.cooler_tube_length", ["loop"]),
        (GRID + 'phase_angle = [90.0]\n[derived]\ncooler_tube_diameter = "heater_tube_diameter"\n', "derived.cooler_tube_diameter", ["neither varied nor set"]),
        (GRID + 'phase_angle = [90.0, 90.5]\n[derived]\ncooler_tube_count = "phase_angle"\n', "grid.phase_angle", ["count", "90.5"]),
        (GRID + 'phase_angle = [90.0]\n[derived]\nheater_tube_count = 2.5\n', "derived.heater_tube_count", ["fraction"]),
    ],
)
def test_every_error_names_the_key_and_the_reason(tmp_path, text, key, words):
    path = study_file(tmp_path, text)
    with pytest.raises(StudyError) as caught:
        read_study(path)
    error = caught.value
    assert (error.path, error.key) == (str(path), key)
    message = str(error)
    assert message.startswith(f"{path}: {key}: " if key else f"{path}: ")
    for word in words:
        assert word in message


H = "1" + "0" * 400  # a whole number TOML reads, that no double holds
OPTIMIZE = 'objective = "peak_power"\n[optimize]\nmethod = "differential-evolution"\n'
SAMPLE = 'objective = "peak_power"\n[sample]\nmethod = "sobol"\n'
CALIBRATE = '[calibrate]\nmeasured = "m.csv"\n'


@pytest.mark.parametrize(
    "text, key",
    [
        (GRID + f"phase_angle = [{H}]\n", "grid.phase_angle"),
        (GRID + f"heater_tube_count = [{H}]\n", "grid.heater_tube_count"),
        (GRID + f"phase_angle = {{ start = 80.0, stop = 90.0, num = {H} }}\n", "grid.phase_angle.num"),
        (GRID + f"phase_angle = {{ start = 80.0, stop = 90.0, step = {H} }}\n", "grid.phase_angle.step"),
        (GRID + f"phase_angle = {{ start = {H}, stop = 90.0, step = 1.0 }}\n", "grid.phase_angle.start"),
        (SAMPLE + f"count = 4\nseed = {H}\nphase_angle = [80.0, 90.0]\n", "sample.seed"),
        (SAMPLE + f"count = {H}\nseed = 1\nphase_angle = [80.0, 90.0]\n", "sample.count"),
        (OPTIMIZE + f"seed = 1\nmaxiter = {H}\nphase_angle = [80.0, 90.0]\n", "optimize.maxiter"),
        (OPTIMIZE + f"seed = {H}\nmaxiter = 2\nphase_angle = [80.0, 90.0]\n", "optimize.seed"),
        (OPTIMIZE + f"seed = 1\nmaxiter = 2\npopsize = {H}\nphase_angle = [80.0, 90.0]\n", "optimize.popsize"),
        (OPTIMIZE + f"seed = 1\nmaxiter = 2\ntol = {H}\nphase_angle = [80.0, 90.0]\n", "optimize.tol"),
        (OPTIMIZE + f"seed = 1\nmaxiter = 2\nphase_angle = [80.0, {H}]\n", "optimize.phase_angle"),
        (CALIBRATE + f"gas_viscosity = [1e-5, {H}]\n", "calibrate.gas_viscosity"),
        (CALIBRATE + f"max_evaluations = {H}\ngas_viscosity = [1e-5, 4e-5]\n", "calibrate.max_evaluations"),
        (CALIBRATE + f"losses.heat_transfer_factor = [0.5, {H}]\n", "calibrate.losses.heat_transfer_factor"),
        (GRID + f"phase_angle = [90.0]\n[derived]\nheater_temp = {H}\n", "derived.heater_temp"),
        (GRID + f"phase_angle = [90.0]\n[derived]\ncooler_tube_count = {H}\n", "derived.cooler_tube_count"),
        (f'objective = "power_at_speed"\nspeed_hz = {H}\n[grid]\nphase_angle = [90.0]\n', "speed_hz"),
    ],
)
def test_a_whole_number_too_long_for_a_double_is_one_error_at_its_key(tmp_path, text, key):
    (tmp_path / "m.csv").write_text("speed_hz,power_w\n2,100\n")
    path = study_file(tmp_path, text)
    with pytest.raises(StudyError) as caught:
        read_study(path)
    assert (caught.value.path, caught.value.key) == (str(path), key)
    # Named by its count of digits, never spelled out.
    assert "a whole number of 401 digits" in caught.value.reason and H not in str(caught.value)


def test_a_base_deck_that_fails_to_read_is_a_study_error(tmp_path):
    (tmp_path / "study.toml").write_text('base = "missing.deck"\nobjective = "peak_power"\n[grid]\nphase_angle = [90.0]\n')
    with pytest.raises(StudyError, match=r"study.toml: base: the deck .*missing.deck cannot be read"):
        read_study(tmp_path / "study.toml")
    write_deck_lines(tmp_path / "bad.deck", {"heater_tube_count": "               2.5"})
    (tmp_path / "study.toml").write_text('base = "bad.deck"\nobjective = "peak_power"\n[grid]\nphase_angle = [90.0]\n')
    with pytest.raises(StudyError, match=r"base: .*bad.deck cannot be read: record 26 \(heater_tube_count\): '2.5' is not a whole number"):
        read_study(tmp_path / "study.toml")


def test_the_command_reports_a_bad_study_in_one_line_and_runs_nothing(tmp_path):
    path = study_file(tmp_path, GRID + "heater_tube_count = [2, 2.5]\n")
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(BUILD / "python")}
    done = subprocess.run([str(STIRLING), "study", str(path)], capture_output=True, text=True, env=env, check=False)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [f"stirling: {path}: grid.heater_tube_count: heater_tube_count is a count: a whole number, not the fraction 2.5"]
    assert not (tmp_path / "study").exists()


# Every TOML file of the examples is a study, but for losses files (read by `stirling brake`).
EXAMPLE_STUDIES = sorted(p for p in EXAMPLES.glob("*.toml") if not p.name.endswith("-losses.toml"))


@pytest.mark.parametrize("path", EXAMPLE_STUDIES, ids=lambda p: p.name)
def test_the_example_studies_are_complete(path):
    study = read_study(path)
    assert study.base_path.parent == EXAMPLES and study.names


# Points that an example study's measurements gather from other files: each
# must be its source's point on its source's deck (the same speed, measured
# value and every deck value, a cell left empty meaning the study's base deck).
GATHERED_POINTS = [
    ("helium-heat-transfer-fit-check.csv", "NASA TM-82646 (1981) brake power with hydrogen", "hydrogen-nasa-tm-82646.csv", "hydrogen-engine.deck"),
    ("helium-heat-transfer-fit-check.csv", "Timoumi et al. Renewable Energy 33 (2008) 2134 brake power", "helium-timoumi-2008.csv", "helium-engine.deck"),
    ("helium-brake-measured.csv", "Timoumi et al. Renewable Energy 33 (2008) 2134 brake power", "helium-timoumi-2008.csv", "helium-engine.deck"),
    ("helium-brake-measured.csv", "NASA TM-82646 (1981) brake power", "helium-nasa-tm-82646.csv", "helium-engine.deck"),
]


@pytest.mark.parametrize("gathered, label, source, source_deck", GATHERED_POINTS, ids=lambda v: v)
def test_a_gathered_point_is_its_sources_point(gathered, label, source, source_deck):
    def operating_point(row, deck: Deck) -> dict:
        values = {name: row[name] if name in row and math.isfinite(row[name]) else deck[name] for name in deck.keys()}
        return {**values, "speed_hz": row["speed_hz"], "brake_power_w": row["brake_power_w"]}

    table = read_measured(EXAMPLES / gathered)
    (row,) = [r for _, r in table.iterrows() if r["point"] == label]
    (source_row,) = [r for _, r in read_measured(EXAMPLES / source).iterrows()]
    assert source_row["point"] == label
    # The studies that read these files take the helium example as their base deck.
    assert operating_point(row, Deck.read(EXAMPLES / "helium-engine.deck")) == operating_point(source_row, Deck.read(EXAMPLES / source_deck))
