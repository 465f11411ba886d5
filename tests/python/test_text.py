"""The spellings of numbers: one rule for each kind, the same wherever the
commands, the figures and the page say a number."""

from __future__ import annotations

import math
import re

import pytest
from conftest import REPO

from stirling_sim import text

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "spell, value, expected",
    [
        # Deck values as the deck file and `stirling deck show` write them.
        (text.deck_value_text, 300.0, "300.0"),
        (text.deck_value_text, -0.0, "-0.0"),
        (text.deck_value_text, 1e-7, "1e-07"),
        (text.deck_value_text, 6900000.0, "6900000.0"),
        (text.deck_value_text, 1.85e-05, "1.85e-05"),
        (text.deck_value_text, 48, "48"),
        (text.deck_value_text, NAN, "nan"),
        (text.deck_value_text, -INF, "-inf"),
        # CSV numbers: the same digits, NaN as NaN.
        (text.number_text, 300.0, "300.0"),
        (text.number_text, 0.1 + 0.2, "0.30000000000000004"),
        (text.number_text, NAN, "NaN"),
        (text.number_text, INF, "inf"),
        # Numbers of a table: about five significant digits, fixed point.
        (text.fixed_text, 16712.34, "16,712"),
        (text.fixed_text, 0.073215123, "0.073215"),
        (text.fixed_text, -0.0, "0"),
        (text.fixed_text, 1e-7, "0.00000010000"),
        (text.fixed_text, NAN, "NaN"),
        (text.fixed_text, -INF, "-inf"),
        (text.significant_text, 20312.0, "20,310"),
        (text.significant_text, 0.5, "0.5"),
        (text.significant_text, 1e-7, "1e-07"),
        (text.reading_text, 3000.0, "3,000"),
        (text.reading_text, 1234567.0, "1.23457e+06"),
        (text.toml_number, 2, "2.0"),
        (text.toml_number, 1e-7, "1e-07"),
        # Speeds: exactly, to be typed again; six digits with whole rpm, to read.
        (text.speed_text, 41.67, "41.67"),
        (text.speed_text, 2500 / 60, "41.666666666666664"),
        (text.speed_text, 100.0, "100"),
        (text.speed_rpm_text, 41.67, "41.67 Hz (2,500 rpm)"),
        (text.speed_rpm_text, 2500 / 60, "41.6667 Hz (2,500 rpm)"),
        (text.speed_rpm_text, 1.0, "1 Hz (60 rpm)"),
        (text.speed_rpm_text, 0.01, "0.01 Hz (0.6 rpm)"),
        (text.speed_rpm_text, NAN, "NaN Hz (NaN rpm)"),
        (text.rpm_number, 41.67, "2,500"),
        (text.rpm_number, 241.0, "14,460"),
        # Powers: in kW from 10,000 W.
        (text.power_text, 999.95, "1,000 W"),
        (text.power_text, 9999.4, "9,999 W"),
        (text.power_text, 10000.0, "10.0 kW"),
        (text.power_text, -16712.0, "-16.7 kW"),
        (text.power_text, 0.512, "0.512 W"),
        (text.power_text, NAN, "nan W"),
        (text.power_text, INF, "inf W"),
        # From 10^15 up, an exponent: never the hundreds of digits of a number near the doubles' end.
        (text.fixed_text, 1e308, "1e+308"),
        (text.fixed_text, -1.234567e20, "-1.2346e+20"),
        (text.fixed_text, 999_999_999_999_990.0, "999,999,999,999,990"),
        (text.significant_text, 1.23456e300, "1.235e+300"),
        (text.power_text, -1e308, "-1e+305 kW"),
        (text.rpm_number, 1e300, "6e+301"),
        # Counts with their noun.
        (lambda n: text.count_text(n, "speed"), 1, "1 speed"),
        (lambda n: text.count_text(n, "speed"), 0, "0 speeds"),
        (lambda n: text.count_text(n, "deck value"), 1200, "1,200 deck values"),
    ],
)
def test_each_kind_of_number_has_one_spelling(spell, value, expected):
    assert spell(value) == expected


@pytest.mark.parametrize(
    "values, unit",
    [
        ([999.95, 1.0], "W"),
        ([9999.99], "W"),
        ([10000.0], "kW"),  # the same threshold as power_text's
        ([-10000.0, 5.0], "kW"),
        ([NAN, INF, 20000.0], "kW"),  # only finite values choose
        ([NAN, INF], "W"),
        ([], "W"),
    ],
)
def test_powers_switch_to_kilowatts_at_ten_thousand_watts(values, unit):
    assert text.power_unit(values)[0] == unit
    finite = [abs(v) for v in values if math.isfinite(v)]
    if finite:
        assert text.power_text(max(finite)).endswith(f" {unit}")


def test_the_page_switches_to_kilowatts_where_the_package_does():
    # format.js spells the page's powers in the browser: its threshold is the package's.
    source = (REPO / "python" / "stirling_sim" / "web" / "static" / "format.js").read_text()
    threshold = re.search(r"export const KILOWATTS_FROM_W = ([0-9.e]+);", source)
    assert threshold is not None and float(threshold.group(1)) == text.KILOWATTS_FROM_W
    assert "KILOWATTS_FROM_W" in (REPO / "python" / "stirling_sim" / "web" / "static" / "app.js").read_text()


def test_rpm_per_hz_is_defined_once():
    package = REPO / "python" / "stirling_sim"
    defining = [
        path.relative_to(package).as_posix()
        for path in package.rglob("*.py")
        if re.search(r"^RPM_PER_HZ\s*=", path.read_text(), re.MULTILINE)
    ]
    assert defining == ["text.py"]
