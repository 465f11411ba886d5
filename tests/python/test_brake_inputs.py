"""Losses at the edges of what they can be, as brake, brake_many, validate
and the commands take them: numbers or a note, never a traceback, a
division by zero or a numpy warning; each item of brake_many keeps its own
failure; validate runs out of memory in one line."""

from __future__ import annotations

import dataclasses
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest
from conftest import COMMAND_ENVIRONMENT, EXAMPLES, STIRLING, assert_one_line_failure

from stirling_sim import Deck, Losses, brake, brake_many
from stirling_sim.model import brake as brake_module
from stirling_sim.model.brake import FINITE_COLUMNS
from stirling_sim.model.losses import Friction, Regenerator, Shuttle

MATRIX = Regenerator(canisters=8, inner_diameter_mm=22.6, length_mm=22.6, wire_diameter_um=40.0, porosity=0.697)


@pytest.fixture(scope="module")
def helium() -> Deck:
    return Deck.read(EXAMPLES / "helium-engine.deck")


@pytest.mark.parametrize(
    "losses",
    [
        Losses(regenerator=dataclasses.replace(MATRIX, wire_diameter_um=1e-3)),
        Losses(regenerator=dataclasses.replace(MATRIX, inner_diameter_mm=1e-3)),
        Losses(shuttle=Shuttle(70.0, 30.0, 1e-4, 60.0), conduction_w_per_k=1e6, friction=Friction(constant_w=1e9)),
        Losses(heat_transfer_factor=1e-3),  # no fixed point between the walls
    ],
    ids=["thinnest wire", "narrowest canisters", "narrowest gap, most conduction and friction", "weakest tubes"],
)
def test_the_ends_of_the_physical_ranges_give_numbers_or_a_note_and_no_warning(helium, losses):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        row = brake(helium, losses, speeds=[30.0], threads=1).iloc[0]
    values = row[list(FINITE_COLUMNS)].to_numpy(dtype=np.float64)
    assert np.isfinite(values).all() if row["converged"] else row["note"]


def test_a_brake_quantity_that_is_no_finite_number_is_a_note_not_a_converged_number(helium):
    # A deck far beyond a real engine: its heater takes no heat, so its brake efficiency has no number.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        row = brake(helium.replace(mean_pressure=1e300), Losses(heat_transfer="ideal"), speeds=[30.0]).iloc[0]
    assert not row["converged"] and row["note"] == "brake_efficiency_pct is not a finite number"
    assert np.isinf(row["brake_efficiency_pct"])  # the number stays in the table, beside its note


def test_brake_many_holds_an_item_that_raises_in_its_own_place(helium, monkeypatch):
    real = brake_module.matrix_flow

    def flow(matrix, *args):
        if matrix.wire_diameter_um == 20.0:
            raise ZeroDivisionError("float division by zero")
        return real(matrix, *args)

    monkeypatch.setattr(brake_module, "matrix_flow", flow)
    good = Losses(regenerator=MATRIX)
    items = [
        (helium, good, [30.0]),
        (helium, Losses(regenerator=dataclasses.replace(MATRIX, wire_diameter_um=20.0)), [30.0, 60.0]),
        (helium.replace(phase_angle=100.0), good, [30.0]),
    ]
    many = brake_many(items, threads=2)
    assert isinstance(many[1], ZeroDivisionError)
    for index in (0, 2):
        deck, losses, speeds = items[index]
        pd.testing.assert_frame_equal(many[index], brake(deck, losses, speeds=speeds, threads=1))


HUGE = "1" + "0" * 400


@pytest.mark.parametrize(
    "command, losses, words",
    [
        ("brake", f"[friction]\nconstant_w = {HUGE}\n", "friction.constant_w: a whole number of 401 digits is beyond"),
        ("validate", f"heat_transfer_factor = {HUGE}\n", "heat_transfer_factor: a whole number of 401 digits"),
        (
            "brake",
            "[regenerator]\ncanisters = 8\ninner_diameter_mm = 22.6\nlength_mm = 22.6\nwire_diameter_um = 5e-324\nporosity = 0.7\n",
            "regenerator.wire_diameter_um: 5e-324 µm is outside what it can physically be (0.001 to 10,000 µm)",
        ),
    ],
)
def test_a_losses_file_the_model_cannot_take_is_one_line_and_no_folder(three_speed_deck, tmp_path, command, losses, words):
    path = tmp_path / "losses.toml"
    path.write_text(losses)
    measured = tmp_path / "m.csv"
    measured.write_text("speed_hz,brake_power_w\n2,100\n")
    given = [str(measured)] if command == "validate" else ["--speed", "2"]
    done = subprocess.run(
        [str(STIRLING), command, str(three_speed_deck), *given, "--losses", str(path), "--out", str(tmp_path / "out")],
        env=COMMAND_ENVIRONMENT,
        capture_output=True,
        text=True,
        check=False,
    )
    assert_one_line_failure(done, 1, f"{path}: {words}")
    assert not (tmp_path / "out").exists()


def test_validate_says_in_one_line_what_brake_refuses_at_a_speed(three_speed_deck, tmp_path, capsys):
    from stirling_sim.cli.commands import main

    (tmp_path / "losses.toml").write_text("[friction]\nconstant_w = -10.0\n")
    (tmp_path / "m.csv").write_text("speed_hz,brake_power_w\n2,100\n")
    status = main(["validate", str(three_speed_deck), str(tmp_path / "m.csv"), "--losses", str(tmp_path / "losses.toml")])
    (refusal,) = capsys.readouterr().err.splitlines()
    assert status == 1
    assert refusal.startswith(f"stirling: {tmp_path / 'losses.toml'}: friction.constant_w: -10 makes the friction power negative")


def test_validate_that_runs_out_of_memory_says_so_in_one_line(three_speed_deck, tmp_path, capsys, monkeypatch):
    from stirling_sim.cli.commands import main
    from stirling_sim.model import validation

    def no_memory(*_args, **_kwargs):
        raise MemoryError

    monkeypatch.setattr(validation, "run_validation", no_memory)
    (tmp_path / "m.csv").write_text("speed_hz,power_w\n2,100\n3,120\n")
    status = main(["validate", str(three_speed_deck), str(tmp_path / "m.csv"), "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1 and "Traceback" not in err
    assert err == (
        f"stirling: {tmp_path / 'm.csv'}: its 2 measured points are more than the memory at hand can compare; "
        "split the file\n"
    )
