"""Decks: read with the program's field rules, written so they read back bit for bit."""

from __future__ import annotations

import math
import struct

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
        ({"phase_angle": "               ninety"}, 10, "Bad value during floating point read"),
        ({"cooler_tube_count": "              12.0"}, 28, "Bad value during integer read"),
        ({"heater_tube_count": "        2147483648"}, 26, "Value overflowed during integer read"),
        ({"regen_void_volume": "\t10.0"}, 12, "Bad value during floating point read"),
    ],
)
def test_a_deck_the_program_refuses_raises_with_its_reason_and_record(tmp_path, change, record, reason):
    path = write_deck_lines(tmp_path / "bad.deck", change)
    with pytest.raises(DeckError) as caught:
        Deck.read(path)
    assert (caught.value.record, caught.value.reason) == (record, reason)
    assert str(path) in str(caught.value) and f"record {record}" in str(caught.value)


def test_a_short_or_missing_deck_raises(tmp_path):
    short = tmp_path / "short.deck"
    short.write_bytes(b"".join((FIXTURE_DECKS / "three-speed-air.deck").read_bytes().splitlines(True)[:47]))
    with pytest.raises(DeckError, match="record 48: End of file"):
        Deck.read(short)
    with pytest.raises(DeckError, match="No such file or directory") as caught:
        Deck.read(tmp_path / "missing.deck")
    assert caught.value.record == 0
    with pytest.raises(DeckError, match="Is a directory"):
        Deck.read(tmp_path)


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
    labels[0] = "Température, ünits in latin-1"
    labels[1] = "x" * 99 + "\r"  # a CR the reader would otherwise drop as a line end
    labels[2] = ""
    deck = Deck.read(EXAMPLES / "air-engine.deck").replace(labels=tuple(labels))
    deck.write(tmp_path / "labels.deck")
    assert Deck.read(tmp_path / "labels.deck").labels == deck.labels


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"heater_temperature": 900.0}, "unknown deck value 'heater_temperature'"),
        ({"heater_tube_count": 12.5}, "heater_tube_count is a count"),
        ({"cooler_tube_count": 2**31}, "within"),
        ({"cooler_tube_count": -(2**31)}, "within"),
        ({"heater_tube_count": "12"}, "heater_tube_count is a count"),
        ({"heater_temp": "900"}, "heater_temp takes a number"),
        ({"labels": ("too few",)}, "24 labels"),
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
    assert changed.phase_angle == 100.0 and deck.phase_angle == 90.0
    assert changed.name == deck.name and changed != deck
