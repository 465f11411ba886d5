"""Figures: what is drawn, checked against the run's columns, not pixels."""

from __future__ import annotations

import numpy as np
import pytest

from stirling_sim import plots


def title(fig) -> str:
    return fig._suptitle.get_text()  # Figure.get_suptitle is newer than Debian's matplotlib


def lines_by_label(ax):
    return {line.get_label(): line for line in ax.get_lines()}


def stated_work(label: str) -> float:
    """The joules at the end of a legend entry: "1 Hz (60 rpm): −1.183 J" gives -1.183."""
    return float(label.rsplit(" ", 2)[-2].replace(",", "").replace("−", "-"))


def test_performance_draws_the_speed_table_and_marks_the_peak(three_speed_run):
    run = three_speed_run
    fig = plots.performance(run)
    power_ax, efficiency_ax, torque_ax = fig.axes
    speed = run.speed_table["speed_hz"].to_numpy()
    for ax, label, column in (
        (power_ax, "Indicated power (W)", "power_w"),
        (efficiency_ax, "Thermal efficiency (%)", "efficiency_pct"),
        (torque_ax, "Torque (N·m)", "torque_nm"),
    ):
        line = lines_by_label(ax)[label]
        np.testing.assert_array_equal(line.get_xdata(), speed)
        np.testing.assert_array_equal(line.get_ydata(), run.speed_table[column].to_numpy())
        assert ax.get_ylabel() == label
    peak = lines_by_label(power_ax)["peak indicated power"]
    best = run.speed_table["power_w"].idxmax()
    assert (peak.get_xdata()[0], peak.get_ydata()[0]) == (speed[best], run.speed_table["power_w"][best])
    assert f"at {speed[best]:g} Hz ({speed[best] * 60:g} rpm)" in power_ax.get_title(loc="left")
    assert torque_ax.get_xlabel() == "Engine speed (Hz)"
    assert run.name in title(fig)


def every_text(fig) -> list[str]:
    """What a figure writes: its title and notes, each panel's titles, axis labels and legend, each line's label."""
    texts = [fig._suptitle.get_text() if fig._suptitle else "", *(t.get_text() for t in fig.texts)]
    for ax in fig.axes:
        texts += [ax.get_title(loc=loc) for loc in ("left", "center", "right")] + [ax.get_xlabel(), ax.get_ylabel()]
        texts += [line.get_label() for line in ax.get_lines()] + [t.get_text() for t in ax.texts]
        legend = ax.get_legend()
        if legend is not None:
            texts += [legend.get_title().get_text(), *(t.get_text() for t in legend.get_texts())]
    return [" ".join(text.split()) for text in texts if text]


@pytest.mark.parametrize("which", ["sweep", "chosen speeds", "side by side"])
def test_the_models_power_is_called_indicated_power_on_every_figure(three_speed_run, chosen_runs, which):
    from stirling_sim.text import BRAKE_POWER_SOURCE, INDICATED_POWER_MEANING

    runs = {"sweep": three_speed_run, "chosen speeds": chosen_runs["three"]}.get(which, [three_speed_run, chosen_runs["three"]])
    figures = {name: getattr(plots, name)(runs) for name in ("performance", "pv_diagram", "energy_balance")}
    if which != "side by side":
        figures["cycle"] = plots.cycle(runs)
    for name, fig in figures.items():
        for text in every_text(fig):
            # Engines are measured at the shaft: nothing the model draws may read as that.
            assert "output power" not in text.lower() and "peak power" not in text.lower(), (name, text)
            assert "most power" not in text and "largest power" not in text, (name, text)
    said = every_text(figures["performance"])
    assert any(text.startswith("Indicated power (") for text in said)
    assert "heater + regenerator − cooler = indicated power" in every_text(figures["energy_balance"])
    # Once, at the foot: what indicated power leaves out, and where brake power comes from.
    assert plots.notes(figures["performance"]).count(f"indicated power: {INDICATED_POWER_MEANING}") == 1
    assert plots.notes(figures["performance"]).count(BRAKE_POWER_SOURCE) == 1


