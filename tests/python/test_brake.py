"""Brake power: the gas temperatures' fixed point, friction, and the model
itself where the heat exchangers are ideal."""

from __future__ import annotations

import importlib
import math
import threading
import time

import numpy as np
import pandas as pd
import pytest
from conftest import EXAMPLES, REPO

from stirling_sim import Deck, Friction, Losses, LossesError, _core, brake, simulate
from stirling_sim.model.brake import (
    BRAKE_COLUMNS,
    GAS_COLUMNS,
    LOSS_STEPS,
    REGENERATED_COLUMNS,
    REGENERATOR_COLUMNS,
    TubeBank,
    brake_many,
    chosen_speeds,
    default_speeds,
    gas_temperatures,
    loss_steps,
)
from stirling_sim.model.losses import Regenerator, Shuttle
from stirling_sim.model.regenerator import void_volume_remark
from stirling_sim.model.workers import Cancelled

# The module: the package's name ``brake`` is the function.
brake_module = importlib.import_module("stirling_sim.model.brake")

# Fast speeds of the helium engine: a cycle there takes a few thousand steps.
SPEEDS = [120.0, 200.0]
FIXTURES = REPO / "tests" / "fixtures"
# The helium engine's published matrix (Urieli and Berchowitz).
MATRIX = Regenerator(canisters=8, inner_diameter_mm=22.6, length_mm=22.6, wire_diameter_um=40.0, porosity=0.697)
FRICTION = Friction(constant_w=203.8, per_mpa_w=56.7, per_rpm2_w=1.2086e-4)


@pytest.fixture(scope="module")
def helium() -> Deck:
    return Deck.read(EXAMPLES / "helium-engine.deck")


@pytest.fixture(scope="module")
def tubes(helium) -> pd.DataFrame:
    return brake(helium, Losses(friction=FRICTION), speeds=SPEEDS, threads=2)


def test_ideal_heat_exchangers_give_the_model_bit_for_bit(helium):
    table = brake(helium, Losses(heat_transfer="ideal"), speeds=[200.0, 120.0])
    model = simulate(helium, speeds=SPEEDS)
    assert list(table.columns) == list(BRAKE_COLUMNS)
    assert table["speed_hz"].tolist() == SPEEDS
    for column in ("indicated_power_ideal_w", "indicated_power_w", "brake_power_w"):
        assert table[column].tolist() == model.summaries["power_w"].tolist()
    assert table["heater_power_w"].tolist() == model.summaries["heater_power_w"].tolist()
    assert table["indicated_efficiency_pct"].tolist() == model.summaries["efficiency_pct"].tolist()
    assert (table["heater_gas_temp_k"] == helium.heater_temp).all()
    assert (table["cooler_gas_temp_k"] == helium.cooler_temp).all()
    assert (table["iterations"] == 1).all() and table["converged"].all()


def test_without_speeds_the_sweep_is_thinned_and_gives_the_first_simulation(three_speed_run):
    deck = three_speed_run.deck
    table = brake(deck, Losses(heat_transfer="ideal"))
    assert table["speed_hz"].tolist() == [1.0, 2.0, 3.0]
    assert table["indicated_power_w"].tolist() == three_speed_run.speed_table["power_w"].tolist()
    # The sweep simulated already gives the same table; the speeds spaced over it are no chosen speeds.
    given = brake(deck, Losses(heat_transfer="ideal"), sweep=three_speed_run)
    assert given.equals(table) and not chosen_speeds(given) and not chosen_speeds(table)
    assert chosen_speeds(brake(deck, Losses(heat_transfer="ideal"), speeds=[2.0]))


@pytest.mark.parametrize(
    "last, expected",
    [
        (3, [1.0, 2.0, 3.0]),
        (30, [float(s) for s in range(1, 31)]),
        (31, [float(s) for s in range(1, 32) if s != 16]),  # from 31/30 Hz: 1.03, 2.07, ..., 31
        # The helium example's sweep: from 241/30 = 8.03 Hz, never 1 Hz.
        (241, [8.0, 16.0, 24.0, 32.0, 40.0, 48.0, 56.0, 64.0, 72.0, 80.0, 88.0, 96.0, 104.0, 112.0, 120.0,
               129.0, 137.0, 145.0, 153.0, 161.0, 169.0, 177.0, 185.0, 193.0, 201.0, 209.0, 217.0, 225.0, 233.0, 241.0]),
    ],
)
def test_default_speeds_are_whole_and_start_at_the_last_over_their_count(last, expected):
    speeds = default_speeds(last)
    assert speeds == expected
    assert np.ptp(np.diff(speeds)) <= 1.0


