"""Measurements files and validation: every error of read_measured naming
its file, line and column; validate's table against the model run
directly; stirling validate as a user runs it."""

from __future__ import annotations

import math
import os
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest
from conftest import COMMAND_ENVIRONMENT, EXAMPLES, STIRLING, assert_one_line_failure

from stirling_sim import Deck, MeasuredError, read_measured, simulate, validate

AIR = EXAMPLES / "air-engine.deck"


def write(folder, data: bytes, name: str = "measured.csv"):
    path = folder / name
    path.write_bytes(data)
    return path


@pytest.mark.parametrize(
    "data, line, column, words",
    [
        (b"", None, None, ["is empty"]),
        (b"\n \n,,\n", None, None, ["is empty"]),
        (b"speed_hz,power_w\n", None, None, ["no operating point"]),
        (b"speed_hz,power_w,colour\n5,1,red\n", 1, "colour", ["unknown column"]),
        (b"speed_hz,power_w,power_w\n5,1,1\n", 1, "power_w", ["given twice (columns 2 and 3)"]),
        (b"speed_hz,power_w,\n5,1,\n", 1, "3", ["no name"]),
        (b"power_w\n5\n", 1, None, ["no speed_hz column"]),
        (b"speed_hz,mean_pressure\n5,1e5\n", 1, None, ["no measured quantity"]),
        (b"speed_hz,power_w\n5,abc\n", 2, "power_w", ["'abc' is not a number"]),
        (b"speed_hz,power_w\n5,nan\n", 2, "power_w", ["'nan' is not a number"]),
        (b"speed_hz,power_w\n5,1_000\n", 2, "power_w", ["not a number"]),
        (b"speed_hz,power_w\n5,1e999\n", 2, "power_w", ["beyond the range of a double"]),
        (b"speed_hz,power_w\n0,5\n", 2, "speed_hz", ["0 Hz is not a speed above 0 and at most 500 Hz"]),
        (b"speed_hz,power_w\n500.5,5\n", 2, "speed_hz", ["500.5 Hz"]),
        (b"speed_hz,power_w\n-3,5\n", 2, "speed_hz", ["-3 Hz"]),
        (b"speed_hz,power_w\n,5\n", 2, "speed_hz", ["empty"]),
        (b"speed_hz,power_w\n5,0\n", 2, "power_w", ["measured 0 has no relative error"]),
        (b"speed_hz,power_w,heater_power_w\n5,1,2\n6,,\n", 3, None, ["no measured value", "power_w, heater_power_w"]),
        (b"speed_hz,heater_tube_count,power_w\n5,2.5,1\n", 2, "heater_tube_count", ["count", "2.5"]),
        (b"speed_hz,heater_tube_count,power_w\n5,2147483648,1\n", 2, "heater_tube_count", ["2147483647"]),
        (b"speed_hz,mean_pressure,power_w\n5,1.2345678901234567e-300,1\n", 2, "mean_pressure", ["21-column field"]),
        (b"speed_hz,power_w\n5,1,7\n", 2, None, ["3 cells; the header has 2"]),
        (b"speed_hz,power_w\n5\n", 2, None, ["has 1 cell; the header has 2"]),
        # Speeds in rpm under speed_hz: the refusal says what they would be as rpm.
        (
            b"speed_hz,power_w\n5,1\n2500,7\n",
            3,
            "speed_hz",
            ["2500 Hz is not a speed", "as rpm it would be 41.6667 Hz: if the file's speeds are in rpm, name the column speed_rpm"],
        ),
        (b"point,speed_hz,power_w\nr\xe9sum\xe9,5,1\n", 2, "point", ["not UTF-8"]),
        (b"speed_hz,p\xf6wer\n5,1\n", 1, "2", ["not UTF-8"]),
        # Lines are counted as an editor shows them: blank lines count, and
        # a record with a quoted line break is named by its first line.
        (b"speed_hz,power_w\n\n5,1\n\n6,x\n", 5, "power_w", ["'x'"]),
        (b'point,speed_hz,power_w\n"two\nlines",5,1\n"c",6,x\n', 4, "power_w", ["'x'"]),
        (b'point,speed_hz,power_w\n"open,5,1\n', 2, None, ["not a CSV record"]),
    ],
)
def test_every_error_names_the_file_line_and_column(tmp_path, data, line, column, words):
    path = write(tmp_path, data)
    with pytest.raises(MeasuredError) as caught:
        read_measured(path)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.path, error.line, error.column) == (str(path), line, column)
    where = [str(path)] + ([f"line {line}"] if line else []) + ([f"column {column}"] if column else [])
    assert str(error).startswith(": ".join(where) + ": ")
    for word in words:
        assert word in str(error)


def test_a_missing_file_is_a_measured_error(tmp_path):
    with pytest.raises(MeasuredError, match=r"missing.csv: cannot be read: No such file"):
        read_measured(tmp_path / "missing.csv")
    with pytest.raises(MeasuredError, match="cannot be read"):
        read_measured(tmp_path)


