"""``stirling brake`` as a user runs it, and its figure."""

from __future__ import annotations

import math
import os
import shutil
import signal
import subprocess
import time

import pandas as pd
import pytest
from conftest import COMMAND_ENVIRONMENT, EXAMPLES, STIRLING, assert_one_line_failure

from stirling_sim import Deck
from stirling_sim.figures.brake import brake_figure
from stirling_sim.figures.notes import warnings
from stirling_sim.text import INDICATED_POWER, INDICATED_POWER_MEANING, fixed_text

HELIUM = EXAMPLES / "helium-engine.deck"
LOSSES = """
[friction]
constant_w = 203.8
per_mpa_w = 56.7
per_rpm2_w = 1.2086e-4
"""


def stirling(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), *args], capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


@pytest.fixture
def engine(tmp_path):
    deck = tmp_path / "helium.deck"
    shutil.copyfile(HELIUM, deck)
    losses = tmp_path / "losses.toml"
    losses.write_text(LOSSES)
    return deck, losses


def test_brake_writes_its_table_and_figure_beside_the_deck(engine):
    deck, losses = engine
    done = stirling("brake", str(deck), "--losses", str(losses), "--speed", "120", "200", "80")
    assert done.returncode == 0, done.stderr
    folder = deck.parent / "helium"
    table = pd.read_csv(folder / "brake.csv", float_precision="round_trip")
    assert table["speed_hz"].tolist() == [80.0, 120.0, 200.0]
    assert (table["brake_power_w"] == table["indicated_power_w"] - table["friction_power_w"]).all()
    assert (folder / "brake.png").read_bytes().startswith(b"\x89PNG")
    best = table.loc[table["brake_power_w"].idxmax()]
    # Chosen speeds are no curve: their largest brake power is the most among them, not a peak.
    assert done.stdout.splitlines()[0].startswith("helium: brake power at 3 chosen speeds (")
    assert f"  most brake power among the chosen speeds {best['brake_power_w']:,.1f} W at 80 Hz\n" in done.stdout
    assert "peak" not in done.stdout
    # The model's power has one name, the one every command gives it, and its steps to brake power add up.
    assert f"    {INDICATED_POWER} at the walls' temperatures {best['indicated_power_ideal_w']:,.0f} W " in done.stdout
    assert INDICATED_POWER_MEANING in done.stdout and "ideal heat exchangers" not in done.stdout
    tubes = best["indicated_power_ideal_w"] - best["indicated_power_w"]
    assert f"    the tubes' heat transfer: -{tubes:,.1f} W\n" in done.stdout
    assert f"    friction: -{best['friction_power_w']:,.1f} W\n" in done.stdout
    assert "regenerator" not in done.stdout  # no matrix in these losses
    assert "largest brake efficiency" in done.stdout and "brake.png" in done.stdout
    assert done.stderr == ""


def test_a_speed_that_did_not_converge_is_named_and_never_the_peak(engine):
    deck, _ = engine
    weak = deck.parent / "weak.toml"
    weak.write_text("heat_transfer_factor = 0.2\n[friction]\nconstant_w = 200.0\n")
    done = stirling("brake", str(deck), "--losses", str(weak), "--speed", "41.67", "100")
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "stirling: 100 Hz: no fixed point with the gas temperatures between the walls: the cooler gas would be "
        "above the heater wall; no brake power"
    ]
    table = pd.read_csv(deck.parent / "helium" / "brake.csv", float_precision="round_trip")
    assert math.isnan(table["brake_power_w"][1]) and table["indicated_power_ideal_w"][1] > 0
    # At 41.67 Hz the engine, so weakly heated, absorbs power; at 100 Hz it would be far more on the walls' numbers.
    assert "most brake power among the chosen speeds -" in done.stdout and "at 41.67 Hz" in done.stdout
    # Not friction (200 W): the gas itself, so weakly heated, gives none.
    assert "friction exceeds" not in done.stdout
    assert "  the tubes' heat transfer leaves no indicated power at any speed (-1,429 W at the tubes' gas " in done.stdout