def test_the_reported_gas_temperatures_are_the_fixed_point(helium, tubes):
    losses = Losses(friction=FRICTION)
    for _, row in tubes.iterrows():
        assert row["converged"] and row["settled"] and 1 < row["iterations"] < 50
        assert row["cooler_gas_temp_k"] > helium.cooler_temp
        assert row["heater_gas_temp_k"] < helium.heater_temp
        speed = row["speed_hz"]
        gas = helium.replace(heater_temp=row["heater_gas_temp_k"], cooler_temp=row["cooler_gas_temp_k"])
        run = simulate(gas, speeds=[speed], threads=1)
        # The reported values are those of a simulation at exactly these temperatures...
        assert run.summaries["power_w"].iloc[0] == row["indicated_power_w"]
        assert run.summaries["heater_power_w"].iloc[0] == row["heater_power_w"]
        # ... and the temperatures it gives back are the same within 0.01 K.
        heater_next, cooler_next, heater, cooler = gas_temperatures(helium, losses, run, speed)
        assert abs(heater_next - row["heater_gas_temp_k"]) < 0.01
        assert abs(cooler_next - row["cooler_gas_temp_k"]) < 0.01
        assert heater.reynolds == row["heater_reynolds"] and cooler.htc_w_m2k == row["cooler_htc_w_m2k"]
    assert (tubes["indicated_power_w"] < tubes["indicated_power_ideal_w"]).all()


def test_friction_and_conduction_come_off_exactly(helium, tubes):
    no_friction = brake(helium, Losses(conduction_w_per_k=3.0), speeds=SPEEDS, threads=1)
    # Friction does not change the gas temperatures, and one thread gives what two give.
    for column in ("heater_gas_temp_k", "cooler_gas_temp_k", "indicated_power_w", "heater_power_w", "iterations"):
        assert no_friction[column].tolist() == tubes[column].tolist()
    pressure_mpa, rpm = 4.13, 60.0 * np.array(SPEEDS)
    expected_friction = 203.8 + 56.7 * pressure_mpa + 1.2086e-4 * rpm**2
    np.testing.assert_allclose(tubes["friction_power_w"], expected_friction, rtol=1e-13)
    assert (tubes["brake_power_w"] == tubes["indicated_power_w"] - tubes["friction_power_w"]).all()
    assert (no_friction["brake_power_w"] == no_friction["indicated_power_w"]).all()
    assert (no_friction["conduction_power_w"] == 3.0 * (977.0 - 288.0)).all()
    assert (no_friction["heat_input_w"] == no_friction["heater_power_w"] + 3.0 * 689.0).all()
    np.testing.assert_allclose(
        tubes["brake_efficiency_pct"], 100 * tubes["brake_power_w"] / tubes["heater_power_w"], rtol=1e-15
    )
    np.testing.assert_allclose(
        tubes["brake_torque_nm"], tubes["brake_power_w"] / (2 * math.pi * np.array(SPEEDS)), rtol=1e-15
    )


def test_better_heat_transfer_brings_the_gas_to_the_walls(helium):
    tables = [brake(helium, Losses(heat_transfer_factor=f), speeds=[200.0]) for f in (0.5, 1.0, 4.0, 1e6)]
    heater = [t["heater_gas_temp_k"].iloc[0] for t in tables]
    cooler = [t["cooler_gas_temp_k"].iloc[0] for t in tables]
    power = [t["indicated_power_w"].iloc[0] for t in tables]
    assert np.all(np.diff(heater) > 0) and np.all(np.diff(cooler) < 0) and np.all(np.diff(power) > 0)
    assert heater[-1] == pytest.approx(helium.heater_temp, abs=0.01)
    assert power[-1] == pytest.approx(tables[-1]["indicated_power_ideal_w"].iloc[0], rel=1e-4)


@pytest.mark.parametrize(
    "factor, simulations, note, matrix",
    [
        # So weak a heat transfer that the gas would have to leave the walls' span.
        (1e-3, None, "no fixed point with the gas temperatures between the walls", None),
        (1.0, 2, "did not converge within 2 simulations", None),
        (1.0, 2, "did not converge within 2 simulations", MATRIX),
    ],
)
def test_a_speed_that_does_not_converge_has_no_gas_quantities(helium, monkeypatch, factor, simulations, note, matrix):
    if simulations is not None:
        monkeypatch.setattr(brake_module, "MAX_SIMULATIONS", simulations)
    losses = Losses(heat_transfer_factor=factor, friction=FRICTION, regenerator=matrix)
    row = brake(helium, losses, speeds=[200.0]).iloc[0]
    assert not row["converged"] and row["settled"] and note in row["note"]
    assert simulations is None or row["iterations"] == simulations
    # Nothing that depends on the gas temperatures (or the matrix's effectiveness) falls back to the walls' values...
    assert all(math.isnan(row[c]) for c in GAS_COLUMNS)
    if matrix is not None:
        assert all(
            math.isnan(row[c]) for c in (*REGENERATOR_COLUMNS, *REGENERATED_COLUMNS, "regen_hot_drop", "regen_cold_rise")
        )
    # ... and what does not depend on them is still given.
    assert row["indicated_power_ideal_w"] > 0 and row["friction_power_w"] > 0


def test_converged_speeds_have_no_note(tubes):
    assert tubes["converged"].all() and (tubes["note"] == "").all()


