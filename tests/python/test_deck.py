"""Decks: read with the program's field rules, written so they read back bit for bit."""

from __future__ import annotations

import math
import os
import re
import struct

import numpy as np
import pytest
from conftest import EXAMPLES, FIXTURE_DECKS, write_deck_lines

from stirling_sim import Deck, DeckError


def bits(value: float) -> bytes:
    return struct.pack("<d", value)


def test_read_gives_the_values_in_the_decks_units_and_names_them_in_file_order():
    deck = Deck.read(EXAMPLES / "helium-engine.deck")
    assert Deck.names[0] == "exp_swept_volume" and Deck.names[-1] == "mass_factor"
    assert Deck.names[12:14] == ("heater_tube_count", "cooler_tube_count")
    assert deck.exp_swept_volume == 120.82 and deck["mean_pressure"] == 4130000.0
    assert deck.heater_tube_count == 40 and isinstance(deck.cooler_tube_count, int)
    assert deck.labels[0] == "Expansion space swept volume (cm^3)"
    assert deck.name == "helium-engine"
    assert list(deck.as_dict()) == list(Deck.names) and dict(deck) == deck.as_dict()


def test_read_takes_every_spelling_the_program_takes(tmp_path):
    # Implied decimals without a point, a sign opening the exponent, D
    # exponents, blanks inside the field, text after column 21, CR LF ends.
    deck_path = write_deck_lines(
        tmp_path / "spellings.deck",
        {
            "exp_swept_volume": "                  300",
            "comp_swept_volume": "               3.0+1",
            "heater_temp": "              7.0D2  after column 21 is a comment",
            "mean_pressure": "          1 013 25.0",
            "heater_tube_count": "                 3",
        },
    )
    deck_path.write_bytes(deck_path.read_bytes().replace(b"\n", b"\r\n"))
    deck = Deck.read(deck_path)
    assert deck.exp_swept_volume == 3.0e-7
    assert deck.comp_swept_volume == 30.0
    assert deck.heater_temp == 700.0
    assert deck.mean_pressure == 101325.0
    assert deck.heater_tube_count == 3


@pytest.mark.parametrize(
    "change, record, reason",
    [
        ({"phase_angle": "               ninety"}, 10, "'ninety' is not a number"),
        ({"heater_temp": "7OO.0"}, 30, "'7OO.0' is not a number"),
        ({"cooler_tube_count": "              12.0"}, 28, "'12.0' is not a whole number, as a count is"),
        ({"heater_tube_count": "        2147483648"}, 26, "'2147483648' is beyond what a count holds (±2147483647)"),
        ({"regen_void_volume": "\t10.0"}, 12, "'\\t10.0' is not a number"),
    ],
)
def test_a_deck_the_program_refuses_names_the_value_and_shows_its_text(tmp_path, change, record, reason):
    path = write_deck_lines(tmp_path / "bad.deck", change)
    with pytest.raises(DeckError) as caught:
        Deck.read(path)
    (name,) = change
    assert (caught.value.record, caught.value.name, caught.value.reason) == (record, name, reason)
    assert str(caught.value) == f"{path}: record {record} ({name}): {reason}"


@pytest.mark.parametrize(
    "lines, said",
    [
        (47, "record 48: the file ends after 47 records; a deck has 48 records, a label line and a value line"),
        (20, "record 21: the file ends after 20 records; a deck has 48 records"),
        (0, "record 1: the file is empty; a deck has 48 records"),
    ],
)
def test_a_short_deck_says_a_deck_has_48_records(tmp_path, lines, said):
    short = tmp_path / "short.deck"
    short.write_bytes(b"".join((FIXTURE_DECKS / "three-speed-air.deck").read_bytes().splitlines(True)[:lines]))
    with pytest.raises(DeckError, match=re.escape(said)) as caught:
        Deck.read(short)
    assert caught.value.name is None


def test_a_missing_deck_raises(tmp_path):
    with pytest.raises(DeckError, match="No such file or directory") as caught:
        Deck.read(tmp_path / "missing.deck")
    assert caught.value.record == 0