@pytest.mark.parametrize(
    "arguments, status, words",
    [
        (["{deck}", "--losses", "{missing}"], 1, ["missing.toml", "No such file"]),
        (["{deck}", "--losses", "{bad}"], 1, ["bad.toml: heat_transfer_factor", "not above 0"]),
        (["{deck}"], 2, ["--losses"]),
        (["{deck}", "--losses", "{losses}", "--speed", "0"], 2, ["--speed 0 Hz"]),
        (["{deck}", "--losses", "{losses}", "--threads", "0"], 2, ["--threads"]),
        # The table would replace the deck: refused before any work.
        (["{deck_named_brake_csv}", "--losses", "{losses}", "--out", "{folder}"], 2, ["would replace the deck"]),
        (["{deck}", "--losses", "{losses_named_brake_csv}", "--out", "{folder}"], 2, ["would replace the losses"]),
        (["{report}", "--losses", "{losses}"], 2, ["is a results report, not a deck"]),
        (["{deck}", "--losses", "{negative}", "--speed", "10", "100"], 1, ["negative.toml: friction.constant_w: -10000", "negative at"]),
        (["{deck}", "--losses", "{huge}", "--speed", "100"], 1, ["huge.toml: friction.per_rpm2_w: 1e+308 W/rpm² is outside what it can physically be"]),
    ],
)
def test_wrong_inputs_are_one_line(engine, program_report, three_speed_deck, arguments, status, words):
    deck, losses = engine
    folder = deck.parent
    (folder / "bad.toml").write_text("heat_transfer_factor = 0.0\n")
    (folder / "negative.toml").write_text("[friction]\nconstant_w = -1e4\n")
    (folder / "huge.toml").write_text("[friction]\nper_rpm2_w = 1e308\n")
    (folder / "report").mkdir()
    (folder / "report" / "results").write_bytes(program_report(three_speed_deck).results)
    names = {
        "deck": str(deck),
        "missing": str(folder / "missing.toml"),
        "bad": str(folder / "bad.toml"),
        "negative": str(folder / "negative.toml"),
        "huge": str(folder / "huge.toml"),
        "losses": str(losses),
        "folder": str(folder),
        "report": str(folder / "report" / "results"),
        "deck_named_brake_csv": str(shutil.copyfile(deck, folder / "brake.csv")),
        "losses_named_brake_csv": str(losses),
    }
    if "{losses_named_brake_csv}" in arguments:
        names["losses_named_brake_csv"] = str(shutil.move(losses, folder / "brake.csv"))
    done = stirling("brake", *[a.format(**names) for a in arguments])
    assert_one_line_failure(done, status, *words)
    assert not (folder / "brake.png").exists()