def test_the_relaxed_iteration_reaches_the_fixed_point_where_plain_substitution_fails(helium):
    # At factor 0.1 and 10 Hz, plain substitution overshoots from the walls
    # (the cooler gas above the heater gas) and oscillates.
    losses = Losses(heat_transfer_factor=0.1, friction=FRICTION)
    row = brake(helium, losses, speeds=[10.0], threads=1).iloc[0]
    assert row["converged"] and row["iterations"] < 20
    gas = helium.replace(heater_temp=row["heater_gas_temp_k"], cooler_temp=row["cooler_gas_temp_k"])
    run = simulate(gas, speeds=[10.0], threads=1)
    assert run.summaries["power_w"].iloc[0] == row["indicated_power_w"]
    heater_next, cooler_next, _, _ = gas_temperatures(helium, losses, run, 10.0)
    assert abs(heater_next - row["heater_gas_temp_k"]) < 0.01 and abs(cooler_next - row["cooler_gas_temp_k"]) < 0.01
    assert helium.cooler_temp <= row["cooler_gas_temp_k"] <= helium.heater_temp


def test_weaker_heat_transfer_never_gives_more_indicated_power(helium):
    factors = [1.0, 0.5, 0.3, 0.2, 0.1, 0.05, 0.02]
    speeds = [41.67, 100.0]
    tables = [brake(helium, Losses(heat_transfer_factor=f), speeds=speeds, threads=2) for f in factors]
    for k, speed in enumerate(speeds):
        rows = [t.iloc[k] for t in tables]
        power = [r["indicated_power_w"] for r in rows if r["converged"]]
        assert power and all(b <= a for a, b in zip(power, power[1:])), (speed, power)
        for r in rows:
            assert r["converged"] or (math.isnan(r["indicated_power_w"]) and r["note"])
    # Factor 0.2 at 41.67 Hz has its fixed point; at 100 Hz the weakest have none.
    assert tables[3].iloc[0]["converged"] and not tables[-1].iloc[1]["converged"]


def _cycle(amplitude_kg: float) -> pd.DataFrame:
    angle = np.radians(np.arange(361.0))
    return pd.DataFrame({"exp_mass_kg": 1e-3 + amplitude_kg * np.sin(angle), "comp_mass_kg": 1e-3})


@pytest.mark.parametrize("factor", [1.0, 2.5])
def test_slow_flow_is_laminar_and_fast_flow_turbulent(helium, factor):
    bank = TubeBank.heater(helium)
    gamma = helium.gas_cp / helium.gas_cv
    prandtl = 4 * gamma / (9 * gamma - 5)
    laminar = 3.66 * helium.gas_viscosity * helium.gas_cp / prandtl / bank.hydraulic_diameter_m
    # Re is proportional to the flow: the sum of |dm| over the cycle is 4 amplitudes.
    slow = [bank.exchange(_cycle(a), 10.0, helium, factor) for a in (1e-9, 2e-9)]
    assert slow[1].reynolds == pytest.approx(2 * slow[0].reynolds, rel=1e-6) and slow[1].reynolds < 100
    expected_re = 4e-9 * 10.0 / (bank.count * bank.area_m2) * bank.hydraulic_diameter_m / helium.gas_viscosity
    assert slow[0].reynolds == pytest.approx(expected_re, rel=1e-4)
    # Below Re 100 the friction-factor formula is not used, however large it would be there.
    assert [e.htc_w_m2k for e in slow] == pytest.approx([factor * laminar] * 2, rel=1e-12)
    fast = [bank.exchange(_cycle(a), 100.0, helium, factor) for a in (1e-4, 2e-4)]
    assert fast[0].reynolds > 1e4 and fast[1].htc_w_m2k > 1.5 * fast[0].htc_w_m2k > factor * laminar
    assert fast[0].area_m2 == pytest.approx(40 * 0.9487609813841175e-2 * 0.2453, rel=1e-12)


