"""Reading reports: the printed values of any report, and a clear error for anything else."""

from __future__ import annotations

import os
import random

import numpy as np
import pytest
from conftest import EXAMPLES

from stirling_sim import Deck, Overflow, ResultsError, read_results, simulate
from stirling_sim import CYCLE_COLUMNS, SPEED_TABLE_COLUMNS, SUMMARY_COLUMNS, EngineReport, _core
from stirling_sim.files import results_reader
from stirling_sim.files.results_reader import CRANK_FIELDS, TABLE_FIELDS, looks_like_report
from stirling_sim.model import run as run_module
from stirling_sim.model.simulation import TIME_STEP_S

SUMMARY_DECIMALS = 10


def printing_tolerance(decimals: int) -> float:
    # Half a unit of the last printed decimal, and the decimal-to-double rounding.
    return 0.5 * 10.0**-decimals * (1 + 1e-9)


def assert_equal_up_to_printing(read: np.ndarray, exact: np.ndarray, decimals: int) -> None:
    both_nan = np.isnan(read) & np.isnan(exact)
    error = np.where(both_nan, 0.0, np.abs(read - exact))
    assert error.max() <= printing_tolerance(decimals) + 1e-15 * np.abs(exact).max()


@pytest.fixture(scope="module")
def helium(program_report):
    deck = EXAMPLES / "helium-engine.deck"
    return program_report(deck), simulate(Deck.read(deck))


def test_the_readers_tables_are_the_cores():
    def values(block):
        return [e[1] for e in block if isinstance(e, tuple)]

    assert [(n, w, d) for n, (w, d) in zip(CYCLE_COLUMNS, CRANK_FIELDS)] == [
        (n, w, d) for n, _, w, d in _core.crank_angle_columns
    ]
    assert [(n, w, d) for n, (w, d) in zip(SPEED_TABLE_COLUMNS, TABLE_FIELDS)] == [
        (n, w, d) for n, _, w, d in _core.speed_table_columns
    ]
    assert results_reader.CRANK_HEADER.strip() == _core.crank_angle_header
    assert results_reader.SPEED_TABLE_HEADER.strip() == _core.speed_table_header
    assert results_reader.SUMMARY_BLOCK == _core.summary_block
    assert values(_core.summary_block) == list(SUMMARY_COLUMNS)
    assert results_reader.ENGINE_BLOCK == _core.engine_block
    assert values(_core.engine_block) == list(EngineReport.names())
    assert (results_reader.VALUE_WIDTH, results_reader.VALUE_DECIMALS) == _core.labelled_value_field
    assert (results_reader.CRANK_ROW_LENGTH, results_reader.TABLE_ROW_LENGTH) == (407, 107)
    assert TIME_STEP_S == _core.time_step_s == 1e-6


@pytest.mark.parametrize(
    "attribute, change, words",
    [
        ("engine_block", lambda b: b[:3] + ((b[3][0], "smallest_volume_m3", b[3][2]),) + b[4:], "engine report holds"),
        ("crank_angle_columns", lambda c: c[:-1], "crank-angle row has no net_work_j"),
        (
            "summary_block",
            lambda b: tuple(e for e in b if not (isinstance(e, tuple) and e[1] == "power_w")),
            "summary has no power_w",
        ),
    ],
)  # fmt: skip
def test_a_core_whose_report_differs_from_the_packages_is_refused_at_import(monkeypatch, attribute, change, words):
    monkeypatch.setattr(_core, attribute, change(getattr(_core, attribute)))
    with pytest.raises(ImportError, match=words):
        run_module.check_core_columns()