def _cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_ctrl_c_stops_it_in_one_line_while_the_workers_simulate(engine):
    deck, losses = engine
    # 1 Hz takes seconds per simulation: the workers are inside one when Ctrl-C comes.
    process = subprocess.Popen(
        [str(STIRLING), "brake", str(deck), "--losses", str(losses), "--speed", "1", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=COMMAND_ENVIRONMENT,
    )
    while process.poll() is None and _cpu_seconds(process.pid) < 2.5:
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130
    assert stderr == "stirling: interrupted\n"
    assert not (deck.parent / "helium" / "brake.csv").exists()


def test_the_figure_says_which_speeds_did_not_converge(tmp_path):
    deck = Deck.read(HELIUM)
    speeds = [50.0, 100.0, 150.0]
    table = pd.DataFrame(
        {
            "speed_hz": speeds,
            "heater_gas_temp_k": [900.0, 890.0, math.nan],
            "cooler_gas_temp_k": [320.0, 330.0, math.nan],
            "converged": [True, False, False],
            "indicated_power_ideal_w": [10e3, 15e3, 16e3],
            "indicated_power_w": [8e3, 10e3, math.nan],
            "friction_power_w": [2e3, 5e3, 9e3],
            "brake_power_w": [6e3, 5e3, math.nan],
            "brake_efficiency_pct": [30.0, 15.0, math.nan],
            "indicated_efficiency_ideal_pct": [45.0, 40.0, 35.0],
            "indicated_efficiency_pct": [40.0, 30.0, math.nan],
        }
    )
    figure = brake_figure(table, deck)
    said = warnings(figure)
    assert any("not converged" in w and "100, 150 Hz" in w for w in said)
    assert any("not finite at 150 Hz" in w for w in said)
    figure.savefig(tmp_path / "brake.png")


def test_validate_predicts_brake_measurements_with_a_losses_file(engine):
    deck, losses = engine
    measured = deck.parent / "rig.csv"
    measured.write_text(
        "point,speed_hz,mean_pressure,power_w,brake_power_w,brake_torque_nm\n"
        "a,120,,20000,3000,\n"
        "b,200,5e6,,,-5\n"
    )
    without = stirling("validate", str(deck), str(measured))
    assert_one_line_failure(without, 2, "rig.csv measures brake_power_w", "--losses")
    done = stirling("validate", str(deck), str(measured), "--losses", str(losses), "--out", str(deck.parent / "v"))
    assert done.returncode == 0, done.stderr
    table = pd.read_csv(deck.parent / "v" / "validation.csv", float_precision="round_trip")
    from stirling_sim import brake, read_losses, simulate

    helium = Deck.read(deck)
    at_shaft = [
        brake(helium, read_losses(losses), speeds=[120.0]),
        brake(helium.replace(mean_pressure=5e6), read_losses(losses), speeds=[200.0]),
    ]
    assert table["predicted_brake_power_w"][0] == at_shaft[0]["brake_power_w"][0]
    assert table["predicted_brake_torque_nm"][1] == at_shaft[1]["brake_torque_nm"][0]
    # What the model alone predicts is unchanged by the losses.
    assert table["predicted_power_w"][0] == simulate(helium, speeds=[120.0]).speed_table["power_w"][0]
    assert "a at 120 Hz (7,200 rpm): brake_power_w measured 3,000, predicted" in done.stdout


MATRIX = """
[regenerator]
canisters = 8
inner_diameter_mm = 22.6
length_mm = 22.6
wire_diameter_um = 40.0
porosity = {porosity}
"""


@pytest.mark.parametrize("porosity, said", [(0.697, False), (0.6, True)])
def test_brake_with_a_matrix_draws_the_losses_and_says_a_void_unlike_the_decks(engine, porosity, said):
    deck, losses = engine
    losses.write_text(LOSSES + MATRIX.format(porosity=porosity))
    done = stirling("brake", str(deck), "--losses", str(losses), "--speed", "120")
    assert done.returncode == 0, done.stderr
    if said:
        # 0.6 / 0.697 of the deck's 50.55 cm³: which volume does what, and how to make them agree.
        assert done.stderr.splitlines() == [
            f"stirling: {losses}: the regenerator matrix's void volume, 43.52 cm³, differs from the deck's "
            "regen_void_volume, 50.55 cm³, by -13.9 %: the model holds the deck's volume of gas in the "
            "regenerator, and works out the matrix's pumping and effectiveness from its own geometry; set "
            "regen_void_volume to 43.52 cm³, or change the matrix, for the two to agree"
        ]
    else:
        assert done.stderr == ""
    assert "regenerator of 8 canisters of woven screens, 40 µm wire, porosity" in done.stdout
    folder = deck.parent / "helium"
    assert "brake.csv, brake.png, losses.png" in done.stdout
    table = pd.read_csv(folder / "brake.csv", float_precision="round_trip")
    assert 0.9 < table["regenerator_effectiveness"][0] < 1 and table["regenerator_pumping_w"][0] > 0
    row = table.iloc[0]
    # The matrix's step and the tubes' apart, each with its sign.
    regenerator = row["indicated_power_regenerator_w"] - row["indicated_power_ideal_w"]
    assert regenerator > 0 and (
        f"    the regenerator matrix's fractions, not the deck's: +{fixed_text(regenerator)} W "
        f"(effectiveness {row['regenerator_effectiveness']:.4f}, NTU " in done.stdout
    )
    assert "    the tubes' heat transfer: -" in done.stdout and "    the matrix's pumping: -" in done.stdout
    assert (folder / "losses.png").read_bytes().startswith(b"\x89PNG")


def test_the_losses_figure_adds_up_and_names_speeds_without_brake_power(tmp_path):
    from stirling_sim import Losses, brake
    from stirling_sim.figures.brake import loss_steps, losses_figure
    from stirling_sim.model.losses import Regenerator

    deck = Deck.read(HELIUM)
    matrix = Regenerator(8, 22.6, 22.6, 40.0, 0.697)
    table = brake(deck, Losses(conduction_w_per_k=1.0, regenerator=matrix), speeds=[120.0, 200.0], threads=2)
    steps = loss_steps(table)
    # The steps take the walls' indicated power down to brake power.
    total = steps[["regenerator", "heat_transfer", "matrix_pumping", "friction"]].sum(axis=1)
    assert total.to_numpy() == pytest.approx((table["indicated_power_ideal_w"] - table["brake_power_w"]).to_numpy(), rel=1e-12)
    assert (steps["matrix_pumping"] == table["regenerator_pumping_w"]).all()
    assert losses_figure(table, deck) is not None
    table.loc[1, ["brake_power_w", "indicated_power_w", "heater_power_w", "heat_input_w"]] = math.nan
    said = warnings(losses_figure(table, deck))
    assert any("no brake power" in w and "200 Hz" in w for w in said)
    table["brake_power_w"] = math.nan
    losses_figure(table, deck).savefig(tmp_path / "losses.png")


def test_a_matrix_whose_pumping_takes_all_the_power_is_named_as_the_cause(tmp_path):
    # The air engine without friction, with a matrix a hundred times its regenerator's void.
    losses = tmp_path / "long-matrix.toml"
    losses.write_text(MATRIX.format(porosity=0.697).replace("length_mm = 22.6", "length_mm = 447.0"))
    air = EXAMPLES / "air-engine.deck"
    done = stirling("brake", str(air), "--losses", str(losses), "--speed", "10", "--out", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    table = pd.read_csv(tmp_path / "out" / "brake.csv", float_precision="round_trip")
    row = table.iloc[0]
    assert row["friction_power_w"] == 0 and row["indicated_power_w"] < 0 < row["indicated_power_w"] + row["regenerator_pumping_w"]
    assert "friction exceeds" not in done.stdout and "    friction: 0 W\n" in done.stdout
    assert (
        "  the regenerator matrix's pumping exceeds the indicated power at every speed (7.52 W against at most "
        "5.68 W, at 10 Hz): the engine gives no power at its shaft\n"
    ) in done.stdout
    assert "void volume, 999.9 cm³, differs from the deck's regen_void_volume, 10 cm³" in done.stderr


def test_the_help_says_where_the_default_speeds_start():
    done = stirling("brake", "--help")
    said = " ".join(done.stdout.split())
    assert done.returncode == 0
    assert "30 whole speeds evenly spaced from the sweep's last speed / 30 up to its last (8, 16, ..., 241 Hz" in said
    assert "drawn as points" in said