def test_the_tubes_reynolds_number_and_friction_factor_are_the_cores(helium, monkeypatch):
    bank = TubeBank.cooler(helium)
    assert bank.hydraulic_diameter_m == _core.hydraulic_diameter(bank.area_m2, bank.perimeter_m)
    cycle = _cycle(1e-4).rename(columns={"exp_mass_kg": "comp_mass_kg", "comp_mass_kg": "exp_mass_kg"})
    exchange = bank.exchange(cycle, 100.0, helium, 1.0)
    # The sum of |dm| is four amplitudes a cycle: each tube passes one amplitude / count each way, twice.
    passed = np.abs(np.diff(cycle["comp_mass_kg"].to_numpy())).sum()
    four_stroke_mass = (passed / bank.count) * 2.0
    assert exchange.reynolds == _core.tube_reynolds(four_stroke_mass, 100.0, bank.perimeter_m, helium.gas_viscosity)
    # The turbulent coefficient is in proportion to the core's friction factor at that Reynolds number.
    asked = []

    def doubled(reynolds):
        asked.append(reynolds)
        return 2.0 * core_friction(reynolds)

    core_friction = _core.friction_factor
    monkeypatch.setattr(_core, "friction_factor", doubled)
    assert bank.exchange(cycle, 100.0, helium, 1.0).htc_w_m2k == pytest.approx(2 * exchange.htc_w_m2k, rel=1e-15)
    assert asked == [exchange.reynolds] and exchange.reynolds > 1e3


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda d: brake(d, Losses(), speeds=[0.0]), ValueError, "speeds"),
        (lambda d: brake(d, Losses(), speeds=[100.0, 100.0]), ValueError, "twice"),
        (lambda d: brake(d, Losses(), speeds=[100.0], threads=0), ValueError, "threads"),
        (lambda d: brake("helium.deck", Losses(), speeds=[100.0]), TypeError, "Deck"),
        (lambda d: brake(d, {"heat_transfer": "ideal"}, speeds=[100.0]), TypeError, "Losses"),
        (lambda d: brake(d, Losses(), speeds=[100.0], cancel=5), TypeError, "cancel"),
        (lambda d: brake(d, Losses(), speeds=[100.0], progress=5), TypeError, "progress"),
        (lambda d: brake(d, Losses(), speeds=[100.0], sweep=simulate(d, speeds=[100.0])), TypeError, "not both"),
        (lambda d: brake(d, Losses(), sweep=simulate(d, speeds=[100.0])), ValueError, "this deck's sweep"),
        (
            lambda d: brake(d, Losses(friction=Friction(constant_w=-1e6)), speeds=[10.0, 100.0]),
            LossesError,
            r"friction.constant_w: -1e\+06 makes the friction power negative at 10 Hz \(600 rpm\)",
        ),
        (
            # Each term is within its range, but not at this deck's pressure.
            lambda d: brake(d.replace(mean_pressure=1.7e308), Losses(friction=Friction(per_mpa_w=1e7)), speeds=[100.0]),
            LossesError,
            r"friction.per_mpa_w: 1e\+07 makes the friction power too large for a number at 100 Hz",
        ),
    ],
)
def test_wrong_arguments_are_refused_before_anything_runs(helium, call, error, words):
    with pytest.raises(error, match=words):
        call(helium)


def test_a_losses_file_may_be_given_by_name(helium, tmp_path):
    path = tmp_path / "ideal.toml"
    path.write_text('heat_transfer = "ideal"\n[friction]\nconstant_w = 100.0\n')
    table = brake(helium, path, speeds=[200.0])
    assert table["brake_power_w"].iloc[0] == table["indicated_power_w"].iloc[0] - 100.0


@pytest.mark.parametrize(
    "change", [{"cooler_tube_count": 0}, {"gas_viscosity": 0.0}, {"heater_tube_perimeter": 0.0}]
)
def test_an_unphysical_deck_gives_nan_not_converged_rather_than_an_error(helium, change):
    table = brake(helium.replace(**change), Losses(), speeds=[200.0])
    row = table.iloc[0]
    assert not row["converged"] and row["iterations"] == 1
    assert math.isnan(row["brake_power_w"])


def test_without_the_new_sections_every_column_is_what_it_was_before_them(helium, tubes):
    # brake.csv of these losses and speeds, written by `brake` before the
    # regenerator, shuttle and heater_temp_is existed.
    before = pd.read_csv(FIXTURES / "expected" / "helium-brake-120-200.csv", float_precision="round_trip")
    for name in before.columns:
        expected = before[name].fillna("") if name == "note" else before[name]
        assert tubes[name].tolist() == expected.tolist(), name
    # The new columns say there is none of them.
    assert (tubes["heater_wall_temp_k"] == helium.heater_temp).all() and (tubes["shuttle_power_w"] == 0.0).all()
    assert (tubes["regen_hot_drop"] == helium.regen_hot_drop).all()
    assert (tubes["regen_cold_rise"] == helium.regen_cold_rise).all()
    assert tubes[list(REGENERATOR_COLUMNS)].isna().all().all()
    # Without a matrix the walls' model with the fractions simulated is the deck's own: no regenerator step.
    assert tubes["indicated_power_regenerator_w"].tolist() == tubes["indicated_power_ideal_w"].tolist()
    assert tubes["indicated_efficiency_regenerator_pct"].tolist() == tubes["indicated_efficiency_ideal_pct"].tolist()
    steps = loss_steps(tubes)
    assert (steps["regenerator"] == 0.0).all() and (steps["matrix_pumping"] == 0.0).all()
    assert steps["heat_transfer"].tolist() == (tubes["indicated_power_ideal_w"] - tubes["indicated_power_w"]).tolist()


@pytest.mark.parametrize(
    "porosity, void, said",
    [
        (0.697, 50.55, False),  # the published matrix of the helium engine
        (0.697 * 1.019, 50.55, False),
        (0.697 * 1.021, 50.55, True),
        (0.697 * 0.979, 50.55, True),
        (0.697, 0.0, True),
    ],
)
def test_a_matrix_whose_void_is_not_the_decks_is_said(helium, porosity, void, said):
    remark = void_volume_remark(helium.replace(regen_void_volume=void), Regenerator(8, 22.6, 22.6, 40.0, porosity))
    assert (remark is not None) == said
    assert remark is None or ("regen_void_volume" in remark and "\n" not in remark)