@pytest.mark.parametrize("path", [".", "..", "FOLDER", "FOLDER/", b"FOLDER"])
def test_a_folder_is_named_as_a_folder(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "sub"
    folder.mkdir()
    if isinstance(path, bytes):
        path = path.replace(b"FOLDER", os.fsencode(folder))
    else:
        path = path.replace("FOLDER", str(folder))
    with pytest.raises(DeckError, match="is a folder, not a deck file") as caught:
        Deck.read(path)
    assert caught.value.record == 0 and caught.value.path == os.fsdecode(path)


@pytest.mark.parametrize("as_bytes", [True, False], ids=["bytes", "str with surrogate escapes"])
def test_file_names_that_are_not_utf8_read_write_and_fail_cleanly(tmp_path, as_bytes):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.deck"
    path = raw if as_bytes else os.fsdecode(raw)
    example = Deck.read(EXAMPLES / "air-engine.deck")
    example.write(path)
    deck = Deck.read(path)
    assert deck == example and deck.name == "caf\ufffd"
    for missing in (raw[:-5] + b"\xff.deck", os.fsencode(tmp_path) + b"/\xff/x.deck"):
        with pytest.raises(DeckError, match="No such file or directory") as caught:
            Deck.read(missing if as_bytes else os.fsdecode(missing))
        assert caught.value.path == os.fsdecode(missing)
        str(caught.value).encode("utf-8", "surrogateescape")
    with pytest.raises(DeckError, match="embedded null byte"):
        Deck.read(raw + b"\0.deck" if as_bytes else os.fsdecode(raw) + "\0.deck")


AWKWARD_VALUES = [
    ("gas_viscosity", 1.8e-5),
    ("gas_viscosity", 1.0000000000000003e-5),
    ("mean_pressure", 4.13e6),
    ("regen_hot_drop", -0.0),
    ("exp_swept_volume", 0.1 + 0.2),  # needs 17 significant digits
    ("phase_angle", 90.00000000000001),
    ("comp_clearance_volume", 123456789012.5),  # wider than the echo's F21.9
    ("heater_tube_area", 5e-324),  # the smallest subnormal
    ("cooler_temp", 1e308),
]


@pytest.mark.parametrize("name, value", AWKWARD_VALUES)
def test_write_reads_back_to_the_same_bits(tmp_path, name, value):
    deck = Deck.read(EXAMPLES / "air-engine.deck").replace(**{name: value})
    path = tmp_path / "written.deck"
    deck.write(path)
    back = Deck.read(path)
    assert [bits(back[n]) if n not in ("heater_tube_count", "cooler_tube_count") else back[n] for n in Deck.names] == [
        bits(deck[n]) if n not in ("heater_tube_count", "cooler_tube_count") else deck[n] for n in Deck.names
    ]
    assert back.labels == deck.labels
    lines = path.read_text(encoding="latin-1").splitlines()
    assert len(lines) == 48
    assert all("." in line for line in lines[1::2][:12] + lines[1::2][14:])


def test_write_refuses_values_it_cannot_spell_exactly(tmp_path):
    deck = Deck.read(EXAMPLES / "air-engine.deck")
    for value in (math.inf, math.nan, -1.2345678901234567e-300):
        with pytest.raises(DeckError, match="gas_viscosity"):
            deck.replace(gas_viscosity=value).write(tmp_path / "never.deck")
    assert not (tmp_path / "never.deck").exists()


def test_labels_keep_their_bytes_through_a_write(tmp_path):
    labels = list(Deck.read(EXAMPLES / "air-engine.deck").labels)
    labels[0] = "Température, ünits in UTF-8"
    labels[1] = "x" * 99 + "\r"  # a CR the reader would otherwise drop as a line end
    labels[2] = ""
    labels[3] = "é" * 49 + "\r"  # 99 bytes and the CR
    deck = Deck.read(EXAMPLES / "air-engine.deck").replace(labels=tuple(labels))
    deck.write(tmp_path / "labels.deck")
    assert Deck.read(tmp_path / "labels.deck").labels == deck.labels


# Label lines as bytes: what the program keeps of each is its first 100 bytes.
LABEL_BYTES = {
    "utf-8": "Température du réchauffeur, 977 K ☀ (tubes Ø 3,02 mm)".encode(),
    "latin-1": "Température du réchauffeur (°C)".encode("latin-1"),
    "arbitrary bytes": bytes(range(1, 10)) + bytes(range(11, 13)) + bytes(range(14, 32)) + bytes(range(0x80, 0xFF)),
    "utf-8 cut at byte 100": b"x" + "é".encode() * 60,
}


def deck_with_label_lines(path, labels: dict[int, bytes]):
    lines = (FIXTURE_DECKS / "three-speed-air.deck").read_bytes().splitlines()
    for pair, label in labels.items():
        lines[2 * pair] = label
    path.write_bytes(b"\n".join(lines) + b"\n")
    return path


@pytest.mark.parametrize("kind", list(LABEL_BYTES))
def test_labels_keep_the_programs_bytes_through_read_and_write(tmp_path, kind):
    raw = LABEL_BYTES[kind]
    deck = Deck.read(deck_with_label_lines(tmp_path / "in.deck", {5: raw}))
    kept = raw[:100].ljust(100)
    assert deck.label_bytes()[5] == kept
    deck.write(tmp_path / "out.deck")
    assert (tmp_path / "out.deck").read_bytes().splitlines()[10].ljust(100) == kept
    assert Deck.read(tmp_path / "out.deck") == deck
    if kind == "utf-8":
        assert deck.labels[5] == raw.decode()


@pytest.mark.parametrize(
    "label, message",
    [
        ("é" * 51, "label 1 is 102 bytes in UTF-8; a deck keeps 100"),
        ("x" * 101, "label 1 is 101 bytes"),
        ("\ud800 lone surrogate", "label 1 holds characters a deck file cannot carry"),
        ("two\nlines", "label 1 must be a single line"),
        (b"bytes", "label 1 must be a string"),
    ],
)
def test_labels_a_deck_cannot_keep_are_refused(label, message):
    deck = Deck.read(EXAMPLES / "air-engine.deck")
    with pytest.raises(ValueError, match=message):
        deck.replace(labels=(label, *deck.labels[1:]))


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"heater_temperature": 900.0}, "unknown deck value 'heater_temperature'"),
        ({"heater_tube_count": 12.5}, "heater_tube_count is a count"),
        ({"cooler_tube_count": 2**31}, "within"),
        ({"cooler_tube_count": -(2**31)}, "within"),
        ({"heater_tube_count": "12"}, "heater_tube_count is a count"),
        ({"heater_temp": "900"}, "heater_temp takes a number"),
        ({"heater_temp": 10**400}, "heater_temp takes a number within the range of a double, not a whole number of 401 digits$"),
        ({"cooler_tube_count": -(10**50)}, "within ±2147483647, not a whole number of 51 digits$"),
        ({"labels": ("too few",)}, "24 labels"),
        ({"name": 5}, "name must be a str, not 5"),
        ({"name": None}, "name must be a str"),
    ],
)
def test_replace_refuses_unknown_names_and_bad_counts(changes, message):
    deck = Deck.read(EXAMPLES / "air-engine.deck")
    with pytest.raises(ValueError, match=message):
        deck.replace(**changes)