def test_a_spreadsheets_file_reads_as_a_table_in_a_fixed_column_order(tmp_path):
    # A byte-order mark, CR LF, blanks around cells, a row of empty cells
    # at the end, the columns in any order.
    data = (
        "\ufeffpower_w , heater_tube_count,speed_hz,point,mean_pressure,heater_power_w\r\n"
        "12.5,40,41.6667, run 1 ,,\r\n"
        ",  ,20,run 2,2e5,80.25\r\n"
        ",,,,,\r\n"
    ).encode()
    table = read_measured(write(tmp_path, data))
    assert list(table.columns) == ["point", "speed_hz", "heater_tube_count", "mean_pressure", "power_w", "heater_power_w"]
    assert table["point"].tolist() == ["run 1", "run 2"]
    assert table["speed_hz"].tolist() == [41.6667, 20.0]
    assert all(table[c].dtype == np.float64 for c in table.columns[1:])
    np.testing.assert_array_equal(table["heater_tube_count"], [40.0, math.nan])
    np.testing.assert_array_equal(table["mean_pressure"], [math.nan, 2e5])
    np.testing.assert_array_equal(table["power_w"], [12.5, math.nan])
    np.testing.assert_array_equal(table["heater_power_w"], [math.nan, 80.25])


def test_validate_gives_the_models_own_numbers_grouped_by_deck_values(tmp_path):
    deck = Deck.read(AIR)
    # The empty cell and the base deck's own pressure are one group; the
    # same speed measured twice there is simulated once.
    measured = read_measured(
        write(
            tmp_path,
            b"point,speed_hz,mean_pressure,power_w,heater_power_w\n"
            b"a,41.6667,,20.0,\n"
            b"b,41.6667,101325.0,21.0,70.0\n"
            b"c,90,2e5,80.0,290.0\n",
        )
    )
    from stirling_sim.model.validation import run_validation

    validation = run_validation(deck, measured, curve_speeds=0)
    assert [g.settings for g in validation.points.groups] == [(("mean_pressure", 101325.0),), (("mean_pressure", 2e5),)]
    assert [g.speeds for g in validation.points.groups] == [(41.6667,), (90.0,)]
    table = validate(deck, measured, threads=1)
    pd.testing.assert_frame_equal(table, validation.table)
    assert list(table.columns) == [
        "point", "speed_hz", "mean_pressure",
        "measured_power_w", "predicted_power_w", "error_power_w_pct",
        "measured_heater_power_w", "predicted_heater_power_w", "error_heater_power_w_pct",
    ]  # fmt: skip
    assert table["mean_pressure"].tolist() == [101325.0, 101325.0, 2e5]

    # The point at 90 Hz, 2 bar: the numbers of simulating it directly, bit for bit.
    alone = simulate(deck.replace(mean_pressure=2e5), speeds=[90.0], threads=1)
    row = table.iloc[2]
    assert row["predicted_power_w"] == alone.speed_table["power_w"].iloc[0]
    assert row["predicted_heater_power_w"] == alone.summaries["heater_power_w"].iloc[0]
    assert row["error_power_w_pct"] == (row["predicted_power_w"] - 80.0) / 80.0 * 100.0
    # Not measured: no prediction and no error.
    assert math.isnan(table["predicted_heater_power_w"].iloc[0]) and math.isnan(table["error_heater_power_w_pct"].iloc[0])
    assert table["predicted_power_w"].iloc[0] == table["predicted_power_w"].iloc[1]


def test_points_are_compared_speed_by_speed_into_the_bytes_of_a_table_made_point_by_point(three_speed_deck, tmp_path):
    # Speeds measured again and again in two sets of deck values, rows of
    # both sets mixed, labels that need quoting, cells left empty.
    from stirling_sim.model.validation import VALIDATION_CSV, run_validation, write_validation
    from stirling_sim.text import number_text

    rows = [
        ("a,1", 100.0, None, 5.0, None),
        ('q"2', 200.0, 2e5, 7.0, 9.0),
        ("", 100.0, 2e5, 4.0, None),
        ("d", 200.0, None, None, 8.0),
        ("e", 100.0, None, 6.0, 7.5),
        ("f", 200.0, 2e5, 1e-3, None),
        ("g", 100.0, 101325.0, 5.5, 6.5),
    ] * 3
    cell = lambda v: "" if v is None else repr(v)  # noqa: E731
    text = "point,speed_hz,mean_pressure,power_w,heater_power_w\n" + "".join(
        f'"{p.replace(chr(34), chr(34) * 2)}",{s!r},{cell(m)},{cell(w)},{cell(h)}\n' for p, s, m, w, h in rows
    )
    deck = Deck.read(three_speed_deck)
    validation = run_validation(deck, read_measured(write(tmp_path, text.encode())), curve_speeds=0)
    assert len(validation.points.groups) == 2
    write_validation(validation, tmp_path)

    alone: dict[tuple[float, float], object] = {}
    table = []
    for point, speed, pressure, power, heater in rows:
        pressure = deck.mean_pressure if pressure is None else pressure
        run = alone.setdefault((pressure, speed), simulate(deck.replace(mean_pressure=pressure), speeds=[speed], threads=1))
        line = [point, speed, pressure]
        for measured, predicted in ((power, run.speed_table["power_w"].iloc[0]), (heater, run.summaries["heater_power_w"].iloc[0])):
            if measured is None:
                line += [math.nan, math.nan, math.nan]
            else:
                line += [measured, predicted, (predicted - measured) / measured * 100.0]
        table.append(line)
    columns = ["point", "speed_hz", "mean_pressure"] + [
        f"{kind}_{q}" if kind != "error" else f"error_{q}_pct"
        for q in ("power_w", "heater_power_w")
        for kind in ("measured", "predicted", "error")
    ]
    expected = pd.DataFrame(table, columns=columns).to_csv(index=False, na_rep="NaN", float_format=number_text)
    assert (tmp_path / VALIDATION_CSV).read_bytes() == expected.encode()


