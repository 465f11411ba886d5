"""Figures that say what they draw: the P–V diagram's works, chosen speeds
as points, text clear of other text and of the curves, units an engineer
reads, a colour for every run, and commands that keep drawing noise off
standard error."""

from __future__ import annotations

import dataclasses
import os
import subprocess
import shutil

import numpy as np
import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING
from matplotlib.transforms import Bbox

from stirling_sim import plots
from stirling_sim.figures import brake as brake_plots
from stirling_sim.figures import notes as figure_notes
from stirling_sim.figures import parity
from stirling_sim.figures.notes import NOTE_GID, WARNING_GID
from stirling_sim.text import speed_rpm_text


def shoelace(x: np.ndarray, y: np.ndarray) -> float:
    """The signed area a closed loop encloses, clockwise positive: its ∮p dV."""
    return 0.5 * float(np.sum((x - np.roll(x, 1)) * (y + np.roll(y, 1))))


def numbers_in(label: str) -> list[float]:
    """The numbers after the colon of a legend entry, in order: "1 Hz (60 rpm): 1.203 − 0.582 = 0.621 J"."""
    text = label.rsplit(": ", 1)[1].replace("−", "-").replace(",", "").removesuffix(" J")
    return [float(part) for part in text.replace(" = ", " ").replace(" - ", " -").replace(" + ", " ").split()]


@pytest.fixture(scope="module")
def report_run(program_report, three_speed_deck):
    from stirling_sim import read_results

    return read_results(program_report(three_speed_deck).folder / "results")


@pytest.fixture(scope="module")
def chosen_run(three_speed_deck):
    from stirling_sim import Deck, simulate

    return simulate(Deck.read(three_speed_deck), speeds=[1, 2.5], threads=1)


# -- the P–V diagram's works -----------------------------------------------------


@pytest.mark.parametrize("several", [False, True], ids=["one run", "side by side"])
def test_the_working_spaces_loops_add_up_to_the_net_work_and_the_dead_space_loop_is_not_called_one(
    three_speed_run, several
):
    run = three_speed_run
    fig = plots.pv_diagram({"a": run, "b": run}, 2) if several else plots.pv_diagram(run)
    _, _, both_ax, dead_ax = fig.axes
    summaries = run.summaries.set_index("speed_hz")
    drawn = both_ax.get_lines()
    expansion_loops = [line for line in drawn if not line.get_label().startswith("_")]
    compression_loops = [line for line in drawn if line.get_label().startswith("_")]
    assert expansion_loops and len(expansion_loops) == len(compression_loops)
    speeds = [2.0, 2.0] if several else plots.default_pv_speeds(run)
    for speed, expansion, compression in zip(speeds, expansion_loops, compression_loops):
        row = summaries.loc[speed]
        stated_expansion, stated_compression, stated_net = numbers_in(expansion.get_label())
        assert stated_expansion + stated_compression == pytest.approx(stated_net, abs=2e-3)
        assert stated_net == pytest.approx(row["net_work_j"], abs=1e-3)
        # What is drawn encloses what the legend says: the two loops' areas add up to the net work.
        areas = [shoelace(line.get_xdata() / 1e6, line.get_ydata() * 1e3) for line in (expansion, compression)]
        assert sum(areas) == pytest.approx(row["net_work_j"], rel=0.02)
        assert compression.get_linestyle() != expansion.get_linestyle()
    # The dead-space loop's area counts the tubes' pumping too: its legend says it is not a work.
    title = dead_ax.get_legend().get_title().get_text()
    assert "not a work" in title and "enclosed work" not in title
    for line in dead_ax.get_lines():
        speed = 2.0 if several else float(line.get_label().split(" Hz")[0])
        row = summaries.loc[speed]
        assert numbers_in(line.get_label())[0] == pytest.approx(
            row["net_work_j"] - row["pumping_power_w"] / speed, abs=1e-3
        )


@pytest.mark.parametrize(
    "works, decimals", [([270.5, -145.19], 2), ([1.2034, -0.58], 3), ([0.0123], 5), ([], 2), ([np.nan, 0.0], 2)]
)
def test_works_keep_four_significant_digits(works, decimals):
    assert figure_notes.work_decimals(works) == decimals


# -- chosen speeds are points ----------------------------------------------------