def _matrix_by_rows(matrix: Regenerator, run, speed: float) -> dict[str, float]:
    """The matrix's quantities worked out row by row from a run's own cycle,
    as the method states them."""
    deck, cycle = run.deck, run.cycle(speed)
    t, me, mc, p = (cycle[c].tolist() for c in ("time_s", "exp_mass_kg", "comp_mass_kg", "dead_pressure_pa"))
    free = matrix.porosity * matrix.canisters * math.pi * (matrix.inner_diameter_mm / 1e3) ** 2 / 4
    dh = matrix.porosity * matrix.wire_diameter_um / 1e6 / (1 - matrix.porosity)
    hot, cold = (1 - deck.regen_hot_drop) * deck.heater_temp, (1 + deck.regen_cold_rise) * deck.cooler_temp
    density_temp = (hot - cold) / math.log(hot / cold)
    work = flow_time = period = largest = 0.0
    for i in range(1, len(t)):
        dt = t[i] - t[i - 1]
        m = ((me[i - 1] - me[i]) + (mc[i] - mc[i - 1])) / 2 / dt
        g = m / free
        rho = p[i] / (deck.gas_constant * density_temp)
        if g != 0:
            re = abs(g) * dh / deck.gas_viscosity
            dp = (129 / re + 2.91 * re**-0.103) * (matrix.length_mm / 1e3 / dh) * g * abs(g) / (2 * rho)
            work += abs(dp * m) / rho * dt
            largest = max(largest, abs(dp))
        flow_time += abs(m) * dt
        period += dt
    mean_flow = flow_time / period
    re_mean = mean_flow / free * dh / deck.gas_viscosity
    gamma = deck.gas_cp / deck.gas_cv
    prandtl = 4 * gamma / (9 * gamma - 5)
    nusselt = (1 + 0.99 * (re_mean * prandtl) ** 0.66) * matrix.porosity**1.79
    h = nusselt * deck.gas_viscosity * deck.gas_cp / prandtl / dh
    wetted = 4 * (1 - matrix.porosity) / (matrix.wire_diameter_um / 1e6) * free / matrix.porosity * matrix.length_mm / 1e3
    ntu = h * wetted / (2 * mean_flow * deck.gas_cp)
    return {
        "regenerator_reynolds": re_mean,
        "regenerator_ntu": ntu,
        "effectiveness": ntu / (1 + ntu),
        "regenerator_pumping_w": speed * work,
        "regenerator_pressure_drop_pa": largest,
    }


@pytest.fixture(scope="module")
def regenerated(helium) -> pd.DataFrame:
    return brake(helium, Losses(friction=FRICTION, regenerator=MATRIX), speeds=SPEEDS, threads=2)


@pytest.mark.parametrize("heat_transfer", ["tubes", "ideal"])
def test_the_matrix_fixed_point_holds_with_the_fractions_and_its_own_rows(helium, regenerated, heat_transfer):
    losses = Losses(heat_transfer=heat_transfer, friction=FRICTION, regenerator=MATRIX)
    table = regenerated if heat_transfer == "tubes" else brake(helium, losses, speeds=SPEEDS, threads=2)
    # The model with ideal heat exchangers is the deck itself, fractions and all.
    assert table["indicated_power_ideal_w"].tolist() == simulate(helium, speeds=SPEEDS).summaries["power_w"].tolist()
    for _, row in table.iterrows():
        assert row["converged"] and row["note"] == "" and row["iterations"] > 2
        th, tk, eff = row["heater_gas_temp_k"], row["cooler_gas_temp_k"], row["regenerator_effectiveness"]
        if heat_transfer == "ideal":
            assert (th, tk) == (helium.heater_temp, helium.cooler_temp)
        # The gas leaves the matrix (1 - eff)(Th - Tk) short of each end.
        assert row["regen_hot_drop"] == pytest.approx((1 - eff) * (th - tk) / th, rel=1e-15)
        assert row["regen_cold_rise"] == pytest.approx((1 - eff) * (th - tk) / tk, rel=1e-15)
        speed = row["speed_hz"]
        at = helium.replace(
            heater_temp=th, cooler_temp=tk, regen_hot_drop=row["regen_hot_drop"], regen_cold_rise=row["regen_cold_rise"]
        )
        run = simulate(at, speeds=[speed], threads=1)
        # The reported values are those of a simulation at exactly these temperatures and fractions...
        summary = run.summaries.iloc[0]
        assert summary["heater_power_w"] == row["heater_power_w"]
        assert summary["power_w"] - row["regenerator_pumping_w"] == row["indicated_power_w"]
        assert row["brake_power_w"] == row["indicated_power_w"] - row["friction_power_w"]
        # ... whose own rows give the matrix's quantities ...
        by_rows = _matrix_by_rows(MATRIX, run, speed)
        for name in ("regenerator_reynolds", "regenerator_ntu", "regenerator_pumping_w", "regenerator_pressure_drop_pa"):
            assert row[name] == pytest.approx(by_rows[name], rel=1e-9), name
        # ... and give back the same temperatures and effectiveness: a fixed point.
        assert abs(by_rows["effectiveness"] - eff) < 1e-5
        heater_next, cooler_next, _, _ = gas_temperatures(helium, losses, run, speed)
        if heat_transfer == "tubes":
            assert abs(heater_next - th) < 0.01 and abs(cooler_next - tk) < 0.01
        # The walls with the matrix's fractions: the matrix's step apart from the tubes'.
        walls = simulate(
            helium.replace(regen_hot_drop=row["regen_hot_drop"], regen_cold_rise=row["regen_cold_rise"]),
            speeds=[speed],
            threads=1,
        ).summaries.iloc[0]
        assert row["indicated_power_regenerator_w"] == walls["power_w"]
        assert row["indicated_efficiency_regenerator_pct"] == walls["efficiency_pct"]
        if heat_transfer == "ideal":  # the last simulation was at the walls already
            assert walls["power_w"] == summary["power_w"]
    # The matrix's flow friction grows with speed.
    assert np.all(np.diff(table["regenerator_pumping_w"]) > 0)
    # The steps part the matrix's fractions from the tubes' gas temperatures, and take the walls' model to brake power.
    steps = loss_steps(table)
    assert steps["regenerator"].tolist() == (table["indicated_power_ideal_w"] - table["indicated_power_regenerator_w"]).tolist()
    model = table["indicated_power_w"] + table["regenerator_pumping_w"]
    assert steps["heat_transfer"].tolist() == (table["indicated_power_regenerator_w"] - model).tolist()
    np.testing.assert_allclose(
        steps[list(LOSS_STEPS)].sum(axis=1), table["indicated_power_ideal_w"] - table["brake_power_w"], rtol=1e-12
    )
    if heat_transfer == "tubes":
        # The matrix returns more heat than the deck's fractions: a gain at the walls, the tubes a loss.
        assert (steps["regenerator"] < 0).all() and (steps["heat_transfer"] > 0).all()
        assert (table["indicated_efficiency_regenerator_pct"] > table["indicated_efficiency_pct"]).all()


