"""Peak power and largest efficiency: NaN never wins, and values a report
could not print make the answer a lower bound, never a false peak."""

from __future__ import annotations

import math

import numpy as np
import pytest

from stirling_sim import read_results
from stirling_sim.model.extremes import EXACT, LOWER_BOUND, UNKNOWN, max_efficiency, peak_power

nan = math.nan


@pytest.mark.parametrize(
    "power, unknown, expected",
    [
        ([1.0, 3.0, 2.0], None, (3.0, 2.0, EXACT)),
        ([3.0, 1.0, 3.0], None, (3.0, 1.0, EXACT)),  # the first of equals
        ([nan, 1.0, nan], None, (1.0, 2.0, EXACT)),  # NaN from the model never wins
        ([-math.inf, -5.0, nan], None, (-5.0, 2.0, EXACT)),
        ([2.0, nan, 1.0], [False, True, False], (2.0, 1.0, LOWER_BOUND)),  # 2 Hz could be larger
        ([nan, nan, nan], None, (nan, nan, UNKNOWN)),
        ([nan, nan], [True, True], (nan, nan, UNKNOWN)),
    ],
)
def test_peak_power_never_takes_what_is_not_a_known_number(power, unknown, expected):
    speed = np.arange(1.0, len(power) + 1)
    peak = peak_power(speed, np.array(power), None if unknown is None else np.array(unknown))
    np.testing.assert_array_equal([peak.value, peak.speed_hz], expected[:2])
    assert peak.certainty == expected[2] and peak.known == (expected[2] != UNKNOWN)
    assert peak.unknown_speeds == tuple(speed[np.array(unknown, dtype=bool)] if unknown else ())


@pytest.mark.parametrize(
    "power, efficiency, unknown_power, unknown_efficiency, expected",
    [
        # Speeds without positive power do not count, however large their ratio.
        ([1.0, -0.5, 2.0], [30.0, 140.0, 20.0], None, None, (30.0, 1.0, EXACT)),
        ([0.0, -1.0], [10.0, 5.0], None, None, (nan, nan, UNKNOWN)),
        ([1.0, 1.0], [nan, 12.0], None, None, (12.0, 2.0, EXACT)),
        # An unknown power could be positive; an unknown efficiency counts unless its power is not.
        ([1.0, nan], [20.0, 25.0], [False, True], None, (20.0, 1.0, LOWER_BOUND)),
        ([1.0, 2.0], [20.0, nan], None, [False, True], (20.0, 1.0, LOWER_BOUND)),
        ([1.0, -2.0], [20.0, nan], None, [False, True], (20.0, 1.0, EXACT)),
    ],
)
def test_largest_efficiency_counts_speeds_with_positive_power(
    power, efficiency, unknown_power, unknown_efficiency, expected
):
    speed = np.arange(1.0, len(power) + 1)
    best = max_efficiency(
        speed,
        np.array(power),
        np.array(efficiency),
        None if unknown_power is None else np.array(unknown_power),
        None if unknown_efficiency is None else np.array(unknown_efficiency),
    )
    np.testing.assert_array_equal([best.value, best.speed_hz], expected[:2])
    assert best.certainty == expected[2]


def test_a_report_whose_powers_overflowed_has_no_false_peak(overflowed_report, three_speed_run):
    run = read_results(overflowed_report)
    # 2 Hz was printed as asterisks: 1 Hz has the largest printed power, but
    # only as a lower bound of the peak.
    assert np.isnan(run.speed_table["power_w"].iloc[1])
    assert run.overflow_mask("power_w").tolist() == [False, True, False]
    assert run.overflow_mask("power_w", "summary").tolist() == [False, False, True]
    peak = run.peak_power
    assert (peak.speed_hz, peak.certainty, peak.unknown_speeds) == (1.0, LOWER_BOUND, (2.0,))
    assert run.peak["speed_hz"] == 1.0
    assert run.max_efficiency.certainty == LOWER_BOUND
    # The same report as the program printed it: the peak is certain.
    assert three_speed_run.peak_power.certainty == EXACT
    assert three_speed_run.peak_power.value == three_speed_run.speed_table["power_w"].max()