@pytest.mark.parametrize("figure", ["performance", "energy_balance"])
@pytest.mark.parametrize("several", [False, True], ids=["one run", "side by side"])
def test_chosen_speeds_are_never_joined_by_a_line(chosen_run, three_speed_run, figure, several):
    runs = {"chosen": chosen_run, "sweep": three_speed_run} if several else chosen_run
    fig = getattr(plots, figure)(runs)
    for ax in fig.axes:
        for line in ax.get_lines():
            if len(line.get_xdata()) > 1 and np.array_equal(line.get_xdata(), chosen_run.speeds):
                assert line.get_linestyle() == "None" and line.get_marker() not in (None, "None", ""), line.get_label()
    if several:  # the sweep beside them is still a curve
        sweep = [line for line in fig.axes[0].get_lines() if line.get_label().startswith("sweep")]
        assert sweep[0].get_linestyle() == "-"


# -- text clear of text and curves -----------------------------------------------


def extent(artist, renderer) -> Bbox:
    # A pixel's slack: touching edges are not an overlap.
    return artist.get_window_extent(renderer).padded(-1.0)


FIGURES = {
    "performance of a report": lambda r: plots.performance(r["report"]),
    "P–V diagram of a report": lambda r: plots.pv_diagram(r["report"]),
    "energy balance of a report": lambda r: plots.energy_balance(r["report"]),
    "cycle of a report": lambda r: plots.cycle(r["report"]),
    "performance of chosen speeds": lambda r: plots.performance(r["chosen"]),
    "energy balance of chosen speeds": lambda r: plots.energy_balance(r["chosen"]),
    "performance side by side": lambda r: plots.performance([r["report"], r["chosen"]]),
    "P–V diagram side by side": lambda r: plots.pv_diagram([r["report"], r["chosen"]], 1),
    "energy balance side by side": lambda r: plots.energy_balance([r["report"], r["chosen"]]),
}


@pytest.mark.parametrize("name", FIGURES)
def test_notes_legends_and_labels_cover_no_text_and_no_curve(report_run, chosen_run, name):
    fig = FIGURES[name]({"report": report_run, "chosen": chosen_run})
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    panels = [ax for ax in fig.axes if ax.axison]
    notes = [t for t in fig.texts if t.get_gid() in (NOTE_GID, WARNING_GID)]
    assert notes, "each of these figures says something at its foot"
    # The foot's notes clear every panel with its tick labels, axis labels, titles and legends, and each other.
    for note in notes:
        for ax in fig.axes:
            assert not extent(note, renderer).overlaps(ax.get_tightbbox(renderer)), note.get_text()
        for other in notes:
            if other is not note:
                assert not extent(note, renderer).overlaps(extent(other, renderer)), note.get_text()
    # Legends, titles and the largest power's words sit beside the curves, not over them.
    legends = [ax.get_legend() for ax in fig.axes if ax.get_legend() is not None] + list(fig.legends)
    words = [ax.title for ax in panels] + [ax._left_title for ax in panels] + [fig._suptitle]
    for ax in panels:
        for artist in legends + [w for w in words if w is not None and w.get_text()]:
            assert not extent(artist, renderer).overlaps(extent(ax.patch, renderer)), (name, artist)
    # Nor does a title run into the speed in rpm along the top of its panel.
    for ax in panels:
        for top in ax.child_axes:
            for text in (ax.title, ax._left_title):
                if text.get_text():
                    assert not extent(text, renderer).overlaps(top.get_tightbbox(renderer)), text.get_text()


# -- every text inside the saved image ------------------------------------------------


def brake_table(chosen: bool = False) -> "pd.DataFrame":
    """A brake table shaped like the helium example's: brake power negative
    at the slowest and the fastest speed, indicated power past 10,000 W;
    ``chosen``: of speeds chosen by hand, as ``brake`` with speeds marks it."""
    import pandas as pd

    table = pd.DataFrame(
        {
            "speed_hz": [1.0, 9.0, 75.0, 150.0, 241.0],
            "heater_gas_temp_k": [955.0, 925.0, 890.0, 889.0, 905.0],
            "cooler_gas_temp_k": [293.0, 310.0, 338.0, 357.0, 385.0],
            "converged": [True] * 5,
            "indicated_power_ideal_w": [193.0, 3400.0, 12751.0, 16300.0, -200.0],
            "indicated_power_w": [190.0, 1700.0, 9004.8, 7300.0, -9000.0],
            "friction_power_w": [440.0, 480.0, 2885.4, 10200.0, 25700.0],
            "brake_power_w": [-250.0, 1220.0, 6119.4, -2900.0, -34700.0],
            "brake_efficiency_pct": [-60.0, 31.3, 30.8, -13.0, -250.0],
            "indicated_efficiency_ideal_pct": [49.3, 49.4, 45.3, 32.9, -1.0],
            "indicated_efficiency_pct": [48.0, 45.5, 35.9, 17.1, -40.0],
            "heater_power_w": [390.0, 3900.0, 19900.0, 34000.0, 41000.0],
            "heat_input_w": [390.0, 3900.0, 19900.0, 34000.0, 41000.0],
        }
    )
    table.attrs["chosen_speeds"] = chosen
    return table