def test_a_finer_wire_returns_more_heat_and_takes_more_pumping(helium, regenerated):
    import dataclasses

    finer = dataclasses.replace(MATRIX, wire_diameter_um=20.0)
    table = brake(helium, Losses(friction=FRICTION, regenerator=finer), speeds=[SPEEDS[0]], threads=1)
    base, fine = regenerated.iloc[0], table.iloc[0]
    assert fine["regenerator_ntu"] > base["regenerator_ntu"] and fine["regenerator_effectiveness"] > base["regenerator_effectiveness"]
    assert fine["regenerator_pumping_w"] > base["regenerator_pumping_w"]
    assert fine["regen_hot_drop"] < base["regen_hot_drop"]
    # The heater makes up less of what the matrix did not return.
    assert fine["heater_power_w"] < base["heater_power_w"]


def test_shuttle_heat_adds_to_the_heat_input_and_changes_nothing_else(helium, tubes):
    shuttle = Shuttle(displacer_diameter_mm=70.0, stroke_mm=30.0, gap_mm=0.5, length_mm=60.0)
    table = brake(helium, Losses(friction=FRICTION, shuttle=shuttle), speeds=SPEEDS, threads=2)
    for column in ("heater_gas_temp_k", "cooler_gas_temp_k", "indicated_power_w", "brake_power_w", "heater_power_w"):
        assert table[column].tolist() == tubes[column].tolist()
    gamma = helium.gas_cp / helium.gas_cv
    conductivity = helium.gas_viscosity * helium.gas_cp / (4 * gamma / (9 * gamma - 5))
    # Q = 0.4 Z² k D (Twh - Twk) / (J L), in metres.
    expected = 0.4 * 0.030**2 * conductivity * 0.070 * (977.0 - 288.0) / (0.0005 * 0.060)
    np.testing.assert_allclose(table["shuttle_power_w"], expected, rtol=1e-13)
    assert (table["heat_input_w"] == tubes["heat_input_w"] + table["shuttle_power_w"]).all()
    assert (table["brake_efficiency_pct"].abs() < tubes["brake_efficiency_pct"].abs()).all()


def test_a_heater_temperature_of_the_gas_holds_the_gas_and_reports_the_wall(helium, tubes):
    losses = Losses(friction=FRICTION, conduction_w_per_k=2.0, heater_temp_is="gas")
    table = brake(helium, losses, speeds=SPEEDS, threads=2)
    assert table["converged"].all() and (table["heater_gas_temp_k"] == helium.heater_temp).all()
    for (_, row), (_, on_walls) in zip(table.iterrows(), tubes.iterrows()):
        # The cooler gas still iterates from its wall, warmer than it.
        assert row["cooler_gas_temp_k"] > helium.cooler_temp
        # The wall is as far above the gas as the heater's heat flow needs...
        area = TubeBank.heater(helium).wetted_area_m2
        wall = helium.heater_temp + row["heater_power_w"] / (row["heater_htc_w_m2k"] * area)
        assert row["heater_wall_temp_k"] == pytest.approx(wall, rel=1e-12) and wall > helium.heater_temp + 10
        # ... and conduction runs between the walls.
        assert row["conduction_power_w"] == pytest.approx(2.0 * (wall - helium.cooler_temp), rel=1e-12)
        # Gas at the deck's heater temperature is hotter than gas below a wall there.
        assert row["indicated_power_w"] > on_walls["indicated_power_w"]
        gas = helium.replace(cooler_temp=row["cooler_gas_temp_k"])
        run = simulate(gas, speeds=[row["speed_hz"]], threads=1)
        assert run.summaries["power_w"].iloc[0] == row["indicated_power_w"]
        _, cooler_next, _, _ = gas_temperatures(helium, losses, run, row["speed_hz"])
        assert abs(cooler_next - row["cooler_gas_temp_k"]) < 0.01