@pytest.mark.parametrize(
    "table",
    [
        pd.DataFrame({"a": [1.0, math.nan, math.inf, -math.inf, -0.0, 5e-324, 0.1 + 0.2, 1e16, 2.5], "n": range(9)}),
        pd.DataFrame({"point": ["x", "a,b", 'q"t', None, math.nan, "", "two\nlines", "ok"], "v": np.linspace(0, 1, 8)}),
        pd.DataFrame({"note": ["", "no fixed point", ""], "converged": [True, False, True], "count": np.arange(3, dtype=np.uint8)}),
        pd.DataFrame({"speed_hz": pd.Series([], dtype=float)}),
        pd.DataFrame({"when": pd.to_datetime(["2020-01-01"]), "x": [1.0]}),  # a column pandas itself writes
    ],
    ids=["reals", "labels", "notes and truths", "no rows", "dates"],
)
def test_tables_are_written_a_block_at_a_time_as_pandas_writes_them_whole(tmp_path, monkeypatch, table):
    from stirling_sim.files import table_csv
    from stirling_sim.model.run import write_table
    from stirling_sim.text import number_text

    monkeypatch.setattr(table_csv, "BLOCK_ROWS", 3)
    write_table(table, tmp_path / "t.csv")
    expected = table.to_csv(index=False, na_rep="NaN", float_format=number_text)
    assert (tmp_path / "t.csv").read_bytes() == expected.encode()


def stirling(*args, cwd=None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(STIRLING), *args], cwd=cwd, capture_output=True, text=True, env=COMMAND_ENVIRONMENT, check=False
    )


POINTS = b"point,speed_hz,mean_pressure,power_w,heater_power_w\nlow,30,,18.0,52.0\nhigh,90,2e5,75.0,\n"


def test_validate_command_writes_beside_the_measurements_and_prints_the_errors(tmp_path):
    shutil.copyfile(AIR, tmp_path / "air.deck")
    measured = write(tmp_path, POINTS, "rig points.csv")
    done = stirling("validate", "air.deck", "rig points.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "rig points"
    written = pd.read_csv(folder / "validation.csv", float_precision="round_trip", keep_default_na=False, na_values=["NaN"])
    expected = validate(Deck.read(AIR), read_measured(measured))
    pd.testing.assert_frame_equal(written, expected, check_exact=True)
    assert (folder / "validation.png").stat().st_size > 20_000
    power = expected["error_power_w_pct"].abs()
    assert f"power_w: 2 points, mean |error| {power.mean():.3g} %, largest {power.max():.3g} % (high, 90 Hz)" in done.stdout
    assert "heater_power_w: 1 point," in done.stdout
    assert "low at 30 Hz (1,800 rpm): power_w measured 18, predicted" in done.stdout
    assert measured.read_bytes() == POINTS


def test_validate_command_failures_are_one_line(tmp_path):
    shutil.copyfile(AIR, tmp_path / "air.deck")
    write(tmp_path, b"speed_hz,power_w\n5,x\n", "bad.csv")
    write(tmp_path, POINTS, "validation.csv")
    assert_one_line_failure(
        stirling("validate", "air.deck", "bad.csv", cwd=tmp_path), 1, "bad.csv: line 2: column power_w: 'x'"
    )
    assert_one_line_failure(stirling("validate", "none.deck", "bad.csv", cwd=tmp_path), 1, "none.deck")
    assert_one_line_failure(stirling("validate", "air.deck", "none.csv", cwd=tmp_path), 1, "none.csv: cannot be read")
    assert_one_line_failure(
        stirling("validate", "air.deck", "validation.csv", "--out", ".", cwd=tmp_path), 2, "would replace the measurements"
    )
    (tmp_path / "linked").mkdir()
    os.link(tmp_path / "validation.csv", tmp_path / "linked" / "validation.csv")  # the same file under another name
    assert_one_line_failure(
        stirling("validate", "air.deck", "validation.csv", "--out", "linked", cwd=tmp_path), 2, "would replace the measurements"
    )
    assert (tmp_path / "validation.csv").read_bytes() == POINTS
    assert_one_line_failure(stirling("validate", "air.deck", cwd=tmp_path), 2, "MEASURED.csv")
    assert_one_line_failure(stirling("validate", "air.deck", "bad.csv", "--threads", "0", cwd=tmp_path), 2, "--threads")