def test_pv_diagram_draws_each_space_at_the_chosen_speeds_with_their_works(three_speed_run):
    run = three_speed_run
    fig = plots.pv_diagram(run, speeds=[1])
    exp_ax, comp_ax, _, engine_ax = fig.axes
    peak = plots.peak_speed(run)
    cycle = run.cycle(peak)
    for ax, volume, pressure, work_column in (
        (exp_ax, "exp_volume_m3", "exp_pressure_pa", "exp_work_j"),
        (comp_ax, "comp_volume_m3", "comp_pressure_pa", "comp_work_j"),
        (engine_ax, "total_volume_m3", "dead_pressure_pa", None),
    ):
        labels = [line.get_label() for line in ax.get_lines()]
        assert [label.split(" Hz")[0] for label in labels] == sorted({"1", f"{peak:g}"})
        peak_label = f"{peak:g} Hz ({peak * 60:g} rpm), peak"
        line = next(line for line in ax.get_lines() if line.get_label().startswith(peak_label))
        np.testing.assert_allclose(line.get_xdata(), cycle[volume] * plots.VOLUME_CM3_PER_M3, rtol=1e-15)
        np.testing.assert_allclose(line.get_ydata(), cycle[pressure] * 1e-3, rtol=1e-15)  # kPa at 1 atm
        assert "cm³" in ax.get_xlabel()
        work = stated_work(line.get_label())
        if work_column:
            assert work == pytest.approx(run.summaries.set_index("speed_hz").loc[peak, work_column], abs=0.005)
        # The legend's work is the area the drawn loop encloses.
        x, y = cycle[volume].to_numpy(), cycle[pressure].to_numpy()
        work_drawn = 0.5 * np.sum((x - np.roll(x, 1)) * (y + np.roll(y, 1)))  # closed trapezoids of p dV
        assert work == pytest.approx(work_drawn, rel=0.02)
    assert exp_ax.get_ylabel() == "Pressure (kPa)"


def test_pv_diagram_defaults_to_slowest_peak_and_fastest_positive(three_speed_run):
    assert plots.default_pv_speeds(three_speed_run) == sorted(
        {1.0, plots.peak_speed(three_speed_run), 3.0 if three_speed_run.speed_table["power_w"].iloc[-1] > 0 else 2.0}
    )
    with pytest.raises(ValueError, match="no speed 9 Hz"):
        plots.pv_diagram(three_speed_run, speeds=[9])


@pytest.mark.parametrize("runs", ["list", "dict", "baseline list"])
def test_cycle_of_several_runs_says_it_draws_one_and_a_baseline(three_speed_run, runs):
    given = {
        "list": ([three_speed_run, three_speed_run], {}),
        "dict": ({"a": three_speed_run}, {}),
        "baseline list": (three_speed_run, {"baseline": [three_speed_run]}),
    }[runs]
    with pytest.raises(TypeError, match=r"cycle draws one Run \(and another as baseline=\)"):
        plots.cycle(given[0], 2, **given[1])


def test_cycle_draws_temperatures_pressures_and_masses_against_crank_angle(three_speed_run):
    run = three_speed_run
    fig = plots.cycle(run, 2)
    temp_ax, pressure_ax, mass_ax = fig.axes
    rows = run.cycle(2)
    angle = rows["crank_angle_deg"].to_numpy()
    expected = {
        temp_ax: [rows["exp_temp_k"], rows["comp_temp_k"]],
        pressure_ax: [rows[c] * 1e-3 for c in ("exp_pressure_pa", "comp_pressure_pa", "dead_pressure_pa")],
        mass_ax: [rows["exp_mass_kg"] * 1e6, rows["comp_mass_kg"] * 1e6],
    }
    for ax, columns in expected.items():
        drawn = ax.get_lines()
        assert len(drawn) == len(columns)
        for line, column in zip(drawn, columns):
            np.testing.assert_array_equal(line.get_xdata(), angle)
            np.testing.assert_allclose(line.get_ydata(), column.to_numpy(), rtol=1e-15)
    assert "2 Hz" in title(fig)
    assert [ax.get_ylabel() for ax in fig.axes] == ["Gas temperature (K)", "Pressure (kPa)", "Gas mass (mg)"]