class OneSimulationAtATime:
    """How a brake ran before its speeds shared the model's lanes: each
    simulation alone, one simulate call on one thread, in the order added."""

    def __init__(self, *, threads=None, passes=1, cancel=None):
        self.waiting: list[tuple[int, object, list[float]]] = []
        self.cancel = cancel
        self.added = 0

    def add(self, deck, speeds):
        self.waiting.append((self.added, deck, list(speeds)))
        self.added += 1
        return self.added - 1

    @property
    def busy(self):
        return bool(self.waiting)

    def finished(self):
        ticket, deck, speeds = self.waiting.pop(0)
        return [(ticket, simulate(deck, speeds=speeds, threads=1, cancel=self.cancel))]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


# Brake runs whose speeds end their fixed points at different times.
FIXED_POINTS = {
    "tubes at two fast speeds": lambda helium: (helium, Losses(friction=FRICTION), SPEEDS),
    # A tenth of the heat transfer: the speeds need different numbers of
    # simulations, a cycle at 30 Hz seven times as long as one at 200 Hz.
    "a slow speed beside a fast one": lambda helium: (
        helium,
        Losses(heat_transfer_factor=0.1, friction=FRICTION),
        [200.0, 30.0],
    ),
    # A third unknown, the matrix's effectiveness, in every simulation.
    "a regenerator matrix": lambda helium: (
        helium,
        Losses(friction=FRICTION, regenerator=Regenerator(8, 22.6, 22.6, 40.0, 0.697)),
        SPEEDS,
    ),
    # Gas temperatures with no number: the speed ends after its first simulation.
    "no fixed point at any speed": lambda helium: (
        helium.replace(gas_viscosity=0.0),
        Losses(),
        [120.0, 200.0],
    ),
}


@pytest.mark.several_cpus
@pytest.mark.parametrize("case", list(FIXED_POINTS))
def test_speeds_side_by_side_give_what_one_simulation_at_a_time_gave(helium, monkeypatch, case):
    deck, losses, speeds = FIXED_POINTS[case](helium)

    said: dict[float, float] = {}
    shared = brake(deck, losses, speeds=speeds, threads=2, progress=lambda s, p: said.setdefault(s, p))
    # The old path: each speed's fixed point alone, one simulate call per simulation.
    monkeypatch.setattr(brake_module, "SimulationStream", OneSimulationAtATime)
    alone = pd.concat([brake(deck, losses, speeds=[s], threads=1) for s in sorted(speeds)], ignore_index=True)
    assert shared.equals(alone)
    # progress is told of each speed, with the table's brake power.
    assert sorted(said) == shared["speed_hz"].tolist()
    powers = np.array([said[s] for s in sorted(said)])
    assert np.array_equal(powers, shared["brake_power_w"].to_numpy(), equal_nan=True)
    # The cases are what their names say.
    if case == "a slow speed beside a fast one":
        assert shared["iterations"].nunique() == 2
    if case == "no fixed point at any speed":
        assert not shared["converged"].any() and (shared["iterations"] == 1).all()


@pytest.mark.parametrize("heat_transfer, more", [("tubes", 1), ("ideal", 0)])
def test_a_matrix_takes_one_simulation_at_the_walls_after_its_fixed_point(helium, monkeypatch, heat_transfer, more):
    simulated = []

    class Recording(OneSimulationAtATime):
        def add(self, deck, speeds):
            simulated.append(deck)
            return super().add(deck, speeds)

    monkeypatch.setattr(brake_module, "SimulationStream", Recording)
    row = brake(helium, Losses(heat_transfer=heat_transfer, regenerator=MATRIX), speeds=[200.0]).iloc[0]
    # iterations counts the fixed point's simulations, as before there was one more.
    assert len(simulated) == row["iterations"] + more
    last = simulated[-1]
    assert (last.heater_temp, last.cooler_temp) == (helium.heater_temp, helium.cooler_temp)
    assert (last.regen_hot_drop, last.regen_cold_rise) == (row["regen_hot_drop"], row["regen_cold_rise"])


@pytest.mark.several_cpus
def test_a_cancel_stops_every_speed_within_moments(helium):
    # Speeds near 0.01 Hz: a cycle is 100 million steps, so no first
    # simulation could end on its own for minutes.
    cancel = threading.Event()
    timer = threading.Timer(0.2, cancel.set)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(Cancelled):
            speeds = [0.01, 0.011, 0.012, 0.013, 0.014]
            brake(helium, Losses(friction=FRICTION), speeds=speeds, threads=2, cancel=cancel)
    finally:
        timer.join()
    assert time.monotonic() - start < 3.0