def matrix_table() -> "pd.DataFrame":
    """The docs' air example with the helium engine's losses at 10 and 120 Hz
    (stirling brake --speed 10 120): a few watts of indicated power, friction
    of kilowatts, a matrix whose fractions gain a hundredth of a watt."""
    import pandas as pd

    table = pd.DataFrame(
        {
            "speed_hz": [10.0, 120.0],
            "heater_gas_temp_k": [680.0, 652.0],
            "cooler_gas_temp_k": [310.0, 337.0],
            "converged": [True, True],
            "indicated_power_ideal_w": [6.1613, 48.0],
            "indicated_power_regenerator_w": [6.171, 49.5],
            "indicated_power_w": [5.2967, 30.0],
            "regenerator_pumping_w": [0.38013, 12.0],
            "regenerator_effectiveness": [0.9987, 0.998],
            "friction_power_w": [253.05, 6500.0],
            "brake_power_w": [-247.7533, -6470.0],
            "heater_power_w": [11.8, 119.0],
            "conduction_power_w": [0.0, 0.0],
            "shuttle_power_w": [0.0, 0.0],
            "heat_input_w": [11.8, 119.0],
            "brake_efficiency_pct": [-2100.0, -5437.0],
            "indicated_efficiency_ideal_pct": [35.2, 25.0],
            "indicated_efficiency_regenerator_pct": [51.0, 37.0],
            "indicated_efficiency_pct": [48.1, 25.0],
        }
    )
    table.attrs["chosen_speeds"] = True
    return table


def texts_drawn_when_saved_tight(fig, tight: bool = True) -> tuple[list[tuple[str, Bbox]], tuple[float, float]]:
    """Saves the figure as a notebook shows it (bbox_inches="tight"), or
    with ``tight`` False as the commands save it (the figure's own size),
    and returns each text the saving drew, with its extent in the saved
    image's pixels, and that image's size. Only texts drawn count: tick
    labels outside an axis' limits are never drawn."""
    import io

    from matplotlib.text import Text

    drawn: list[tuple[str, Bbox, object]] = []
    draw = Text.draw

    def recording_draw(text, renderer):
        draw(text, renderer)
        if text.get_visible() and text.get_text().strip():
            drawn.append((text.get_text(), text.get_window_extent(renderer), renderer))

    saved = io.BytesIO()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Text, "draw", recording_draw)
        fig.savefig(saved, format="png", **({"bbox_inches": "tight"} if tight else {}))
    last = drawn[-1][2]  # the drawing of the saved image, after the one that measured it
    from PIL import Image

    size = Image.open(io.BytesIO(saved.getvalue())).size
    return [(text, box) for text, box, renderer in drawn if renderer is last], size


# fit.csv and check.csv of the examples' calibrations, as their studies
# write them: long point names, brake power fitted by a loss value.
FIT_TABLES = {
    "fit": (
        "helium-nasa-tm-82646.csv",
        "the fitted points of {}",
        {
            "point": ["NASA TM-82646 (1981) brake power"],
            "measured_brake_power_w": [4260.0],
            "base_brake_power_w": [8077.112478458159],
            "calibrated_brake_power_w": [4260.003],
            "base_error_brake_power_w_pct": [89.6],
            "calibrated_error_brake_power_w_pct": [7.7e-05],
        },
    ),
    "check": (
        "helium-heat-transfer-fit-check.csv",
        "the held-out points of {}, not fitted,",
        {
            "point": [
                "NASA TM-82646 (1981) brake power with hydrogen",
                "Timoumi et al. Renewable Energy 33 (2008) 2134 brake power",
            ],
            "measured_brake_power_w": [6820.0, 3958.0],
            "base_brake_power_w": [12193.61405589359, 4833.002690116848],
            "calibrated_brake_power_w": [8122.7903111312735, 2873.035613057341],
            "base_error_brake_power_w_pct": [78.79, 22.11],
            "calibrated_error_brake_power_w_pct": [19.10, -27.41],
        },
    ),
}