def test_a_real_report_reads_as_its_simulation_up_to_printing(helium):
    program, simulated = helium
    run = read_results(program.folder / "results")
    assert run.overflowed == [] and run.source == program.folder / "results"
    assert run.deck.labels == simulated.deck.labels
    for name in Deck.names:
        assert abs(run.deck[name] - simulated.deck[name]) <= printing_tolerance(9)
    assert len(run.cycles) == len(simulated.cycles) == 241 * 361
    for k, (_, decimals) in enumerate(CRANK_FIELDS):
        column = run.cycles.columns[k + 1]
        assert_equal_up_to_printing(run.cycles[column].to_numpy(), simulated.cycles[column].to_numpy(), decimals)
    for k, (_, decimals) in enumerate(TABLE_FIELDS):
        column = run.speed_table.columns[k]
        assert_equal_up_to_printing(run.speed_table[column].to_numpy(), simulated.speed_table[column].to_numpy(), decimals)
    assert_equal_up_to_printing(run.summaries.to_numpy(), simulated.summaries.to_numpy(), SUMMARY_DECIMALS)
    assert_equal_up_to_printing(
        np.array(list(run.engine.as_dict().values())), np.array(list(simulated.engine.as_dict().values())), 10
    )
    assert run.peak["speed_hz"] == simulated.peak["speed_hz"] == 133.0


def records_of(path) -> list[bytes]:
    return path.read_bytes().split(b"\r\n")[:-1]


def write_records(path, records: list[bytes]) -> None:
    path.write_bytes(b"".join(r + b"\r\n" for r in records))


@pytest.fixture
def three_speed_report(program_report, three_speed_deck, tmp_path):
    """A fresh copy of the program's three-speed report, and its records."""
    path = tmp_path / "results"
    path.write_bytes(program_report(three_speed_deck).results)
    return path, records_of(path)


def replace_field(record: bytes, start: int, width: int, text: bytes) -> bytes:
    return record[:start] + text.rjust(width) + record[start + width :]


def test_asterisks_read_as_nan_and_are_listed_infinities_as_floats(three_speed_report):
    path, records = three_speed_report
    table_row_2 = len(records) - 2  # index of the 2 Hz speed table row
    records[table_row_2] = replace_field(records[table_row_2], 22, 11, b"*" * 11)  # the power column
    first_row = 52  # index of the 1 Hz start row
    records[first_row] = replace_field(records[first_row], 37, 17, b"+Inf")
    records[first_row + 1] = replace_field(records[first_row + 1], 37, 17, b"-Inf")
    records[1] = b"*" * 21  # the echo of exp_swept_volume
    write_records(path, records)

    run = read_results(path)
    assert np.isnan(run.speed_table["power_w"].iloc[1])
    assert run.cycle(1)["exp_temp_k"].iloc[:2].tolist() == [np.inf, -np.inf]
    assert np.isnan(run.deck.exp_swept_volume)
    assert run.overflowed == [
        Overflow(2, "exp_swept_volume", part="deck"),
        Overflow(table_row_2 + 1, "power_w", 2.0, "speed table"),
    ]


def test_a_nan_report_reads_its_nan_fields(program_report, nan_deck):
    run = read_results(program_report(nan_deck).folder / "results")
    assert np.isnan(run.speed_table["power_w"].iloc[0])
    assert run.cycle(1)["exp_temp_k"].isna().all() and run.overflowed == []


def damage(records: list[bytes], index: int, column: int, byte: bytes) -> list[bytes]:
    damaged = list(records)
    damaged[index] = records[index][:column] + byte + records[index][column + 1 :]
    return damaged


@pytest.mark.parametrize(
    "make, record, expected",
    [
        (lambda r: b"", 1, "the first deck label"),
        (lambda r: b"An ordinary text file\r\nwith two lines\r\n", 1, "deck label 1 (100 characters)"),
        (lambda r: (EXAMPLES / "air-engine.deck").read_bytes(), 1, "a record ending in CR LF"),
        (lambda r: b"".join(x + b"\r\n" for x in r)[:-700], 1228, "a record ending in CR LF"),  # cut mid-record
        (lambda r: b"".join(x + b"\r\n" for x in r[:500]), 501, "summary of speed block 2"),  # cut at a record end
        (lambda r: b"".join(x + b"\r\n" for x in r[:48]), 49, "a blank record opening a speed block"),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 300, 100, b"x")), 301, "exp_mass_kg of a crank-angle row"),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 300, 100, b"e")), 301, "exp_mass_kg of a crank-angle row"),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 415, 38, b"+")), 416, "a labelled value"),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 1, 20, b"_")), 2, "a deck value"),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 51, 5, b"X")), 52, "the crank-angle header"),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 1237, 12, b"7")), 1238, "speed table row 2 for 2 Hz"),
        (lambda r: b"".join(x + b"\r\n" for x in r + [b"one more"]), 1240, "the end of the report"),
        (lambda r: b"".join(x + b"\r\n" for x in r).replace(b"\r\n", b"\n", 600), 1, "a record ending in CR LF"),
    ],
    ids=[
        "empty",
        "foreign text",
        "a deck",
        "cut mid-record",
        "cut at a record end",
        "echo only",
        "letter in a row",
        "exponent in a row",
        "plus sign in a summary",
        "underscore in the echo",
        "damaged header",
        "wrong speed in the table",
        "extra record",
        "LF line ends",
    ],
)
def test_anything_but_a_whole_report_raises_with_the_record(three_speed_report, make, record, expected):
    path, records = three_speed_report
    path.write_bytes(make(records))
    with pytest.raises(ResultsError) as caught:
        read_results(path)
    assert caught.value.record == record
    assert expected in caught.value.expected
    assert f"record {record}: expected" in str(caught.value)