@pytest.mark.several_cpus
def test_brake_many_gives_each_deck_its_brake_alone_and_holds_each_refusal(helium):
    items = [
        (helium, Losses(friction=FRICTION), [200.0, 120.0]),
        # Another deck whose speeds end after other numbers of simulations.
        (helium.replace(phase_angle=100.0), Losses(heat_transfer_factor=0.1, friction=FRICTION), [200.0, 60.0]),
        (helium, Losses(friction=Friction(constant_w=-1e6)), [100.0]),
        ("helium.deck", Losses(), [100.0]),
        (helium, Losses(), [100.0, 0.0]),
        (helium, {"heat_transfer": "ideal"}, [100.0]),
    ]
    many = brake_many(items, threads=2)
    assert len(many) == len(items)
    for index, ((deck, losses, speeds), result) in enumerate(zip(items, many)):
        try:
            alone = brake(deck, losses, speeds=speeds, threads=1)
        except (TypeError, ValueError) as error:
            assert index >= 2 and type(result) is type(error) and str(result) == str(error)
        else:
            assert index < 2 and result.equals(alone)


NAN = math.nan


@pytest.mark.parametrize(
    "indicated, pumping, friction, walls, said",
    [
        ([2.0, 4.0, 3.0], None, [5.0, 6.0, 7.0], [3.0, 5.0, 4.0],
         "friction exceeds the indicated power at every speed (6 W against at most 4 W, at 2 Hz)"),
        # A matrix whose flow friction takes more than the gas makes, no friction at all.
        ([-1.0, -3.17, -2.0], [3.0, 8.0, 6.0], [0.0, 0.0, 0.0], [3.0, 5.0, 4.0],
         "the regenerator matrix's pumping exceeds the indicated power at every speed (8 W against at most 4.83 W, at 2 Hz)"),
        ([1.0, 2.0, 1.0], [0.5, 0.5, 0.5], [2.0, 3.0, 2.0], [3.0, 5.0, 4.0],
         "friction exceeds the indicated power less the matrix's pumping at every speed (3 W against at most 2 W, at 2 Hz)"),
        ([-1.0, -2.0, -3.0], [3.0, 5.0, 6.0], [4.0, 4.0, 4.0], [3.0, 5.0, 4.0],
         "the regenerator matrix's pumping and friction each exceed the indicated power at every speed "
         "(5 W and 4 W against at most 3 W, at 2 Hz)"),
        ([1.0, 2.0, 1.0], [1.0, 1.0, 1.0], [1.5, 2.5, 1.5], [3.0, 5.0, 4.0],
         "the regenerator matrix's pumping and friction together exceed the indicated power at every speed "
         "(1 W and 1.5 W against 2 W at 1 Hz, where the brake power is largest)"),
        ([-1.0, -2.0, -3.0], None, [1.0, 1.0, 1.0], [5.0, 6.0, 7.0],
         "the tubes' heat transfer leaves no indicated power at any speed (-3 W at the tubes' gas temperatures "
         "against 7 W at the walls', at 3 Hz)"),
        ([-1.0, -2.0, -3.0], None, [1.0, 1.0, 1.0], [-5.0, -1.0, -2.0],
         "the model gives no indicated power at any speed, even at the walls' temperatures (at most -1 W, at 2 Hz)"),
        # A speed without a brake power is left out; one that gives power at the shaft leaves nothing to say.
        ([2.0, 4.0, NAN], None, [5.0, 6.0, 7.0], [3.0, 5.0, 4.0],
         "friction exceeds the indicated power at every speed (6 W against at most 4 W, at 2 Hz)"),
        ([5.0, 3.0, 7.0], [1.0, 1.0, 1.0], [4.0, 6.0, 8.0], [6.0, 5.0, 9.0], None),
        ([NAN] * 3, None, [1.0, 1.0, 1.0], [3.0, 5.0, 4.0], None),
    ],
    ids=["friction", "matrix pumping", "friction after pumping", "each", "together", "tubes", "walls",
         "a speed unknown", "power at the shaft", "nothing known"],
)
def test_what_takes_all_the_power_is_named_for_the_command_and_the_page(indicated, pumping, friction, walls, said):
    from stirling_sim.model.shaft_power import no_shaft_power
    from stirling_sim.web.views import shaft_power_note

    table = pd.DataFrame(
        {
            "speed_hz": [1.0, 2.0, 3.0],
            "indicated_power_ideal_w": walls,
            "indicated_power_w": indicated,
            "friction_power_w": friction,
            "regenerator_pumping_w": pumping or [NAN] * 3,
        }
    )
    found = no_shaft_power(table)
    assert (found is None) == (said is None)
    if found is not None:
        assert found.text() == said
        # The page says the same, and what to ask of the losses file.
        question = {"matrix pumping": ": is this regenerator matrix this engine's?", "gas": "."}
        assert shaft_power_note(table) == said[0].upper() + said[1:] + question.get(
            found.cause, ": are these losses of this engine?"
        )
    else:
        assert shaft_power_note(table) is None