def fit_figure(part: str, names: dict[str, tuple[float, float, float, float]] | None = None):
    """fit.png or check.png of ``helium-heat-transfer-fit``, as its study
    draws it; ``names`` of the fitted values: (low, high, start, fitted)."""
    import pandas as pd

    from stirling_sim.study.calibrate.run import Calibration, Comparison
    from stirling_sim.study.calibrate.run import fit_figure as draw
    from stirling_sim.study.values import Range

    names = names or {"losses.heat_transfer_factor": (0.2, 1.5, 1.0, 0.435878698984)}
    calibration = Calibration.__new__(Calibration)  # only what the figure reads of it
    calibration.ranges = tuple(Range(name, low, high) for name, (low, high, _, _) in names.items())
    calibration.start = {name: start for name, (_, _, start, _) in names.items()}
    calibration.fitted = {name: fitted for name, (_, _, _, fitted) in names.items()}
    file_name, what, columns = FIT_TABLES[part]
    return draw("helium-heat-transfer-fit", calibration, Comparison(file_name, ("brake_power_w",), pd.DataFrame(columns)), what)


SAVED_FIGURES = {
    "performance of one run": lambda runs: plots.performance(runs[0]),
    "P–V diagram of one run": lambda runs: plots.pv_diagram(runs[0]),
    "cycle of one run": lambda runs: plots.cycle(runs[0]),
    "energy balance of one run": lambda runs: plots.energy_balance(runs[0]),
    "performance of two runs": lambda runs: plots.performance(runs),
    "P–V diagram of two runs": lambda runs: plots.pv_diagram(runs),
    "energy balance of two runs": lambda runs: plots.energy_balance(runs),
    "brake power": lambda runs: brake_plots.brake_figure(brake_table(), runs[0].deck),
    "fit of a loss value": lambda runs: fit_figure("fit"),
    "check of a loss value": lambda runs: fit_figure("check"),
    "brake power at chosen speeds, a matrix": lambda runs: brake_plots.brake_figure(matrix_table(), runs[0].deck),
    "losses": lambda runs: brake_plots.losses_figure(brake_table(), runs[0].deck),
    "losses at chosen speeds, a matrix": lambda runs: brake_plots.losses_figure(matrix_table(), runs[0].deck),
}


@pytest.fixture(scope="module")
def two_runs(three_speed_run, three_speed_deck):
    from stirling_sim import Deck, simulate

    return [three_speed_run, simulate(Deck.read(three_speed_deck).replace(phase_angle=100.0), threads=1)]


@pytest.mark.parametrize("tight", [True, False], ids=["tight", "as the commands save it"])
@pytest.mark.parametrize("name", SAVED_FIGURES)
def test_no_text_is_cut_when_a_figure_is_saved_tight(two_runs, name, tight):
    fig = SAVED_FIGURES[name](two_runs)
    texts, (width, height) = texts_drawn_when_saved_tight(fig, tight)
    assert texts
    outside = [
        (text, [round(v) for v in box.extents])
        for text, box in texts
        if box.x0 < -0.5 or box.y0 < -0.5 or box.x1 > width + 0.5 or box.y1 > height + 0.5
    ]
    assert not outside, f"cut from the {width}x{height} image: {outside}"
    legends = [legend for legend in [*fig.legends, *(ax.get_legend() for ax in fig.axes)] if legend is not None]
    for legend in legends:  # every entry's text was drawn, whole
        for entry in legend.get_texts():
            assert entry.get_text() in [text for text, _ in texts]


@pytest.mark.parametrize("part", FIT_TABLES)
def test_a_fit_figure_numbers_its_points_clear_of_every_other_text(part):
    fig = fit_figure(part)
    texts, _ = texts_drawn_when_saved_tight(fig, tight=False)
    (panel, legend_ax) = [ax for ax in fig.axes]
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    names = FIT_TABLES[part][2]["point"]
    # Each point's number beside it, its name in the legend under the panel.
    assert sorted(t.get_text() for t in panel.texts) == [str(n + 1) for n in range(len(names))]
    legend = legend_ax.get_legend()
    said = [" ".join(t.get_text().split()) for t in legend.get_texts()]
    assert all(name in said for name in names)
    assert not extent(legend.get_frame(), renderer).overlaps(panel.get_tightbbox(renderer))
    words = [(text, box) for text, box in texts if not text.replace(",", "").replace(".", "").replace("−", "").isdigit()]
    numbers = [(text, box) for text, box in texts if text.isdigit() and len(text) == 1]
    for number, box in numbers:  # a point's number runs into no other text
        for text, other in words:
            assert not box.padded(-1.0).overlaps(other.padded(-1.0)), (number, text)