def test_files_that_cannot_be_read_raise_without_hanging(tmp_path):
    with pytest.raises(ResultsError, match="/missing: cannot be read: No such file or directory$"):
        read_results(tmp_path / "missing")
    with pytest.raises(ResultsError, match="found a folder$"):
        read_results(tmp_path)
    os.mkfifo(tmp_path / "fifo")  # opening it for reading would wait for a writer
    with pytest.raises(ResultsError, match="not a regular file"):
        read_results(tmp_path / "fifo")


@pytest.mark.parametrize(
    "make, is_report",
    [
        (lambda r: b"".join(x + b"\r\n" for x in r), True),
        (lambda r: b"".join(x + b"\n" for x in r), True),  # CR removed: still a report, a damaged one
        (lambda r: b"".join(x + b"\r\n" for x in r[:50]), True),  # a killed run
        (lambda r: b"".join(x + b"\r\n" for x in r)[:-700], True),
        (lambda r: b"".join(x + b"\r\n" for x in r[:48]), False),  # the echo alone reads as a deck
        (lambda r: (EXAMPLES / "air-engine.deck").read_bytes() + b"a note after the deck\n", False),
        (lambda r: b"".join(x + b"\r\n" for x in damage(r, 2, 99, b"")), False),  # a label of 99 characters
    ],
    ids=["whole", "LF line ends", "cut after 50 records", "cut mid-record", "echo only", "a deck", "short label"],
)
def test_a_report_is_told_from_a_deck_by_its_echo_and_length(three_speed_report, make, is_report):
    path, records = three_speed_report
    path.write_bytes(make(records))
    assert looks_like_report(path) is is_report