@pytest.mark.parametrize(
    "largest, units, expected",
    [
        (4.13e6, plots.PRESSURE_UNITS, ("MPa", 1e-6)),
        (101325.0, plots.PRESSURE_UNITS, ("kPa", 1e-3)),
        (999.0, plots.PRESSURE_UNITS, ("Pa", 1.0)),
        (1.2e-3, plots.MASS_UNITS, ("g", 1e3)),
        (3.4e-5, plots.MASS_UNITS, ("mg", 1e6)),
        (np.nan, plots.MASS_UNITS, ("mg", 1e6)),
    ],
)
def test_display_units_keep_numbers_of_at_least_one(largest, units, expected):
    assert plots.display_unit([0.0, -largest / 2, largest], units) == expected


def test_energy_balance_draws_the_summaries(three_speed_run):
    run = three_speed_run
    (ax,) = plots.energy_balance(run).axes
    drawn = ax.get_lines()[:5]
    for line, column in zip(drawn, ("heater_power_w", "regen_power_w", "cooler_power_w", "power_w", "pumping_power_w")):
        np.testing.assert_array_equal(line.get_ydata(), run.summaries[column].to_numpy())
        np.testing.assert_array_equal(line.get_xdata(), run.summaries["speed_hz"].to_numpy())
    assert ax.get_ylabel() == "Heat flow or power (W)"


@pytest.fixture(scope="module")
def chosen_runs(three_speed_deck):
    from stirling_sim import Deck, simulate

    deck = Deck.read(three_speed_deck)
    return {"one": simulate(deck, speeds=[1.5]), "three": simulate(deck, speeds=[2.5, 1, 1.5])}


@pytest.mark.parametrize("which", ["one", "three"])
def test_chosen_speeds_are_drawn_as_points_and_never_called_the_peak(chosen_runs, which, tmp_path):
    run = chosen_runs[which]
    speeds = run.speeds.tolist()
    figures = {
        "performance": plots.performance(run),
        "pv_diagram": plots.pv_diagram(run),
        "cycle": plots.cycle(run),
        "energy_balance": plots.energy_balance(run),
    }
    for name, fig in figures.items():
        fig.savefig(tmp_path / f"{name}.png")
        if name != "cycle":
            assert any("only, not a sweep" in t.get_text() for t in fig.texts), name
    power_ax = figures["performance"].axes[0]
    line = lines_by_label(power_ax)["Indicated power (W)"]
    np.testing.assert_array_equal(line.get_xdata(), speeds)
    assert line.get_marker() == "o"
    assert line.get_linestyle() == "None"  # no line between speeds the model computed alone
    assert "peak" not in power_ax.get_title(loc="left")
    assert "peak indicated power" not in lines_by_label(power_ax)
    assert "chosen speeds" in title(figures["performance"])
    assert power_ax.get_xlim()[1] > max(speeds)
    # Up to four chosen speeds are all drawn in the P–V diagram, none called the peak.
    pv_labels = [line.get_label() for line in figures["pv_diagram"].axes[0].get_lines()]
    assert [label.split(" Hz")[0] for label in pv_labels] == [f"{s:g}" for s in speeds]
    assert not any("peak" in label for label in pv_labels)
    assert f"{plots.peak_speed(run):g} Hz" in title(figures["cycle"])
    energy = figures["energy_balance"].axes[0].get_lines()[0]
    np.testing.assert_array_equal(energy.get_xdata(), speeds)
    with pytest.raises(ValueError, match=r"no speed 2 Hz in this run; it has (only 1.5 Hz|speeds 1, 1.5 and 2.5 Hz)"):
        plots.cycle(run, 2)


# -- designs side by side ------------------------------------------------------


@pytest.fixture(scope="module")
def two_designs(three_speed_deck, three_speed_run):
    """Two runs of decks of the same name: the three-speed deck and a copy with another phase angle."""
    from stirling_sim import Deck, simulate

    other = simulate(Deck.read(three_speed_deck).replace(phase_angle=100.0), threads=1)
    return [three_speed_run, other]


@pytest.mark.parametrize(
    "names, labels",
    [
        (["a", "b"], ["a", "b"]),
        (["a", "a", "b", "a"], ["a", "a (2)", "b", "a (3)"]),
        (["a", "a (2)", "a"], ["a", "a (2)", "a (3)"]),
    ],
)
def test_runs_of_the_same_name_get_distinct_labels(names, labels):
    assert plots.distinct_labels(names) == labels