@pytest.mark.parametrize(
    "fitted, before, after",
    [
        ({"losses.heat_transfer_factor": (0.2, 1.5, 1.0, 0.435878698984)}, "losses as given", "calibrated losses"),
        ({"regen_hot_drop": (0.0, 0.2, 0.05, 0.0802230)}, "base deck", "calibrated deck"),
        (
            {"regen_hot_drop": (0.0, 0.2, 0.05, 0.0802230), "losses.friction.per_mpa_w": (0.0, 2000.0, 56.7, 509.79)},
            "base deck and losses",
            "calibrated deck and losses",
        ),
    ],
    ids=["a loss value", "a deck value", "both"],
)
def test_a_fit_figure_says_what_was_fitted_and_its_value(fitted, before, after):
    from stirling_sim.text import significant_text

    legend = fit_figure("fit", fitted).axes[-1].get_legend()
    said = [t.get_text() for t in legend.get_texts()]
    assert said[2].split("\n") == [f"{before}:", *(f"{n} = {significant_text(v[2])}" for n, v in fitted.items())]
    assert said[3].split("\n") == [f"{after}:", *(f"{n} = {significant_text(v[3])}" for n, v in fitted.items())]
    if "losses as given" in before:
        assert "0.4359" in said[3] and not any("deck" in text for text in said)


def test_measured_power_is_labelled_as_the_quantity_the_model_predicts():
    # power_w is the model's indicated power; brake_power_w is at the shaft.
    import pandas as pd

    columns = {}
    for q in ("power_w", "brake_power_w"):
        for prefix in ("measured_", "base_", "calibrated_", "base_error_", "calibrated_error_"):
            columns[f"{prefix}{q}" if "error" not in prefix else f"{prefix}{q}_pct"] = [1.0, 2.0]
    fig = parity.before_after_figure("rig", "points", pd.DataFrame(columns), ["power_w", "brake_power_w"])
    assert [ax.get_xlabel() for ax in fig.axes[:2]] == ["measured indicated power (W)", "measured brake power (W)"]


def test_designs_side_by_side_leave_no_empty_column_beside_the_panels(two_runs):
    # The legend of designs sits under the panels, as wide as the figure allows:
    # the panels keep the figure's width, and no band beside them stays empty.
    fig = plots.performance(two_runs)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    panels = [ax for ax in fig.axes if ax.axison]
    width = fig.get_figwidth() * fig.dpi
    right = max(ax.get_tightbbox(renderer).x1 for ax in panels)
    left = min(ax.get_tightbbox(renderer).x0 for ax in panels)
    assert (right - left) / width > 0.9
    legend = panels[-1].get_legend()
    assert legend is not None and not fig.legends
    box = extent(legend, renderer)
    assert box.y1 < min(extent(ax.patch, renderer).y0 for ax in panels)
    assert box.width > 0.5 * (right - left)  # across, not a column


# -- units ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scale, unit, factor",
    [(1.0, "W", 1.0), (1e5, "kW", 1e-3)],  # the three-speed engine makes under 1 W; scaled, over 10,000 W
)
def test_powers_past_ten_kilowatts_are_drawn_in_kilowatts(three_speed_run, scale, unit, factor):
    table = three_speed_run.speed_table.copy()
    summaries = three_speed_run.summaries.copy()
    table["power_w"] *= scale
    for column in ("power_w", "heater_power_w", "regen_power_w", "cooler_power_w", "pumping_power_w"):
        summaries[column] *= scale
    run = dataclasses.replace(three_speed_run, speed_table=table, summaries=summaries)
    power_ax = plots.performance(run).axes[0]
    assert power_ax.get_ylabel() == f"Indicated power ({unit})"
    line = power_ax.get_lines()[0]
    np.testing.assert_allclose(line.get_ydata(), table["power_w"] * factor, rtol=1e-15)
    (energy_ax,) = plots.energy_balance(run).axes
    assert energy_ax.get_ylabel() == f"Heat flow or power ({unit})"
    side_by_side = plots.performance([run, run])
    assert side_by_side.axes[0].get_ylabel() == f"Indicated power ({unit})"


def test_speeds_are_shown_in_rpm_beside_hertz(three_speed_run):
    fig = plots.performance(three_speed_run)
    fig.canvas.draw()
    power_ax = fig.axes[0]
    (rpm_axis,) = power_ax.child_axes
    assert rpm_axis.get_xlabel() == "Engine speed (rpm)"
    np.testing.assert_allclose(rpm_axis.get_xlim(), np.array(power_ax.get_xlim()) * 60)
    assert "(120 rpm)" in power_ax.get_title(loc="left") or "(60 rpm)" in power_ax.get_title(loc="left")
    labels = [line.get_label() for line in plots.pv_diagram(three_speed_run).axes[0].get_lines()]
    assert labels[0].startswith("1 Hz (60 rpm)")
    assert plots.cycle(three_speed_run, 2)._suptitle.get_text().endswith("one cycle at 2 Hz (120 rpm)")
    assert speed_rpm_text(2500 / 60) == "41.6667 Hz (2,500 rpm)"