def test_replace_returns_a_changed_copy():
    deck = Deck.read(EXAMPLES / "air-engine.deck")
    changed = deck.replace(heater_tube_count=12.0, phase_angle=100)
    assert changed.heater_tube_count == 12 and isinstance(changed.heater_tube_count, int)
    numpy_counts = deck.replace(heater_tube_count=np.int64(12), cooler_tube_count=np.int32(-3), gas_cp=np.float32(0.5))
    assert (numpy_counts.heater_tube_count, numpy_counts.cooler_tube_count) == (12, -3)
    assert type(numpy_counts.cooler_tube_count) is int and numpy_counts.gas_cp == 0.5
    assert changed.phase_angle == 100.0 and deck.phase_angle == 90.0
    assert changed.name == deck.name and changed != deck


@pytest.mark.parametrize(
    "changes, options, expected",
    [
        ({}, {}, []),
        ({"heater_temp": 900.5, "heater_tube_count": 41}, {}, ["heater_tube_count", "heater_temp"]),  # file order
        ({"gas_viscosity": math.nan}, {}, ["gas_viscosity"]),
        # Against a report's echo, reals that print the same to its decimals are the same.
        ({"gas_viscosity": 1.85e-05 + 1e-13}, {"decimals": 9}, []),
        ({"gas_viscosity": 1.85e-05 + 1e-13}, {}, ["gas_viscosity"]),
        # Values a report printed as asterisks: two unknowns are alike, an unknown and a number differ.
        ({"mean_pressure": 1.0}, {"unknown": ({"mean_pressure"}, {"mean_pressure"})}, []),
        ({}, {"unknown": (set(), {"mean_pressure"})}, ["mean_pressure"]),
    ],
)
def test_differing_values_names_what_sets_two_decks_apart(changes, options, expected):
    from stirling_sim.files.deck import differing_values

    base = Deck.read(EXAMPLES / "helium-engine.deck").replace(gas_viscosity=1.85e-05)
    assert differing_values(base, base.replace(**changes), **options) == expected
    nan_deck = base.replace(gas_viscosity=math.nan)
    assert differing_values(nan_deck, nan_deck.replace()) == []  # NaN is the same as NaN