@pytest.mark.parametrize("figure", ["performance", "pv_diagram", "energy_balance"])
def test_labelled_pairs_keep_a_repeated_label_and_the_styles_given(two_designs, figure):
    # The page draws its baseline grey under the design through the
    # comparison names: a label given twice is still two runs, each in its style.
    from stirling_sim.figures import comparison
    from stirling_sim.figures.style import BASELINE_STYLE

    styles = [BASELINE_STYLE, {"color": "tab:red", "linestyle": "-", "marker": "o"}]
    fig = getattr(comparison, figure)([("same", run) for run in two_designs], styles=styles)
    drawn = [line for line in fig.axes[0].get_lines() if not line.get_label().startswith("_")]
    assert [line.get_label().split(":")[0] for line in drawn] == ["same", "same"]
    assert [line.get_color() for line in drawn] == [BASELINE_STYLE["color"], "tab:red"]


@pytest.mark.parametrize("figure", ["performance", "energy_balance"])
def test_several_runs_are_drawn_each_in_its_colour_with_a_legend(two_designs, figure):
    fig = getattr(plots, figure)(two_designs)
    columns = (
        ["power_w", "efficiency_pct", "torque_nm"]
        if figure == "performance"
        else ["heater_power_w", "cooler_power_w", "regen_power_w", "power_w", "pumping_power_w"]
    )
    labels = ["three-speed-air", "three-speed-air (2)"]
    data_axes = [ax for ax in fig.axes if ax.axison]
    assert len(data_axes) == len(columns)
    for ax, column in zip(data_axes, columns):
        drawn = [line for line in ax.get_lines() if not line.get_label().startswith("_")]
        assert [line.get_label().split(":")[0] for line in drawn] == labels
        for line, run in zip(drawn, two_designs):
            table = run.speed_table if figure == "performance" else run.summaries
            np.testing.assert_array_equal(line.get_xdata(), run.speeds)
            np.testing.assert_array_equal(line.get_ydata(), table[column].to_numpy())
        assert len({line.get_color() for line in drawn}) == 2
        assert "(W)" in ax.get_ylabel() or "(%)" in ax.get_ylabel() or "(N·m)" in ax.get_ylabel()
    legend = next(legend for legend in [*fig.legends, *(ax.get_legend() for ax in fig.axes)] if legend is not None)
    texts = [t.get_text() for t in legend.get_texts()]
    assert [t.split(":")[0] for t in texts] == labels
    if figure == "performance":
        for text, run in zip(texts, two_designs):
            assert f"peak indicated power {plots.power_text(run.peak_power.value)} at {run.peak_power.speed_hz:g} Hz" in text
    assert "2 designs" in title(fig)


def test_several_runs_share_one_pv_speed(two_designs, three_speed_deck):
    from stirling_sim import Deck, simulate

    runs = {"before": two_designs[0], "after": two_designs[1]}
    fig = plots.pv_diagram(runs, 2)
    for ax, (volume, pressure, work) in zip(
        [fig.axes[0], fig.axes[1], fig.axes[3]],
        (("exp_volume_m3", "exp_pressure_pa", "exp_work_j"), ("comp_volume_m3", "comp_pressure_pa", "comp_work_j"),
         ("total_volume_m3", "dead_pressure_pa", None)),
    ):  # fmt: skip
        lines = ax.get_lines()
        assert [line.get_label().split(":")[0] for line in lines] == ["before", "after"]
        for line, run in zip(lines, runs.values()):
            cycle = run.cycle(2)
            np.testing.assert_allclose(line.get_xdata(), cycle[volume] * plots.VOLUME_CM3_PER_M3, rtol=1e-15)
            np.testing.assert_allclose(line.get_ydata(), cycle[pressure] * 1e-3, rtol=1e-15)
            if work:
                stated = stated_work(line.get_label())
                assert stated == pytest.approx(run.summaries.set_index("speed_hz").loc[2.0, work], abs=0.005)
        assert ax.get_legend() is not None
    assert "at 2 Hz" in title(fig)
    # By default: the first run's peak, which both hold.
    assert "at 1 Hz" in title(plots.pv_diagram(runs))
    # A run of chosen speeds shares only what it holds.
    chosen = simulate(Deck.read(three_speed_deck), speeds=[2, 2.5])
    assert "at 2 Hz" in title(plots.pv_diagram([two_designs[0], chosen]))
    with pytest.raises(ValueError, match="no speed is held by every run"):
        plots.pv_diagram([chosen, simulate(Deck.read(three_speed_deck), speeds=[1.5])])
    with pytest.raises(ValueError, match="three-speed-air .2. has no speed 3 Hz"):
        plots.pv_diagram([two_designs[0], chosen], [3])
    with pytest.raises(ValueError, match="one shared speed"):
        plots.pv_diagram(runs, [1, 2])