@pytest.mark.parametrize(
    "scale, unit, peak_words",
    [(1.0, "kW", "peak brake power: 6.12 kW at 75 Hz (4,500 rpm)"), (0.1, "W", "peak brake power: 612 W at 75 Hz (4,500 rpm)")],
)
def test_the_brake_figure_reads_like_the_others(three_speed_run, scale, unit, peak_words):
    from stirling_sim.figures.brake import brake_figure

    table = brake_table()
    for column in table.columns:
        if "_power_" in column:
            table[column] *= scale
    fig = brake_figure(table, three_speed_run.deck)
    fig.canvas.draw()
    power_ax, efficiency_ax, _ = fig.axes
    # The speed in rpm along the top, as on every figure against speed.
    (rpm_axis,) = power_ax.child_axes
    assert rpm_axis.get_xlabel() == "Engine speed (rpm)"
    np.testing.assert_allclose(rpm_axis.get_xlim(), np.array(power_ax.get_xlim()) * 60)
    # The words over the power axis say its unit.
    assert power_ax.get_ylabel() == f"Power ({unit})"
    assert power_ax.get_title() == peak_words
    # Each efficiency is drawn where its power is positive, every drawn point inside the axis.
    bottom, top = efficiency_ax.get_ylim()
    drawn = {line.get_label(): line for line in efficiency_ax.get_lines() if not line.get_label().startswith("_")}
    for label, power in [("brake", "brake_power_w"), ("indicated, tubes' gas temperatures", "indicated_power_w")]:
        shown = np.isfinite(np.asarray(drawn[label].get_ydata(), dtype=float))
        np.testing.assert_array_equal(shown, table[power].to_numpy() > 0)
    for line in drawn.values():
        y = np.asarray(line.get_ydata(), dtype=float)
        assert ((y[np.isfinite(y)] >= bottom) & (y[np.isfinite(y)] <= top)).all(), line.get_label()
    assert efficiency_ax.get_legend().get_title().get_text() == "each where its power > 0"
    assert "no brake efficiency where brake power ≤ 0: 1, 150, 241 Hz" in plots.notes(fig)


@pytest.mark.parametrize(
    "name, values, label, factor",
    [
        ("mean_pressure", [4.13e6, 6.9e6], "Mean pressure (MPa)", 1e-6),
        ("mean_pressure", [101325.0], "Mean pressure (kPa)", 1e-3),
        ("gas_viscosity", [1.85e-5], "Gas viscosity (µPa·s)", 1e6),
        ("heater_tube_diameter", [0.302], "Heater tube inner diameter (cm)", 1.0),
        ("heater_tube_count", [40], "Number of heater tubes", 1.0),
        ("phase_angle", [90.0], "Phase angle (degrees)", 1.0),
    ],
)
def test_deck_values_are_labelled_in_words_in_units_that_read_well(name, values, label, factor):
    assert figure_notes.deck_value_label(name, values) == (label, factor)


def test_every_value_a_study_varies_has_words_not_its_code_name():
    from stirling_sim.study.values import VARIABLES

    for name in VARIABLES:
        label, _ = figure_notes.deck_value_label(name, [1.0])
        assert "_" not in label and name not in label, name


def test_a_validation_names_its_groups_in_words():
    text = parity.group_text((("heater_temp", 950.15), ("mean_pressure", 6.9e6), ("heater_tube_count", 40)))
    assert text == "heater temperature 950.15 K, mean pressure 6.9 MPa, number of heater tubes 40"