def test_what_is_no_file_is_no_report(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    assert not any(looks_like_report(p) for p in (tmp_path, tmp_path / "missing", tmp_path / "fifo"))


def test_random_damage_raises_results_error_or_reads(three_speed_report):
    path, records = three_speed_report
    data = b"".join(r + b"\r\n" for r in records)
    rng = random.Random(7)
    for _ in range(150):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        path.write_bytes(bytes(damaged))
        try:
            read_results(path)
        except ResultsError:
            pass


def test_csv_files_hold_the_tables_at_round_trip_precision(three_speed_run, tmp_path):
    import pandas as pd

    written = three_speed_run.to_csv(tmp_path)
    assert sorted(p.name for p in written) == ["cycles.csv", "engine.csv", "speed_table.csv", "summaries.csv"]
    for name, table in (
        ("speed_table", three_speed_run.speed_table),
        ("summaries", three_speed_run.summaries),
        ("cycles", three_speed_run.cycles),
        ("engine", pd.DataFrame([three_speed_run.engine.as_dict()])),
    ):
        back = pd.read_csv(tmp_path / f"{name}.csv", float_precision="round_trip")
        assert list(back.columns) == list(table.columns)
        np.testing.assert_array_equal(back.to_numpy(dtype=float), table.to_numpy(dtype=float))


def test_a_read_run_is_not_written_back(three_speed_report, tmp_path):
    path, _ = three_speed_report
    with pytest.raises(ValueError, match="printed values"):
        read_results(path).write_results(tmp_path / "again")


# -- file names and write failures ----------------------------------------------


@pytest.mark.parametrize("as_bytes", [True, False], ids=["bytes", "str with surrogate escapes"])
def test_reports_and_csv_work_under_names_that_are_not_utf8(program_report, three_speed_deck, tmp_path, as_bytes):
    folder = os.fsencode(tmp_path) + b"/\xe9t\xe9"
    os.mkdir(folder)
    report = folder + b"/r\xe9sultats"

    def name(raw: bytes):
        return raw if as_bytes else os.fsdecode(raw)

    run = simulate(Deck.read(three_speed_deck))
    run.write_results(name(report))
    with open(report, "rb") as file:
        assert file.read() == program_report(three_speed_deck).results
    back = read_results(name(report))
    assert back.speed_table["speed_hz"].tolist() == [1.0, 2.0, 3.0]
    assert back.deck.name == "r\ufffdsultats"
    written = run.to_csv(name(folder + b"/csv\xff"))
    names = (b"speed_table.csv", b"summaries.csv", b"cycles.csv", b"engine.csv")
    assert [os.fsencode(p) for p in written] == [folder + b"/csv\xff/" + n for n in names]
    with pytest.raises(ResultsError, match="No such file") as caught:
        read_results(name(folder + b"/\xff"))
    assert caught.value.path == os.fsdecode(folder + b"/\xff")


def read_only_file(path):
    path.write_bytes(b"keep me")
    path.chmod(0o444)
    return path


@pytest.mark.parametrize(
    "target, error, reason",
    [
        (lambda tmp: tmp / "gone" / "results", FileNotFoundError, "No such file or directory"),
        (lambda tmp: os.fsencode(tmp) + b"/gon\xe9/results", FileNotFoundError, "No such file or directory"),
        (lambda tmp: tmp, IsADirectoryError, "is a folder"),
        (lambda tmp: read_only_file(tmp / "results"), PermissionError, "the file is read-only"),
        (lambda tmp: read_only_file(tmp / "results").parent / "results" / "x", NotADirectoryError, "Not a directory"),
    ],
    ids=["missing folder", "missing folder not in UTF-8", "a folder", "read-only file", "a file as folder"],
)
def test_every_failure_to_write_a_report_is_an_oserror_naming_the_file(three_speed_run, tmp_path, target, error, reason):
    path = target(tmp_path)
    with pytest.raises(error) as caught:
        three_speed_run.write_results(path)
    assert caught.value.filename == os.fsdecode(path)
    assert caught.value.errno is not None and reason in caught.value.strerror
    str(caught.value)  # a name that is not UTF-8 still makes a message
    if error is PermissionError:
        assert (tmp_path / "results").read_bytes() == b"keep me"


def test_labels_keep_their_bytes_through_simulate_and_the_report(program_report, tmp_path):
    # UTF-8, latin-1, arbitrary bytes and a character cut at byte 100, in the
    # labels of one deck: the report of simulate() is the program's, byte for
    # byte, and reads back to the same label bytes.
    lines = (EXAMPLES.parent / "tests" / "fixtures" / "decks" / "three-speed-air.deck").read_bytes().splitlines()
    lines[0] = "Volume de détente balayé (cm³) ☀".encode()
    lines[2] = "Température (°C)".encode("latin-1")
    lines[4] = bytes(range(1, 10)) + bytes(range(11, 13)) + bytes(range(14, 32)) + bytes(range(0x80, 0xFF))
    lines[6] = b"x" + "é".encode() * 60
    deck_path = tmp_path / "labels.deck"
    deck_path.write_bytes(b"\n".join(lines) + b"\n")
    program = program_report(deck_path)

    deck = Deck.read(deck_path)
    assert deck.labels[0] == "Volume de détente balayé (cm³) ☀"
    simulate(deck).write_results(tmp_path / "results")
    assert (tmp_path / "results").read_bytes() == program.results
    assert read_results(program.folder / "results").deck.label_bytes() == deck.label_bytes()
    assert [label.rstrip(b" ") for label in deck.label_bytes()[:4]] == [line[:100] for line in lines[0:8:2]]