@pytest.mark.parametrize(
    "runs, error",
    [([], ValueError), (["a run"], TypeError), (5, TypeError), ({"x": "a run"}, TypeError)],
)
def test_figures_take_runs_only(runs, error):
    with pytest.raises(error):
        plots.performance(runs)


# -- what cannot be drawn ------------------------------------------------------


def warnings_of(fig) -> str:
    return " | ".join(plots.warnings(fig))


def test_figures_of_a_run_without_finite_values_draw_and_say_so(nan_deck, three_speed_run):
    from stirling_sim import Deck, simulate

    run = simulate(Deck.read(nan_deck), threads=1)
    figures = {
        "performance": plots.performance(run),
        "pv_diagram": plots.pv_diagram(run),
        "cycle": plots.cycle(run),
        "energy_balance": plots.energy_balance(run),
        "side by side": plots.performance({"nan": run, "good": three_speed_run}),
    }
    for name, fig in figures.items():
        fig.canvas.draw()  # the limits are worked out: no NaN may reach them
        assert "not finite" in warnings_of(fig), name
    assert plots.warnings(figures["performance"]) == ["indicated power, efficiency and torque not finite at 1 Hz: left out"]
    assert all("no finite value to draw" in [t.get_text() for t in ax.texts] for ax in figures["performance"].axes)
    assert plots.warnings(figures["side by side"]) == [
        "nan: indicated power, efficiency and torque not finite at 1 Hz: left out"
    ]
    # The good run is still drawn whole beside it.
    good = [line for line in figures["side by side"].axes[0].get_lines() if line.get_label().startswith("good")]
    np.testing.assert_array_equal(good[0].get_ydata(), three_speed_run.speed_table["power_w"])


def test_values_a_report_could_not_print_are_marked_and_never_make_a_peak(overflowed_report):
    from stirling_sim import read_results

    run = read_results(overflowed_report)
    fig = plots.performance(run)
    power_ax = fig.axes[0]
    bands = [line for line in power_ax.get_lines() if line.get_gid() == "stirling-overflow"]
    assert [list(band.get_xdata()) for band in bands] == [[1.5, 2.5]]  # the hertz around 2 Hz
    assert power_ax.get_title(loc="left").startswith("peak indicated power unknown, at least")
    assert "peak indicated power" not in lines_by_label(power_ax)
    assert plots.warnings(fig) == [
        "indicated power too wide for the report's field at 2 Hz: unknown, marked by a band at the top",
        f"peak indicated power unknown: at least {plots.power_text(run.peak_power.value)} (printed at 1 Hz); "
        "larger powers may be among the unknown ones",
    ]
    assert "values as printed in results" in plots.notes(fig)
    # The P–V diagram calls no speed the peak.
    labels = [line.get_label() for line in plots.pv_diagram(run).axes[0].get_lines()]
    assert labels and not any("peak" in label for label in labels)
    # The energy balance marks the summary's power at 3 Hz, and its legend says what the band is.
    (ax,) = plots.energy_balance(run).axes
    bands = [line for line in ax.get_lines() if line.get_gid() == "stirling-overflow"]
    assert [list(band.get_xdata()) for band in bands] == [[2.5, 3.5]]
    assert bands[0].get_color() == "black"  # the indicated power's colour
    assert plots.OVERFLOW_LABEL in [t.get_text() for t in ax.get_legend().get_texts()]
    side_by_side = plots.performance([run, run])
    assert any("at least" in t.get_text() for t in side_by_side.axes[-1].get_legend().get_texts())