@pytest.mark.parametrize("heat_map", [True, False], ids=["heat map", "one panel per value"])
def test_the_objective_figure_reads_in_megapascals_and_kilowatts_without_an_offset(
    tmp_path, three_speed_deck, heat_map
):
    import itertools

    from stirling_sim.study import read_study
    from stirling_sim.study.ledger import Record
    from stirling_sim.figures.study import objective_figure

    # Two values make a heat map; a third, one panel per value.
    third = "" if heat_map else "phase_angle = [90.0, 100.0]\n"
    path = tmp_path / "pressure.toml"
    path.write_text(
        f'base = "{three_speed_deck}"\nobjective = "peak_power"\n\n[grid]\n'
        f"mean_pressure = [3.0e6, 4.13e6, 6.9e6]\nheater_tube_diameter = [0.25, 0.302]\n{third}"
    )
    study = read_study(path)
    records = [
        Record(f"v{n}", dict(zip(study.names, values)), 4e3 * values[0] / 1e6, "ok", "", "")
        for n, values in enumerate(itertools.product(*(axis for _, axis in study.mode.axes)))
    ]
    fig = objective_figure(study, records, max(records, key=lambda r: r.objective))
    fig.canvas.draw()
    axes = [ax for ax in fig.axes if ax.get_visible() and ax.get_xlabel()]
    pressure_ax = axes[0]
    assert pressure_ax.get_xlabel() == "Mean pressure (MPa)"
    shown = [t.get_text() for t in pressure_ax.get_xticklabels() if t.get_text()]
    assert ("4.13" in shown) if heat_map else all(float(t.replace("−", "-")) < 10 for t in shown)
    for ax in fig.axes:
        for axis in (ax.xaxis, ax.yaxis):
            assert axis.get_offset_text().get_text() == ""
    objective_axis = fig.axes[-1].get_ylabel() if heat_map else pressure_ax.get_ylabel()
    assert objective_axis == "Peak indicated power (kW)"
    diameter_label = pressure_ax.get_ylabel() if heat_map else axes[1].get_xlabel()
    assert diameter_label == "Heater tube inner diameter (cm)"


# -- a colour for every run ----------------------------------------------------------


@pytest.mark.parametrize("count", [12, 20, 25])
def test_every_run_side_by_side_has_a_look_of_its_own(three_speed_run, count):
    runs = {f"design {n}": three_speed_run for n in range(count)}
    fig = plots.performance(runs)
    drawn = [line for line in fig.axes[0].get_lines() if line.get_label().startswith("design")]
    assert len(drawn) == count
    looks = {(line.get_color(), line.get_linestyle()) for line in drawn}
    assert len(looks) == count
    if count <= 20:  # as many colours as runs
        assert len({line.get_color() for line in drawn}) == count


# -- what a report's rounding draws ------------------------------------------------------


def test_a_reports_rounding_that_shows_as_steps_is_said_on_the_figure(report_run, three_speed_run):
    said = " | ".join(plots.notes(plots.performance(report_run)))
    assert "torque printed to 0.001 N·m in results: its steps are the report's rounding" in said
    assert "printed to" not in " | ".join(plots.notes(plots.performance(three_speed_run)))
    side_by_side = " | ".join(plots.notes(plots.performance({"report": report_run, "simulated": three_speed_run})))
    assert "report: torque printed to 0.001 N·m" in side_by_side
    assert "simulated: torque printed" not in side_by_side


# -- the commands ----------------------------------------------------------------------


def compare_bytes(*args: str | bytes, cwd) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), "compare", *map(os.fsencode, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        errors="replace",
        env={**COMMAND_ENVIRONMENT, "PYTHONIOENCODING": "utf-8"},
        check=False,
    )


def test_compare_keeps_missing_glyphs_off_standard_error(tmp_path, three_speed_deck):
    names = [b"\xffengine.deck", "エンジン.deck".encode()]  # not UTF-8; a script the figures' font lacks
    for name in names:
        shutil.copyfile(three_speed_deck, os.path.join(os.fsencode(tmp_path), name))
    done = compare_bytes(*names, "--out", "out", "--threads", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert len(list((tmp_path / "out").glob("*.png"))) == 3


@pytest.mark.parametrize(
    "inputs, footnote",
    [(["{nan}", "{deck}"], False), (["{overflowed}", "{deck}"], True), (["{deck}", "{deck}"], False)],
    ids=["an unknown peak", "a lower bound", "exact"],
)
def test_compare_explains_the_at_least_sign_only_when_it_prints_one(
    tmp_path, nan_deck, overflowed_report, three_speed_deck, inputs, footnote
):
    paths = {"nan": nan_deck, "overflowed": overflowed_report, "deck": three_speed_deck}
    done = compare_bytes(*(i.format(**paths) for i in inputs), "--out", "out", "--threads", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    table = done.stdout.split("\n\n")[0]
    assert ("≥" in table) == footnote
    assert ("at least this" in table) == footnote


def test_validate_keeps_missing_glyphs_off_standard_error(tmp_path, three_speed_deck):
    # The deck's name, in a script the figures' font lacks, titles the validation figure.
    deck = "エンジン.deck"
    shutil.copyfile(three_speed_deck, tmp_path / deck)
    (tmp_path / "rig.csv").write_text("speed_hz,power_w\n2,10\n")
    done = subprocess.run(
        [str(STIRLING), "validate", deck, "rig.csv", "--out", "out", "--threads", "1"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={**COMMAND_ENVIRONMENT, "PYTHONIOENCODING": "utf-8"},
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert (tmp_path / "out" / "validation.png").is_file()


# -- the brake figures: named for what they draw, every value on its axis ------------


BRAKE_FIGURES = {
    "brake power": (brake_plots.brake_figure, brake_table),
    "brake power at chosen speeds": (brake_plots.brake_figure, lambda: brake_table(chosen=True)),
    "brake power with a matrix": (brake_plots.brake_figure, matrix_table),
    "losses": (brake_plots.losses_figure, brake_table),
    "losses at chosen speeds": (brake_plots.losses_figure, lambda: brake_table(chosen=True)),
    "losses with a matrix": (brake_plots.losses_figure, matrix_table),
}


@pytest.mark.parametrize("name", BRAKE_FIGURES)
def test_the_brake_figures_hold_every_value_they_draw_and_chosen_speeds_as_points(three_speed_run, name):
    draw, make = BRAKE_FIGURES[name]
    table = make()
    fig = draw(table, three_speed_run.deck)
    fig.canvas.draw()
    chosen = table.attrs["chosen_speeds"]
    speeds = table["speed_hz"].to_numpy()
    for ax in fig.axes:
        if not ax.axison or not ax.get_lines():
            continue
        bottom, top = ax.get_ylim()
        for line in ax.get_lines():
            y = np.asarray(line.get_ydata(), dtype=float)
            assert ((y[np.isfinite(y)] >= bottom) & (y[np.isfinite(y)] <= top)).all(), (ax.get_ylabel(), line.get_label())
            # Speeds chosen by hand are points, never a line; speeds spaced over a sweep are a curve.
            if len(line.get_xdata()) > 1 and np.array_equal(line.get_xdata(), speeds) and not line.get_label().startswith("_"):
                joined = line.get_linestyle() not in ("None", "none", "")
                assert joined != chosen, line.get_label()
        for patch in ax.patches:  # the waterfall's and the heat input's bars, ends and all
            low, high = sorted((patch.get_y(), patch.get_y() + patch.get_height()))
            assert bottom <= low and high <= top
    words = " ".join(t.get_text() for t in fig.findobj(lambda a: hasattr(a, "get_text")))
    # No curve or bar claims ideal exchangers: the walls' model keeps the deck's regenerator fractions.
    assert "ideal" not in words and "Output power" not in words
    largest = "most brake power among the chosen speeds" if chosen else "peak brake power"
    assert largest in words and ("peak" not in words if chosen else True)
    assert ("chosen speeds only, not a sweep" in " ".join(plots.notes(fig))) == chosen


def test_the_losses_figure_parts_the_matrix_from_the_tubes_each_with_its_sign(three_speed_run):
    fig = brake_plots.losses_figure(matrix_table(), three_speed_run.deck)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    steps_ax = fig.axes[0]
    names = [t.get_text() for t in steps_ax.get_xticklabels()]
    assert [" ".join(n.split()) for n in names] == [
        "indicated power at the walls", "matrix's fractions, not the deck's", "tubes' heat transfer", "matrix pumping",
        "friction", "brake power",
    ]
    labels = [t for t in steps_ax.texts if t.get_text()]
    # The matrix's fractions gain what the tubes lose less; each says which it does.
    assert [t.get_text() for t in labels] == ["6.16 W", "+0.0097 W", "−0.494 W", "−0.38 W", "−253 W", "−248 W"]
    bars = steps_ax.patches
    for label, bar in zip(labels, bars):
        box, extent = label.get_window_extent(renderer), bar.get_window_extent(renderer)
        if label.get_color() == "white":  # said inside its bar only where it fits whole
            assert extent.x0 <= box.x0 and box.x1 <= extent.x1 and extent.y0 <= box.y0 and box.y1 <= extent.y1
        else:  # else beside it, clear of it and of the other values
            assert not box.overlaps(extent.padded(-1.0)), label.get_text()
        for other in labels:
            if other is not label:
                assert not box.padded(-1.0).overlaps(other.get_window_extent(renderer)), (label.get_text(), other.get_text())
    assert [t.get_color() for t in labels] == ["black"] * 4 + ["white"] * 2
    # A step of nothing has no sign.
    table = matrix_table()
    table["friction_power_w"] = 0.0
    table["brake_power_w"] = table["indicated_power_w"]
    fig = brake_plots.losses_figure(table, three_speed_run.deck)
    assert [t.get_text() for t in fig.axes[0].texts if t.get_text()][4] == "0 W"
