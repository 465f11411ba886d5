#!/usr/bin/python3
"""Makes the two measurements files of this calibration example WITH THE
MODEL ITSELF: they are not test-rig data.

The helium example engine is simulated with two loss factors set to known
"true" values that differ from its deck's,

    regen_hot_drop = 0.08      (the deck has 0.05)
    gas_viscosity  = 2.6e-05   (the deck has 1.99e-05)

and each simulated value gets a little noise: a Gaussian relative error of
0.5 % (one standard deviation) from NumPy's generator with the fixed seed
below, so the files are the same on every run. Values are written as a
rig's log would give them (power and heat to 0.1 W, efficiency to 0.01 %).

    PYTHONPATH=build/release/python /usr/bin/python3 \\
        examples/calibration/make-model-measurements.py [FOLDER]

writes model-made-measured.csv (fitted by calibrate.toml) and
model-made-held-out.csv (predicted, not fitted) into FOLDER (default: this
script's folder).
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from stirling_sim import Deck, simulate

HERE = Path(__file__).resolve().parent
TRUE_FACTORS = {"regen_hot_drop": 0.08, "gas_viscosity": 2.6e-05}
NOISE = 0.005  # relative, one standard deviation
SEED = 15

# (mean pressure in Pa, speeds in Hz, quantities) of each file's points.
MEASURED = [
    (4.13e6, (20.0, 40.0, 60.0, 80.0, 100.0, 120.0, 140.0), ("power_w", "heater_power_w")),
    (2.8e6, (20.0, 40.0, 60.0, 80.0, 100.0, 120.0, 140.0), ("power_w", "heater_power_w")),
]
HELD_OUT = [
    (5.5e6, (30.0, 70.0, 110.0), ("power_w", "efficiency_pct")),
]
DECIMALS = {"power_w": 1, "heater_power_w": 1, "efficiency_pct": 2}


def points(deck: Deck, plan, tag: str, rng: np.random.Generator) -> str:
    quantities = sorted({q for _, _, qs in plan for q in qs}, key=["power_w", "efficiency_pct", "heater_power_w"].index)
    lines = [",".join(["point", "speed_hz", "mean_pressure", *quantities])]
    number = 0
    for pressure, speeds, measured in plan:
        run = simulate(deck.replace(mean_pressure=pressure), speeds=speeds, threads=1)
        table = run.speed_table.merge(run.summaries[["speed_hz", "heater_power_w"]], on="speed_hz")
        for _, row in table.iterrows():
            number += 1
            cells = [f"model-made {tag}{number:02d}", f"{row['speed_hz']:g}", f"{pressure:.0f}"]
            for q in quantities:
                noisy = row[q] * (1.0 + NOISE * rng.standard_normal())
                cells.append(f"{noisy:.{DECIMALS[q]}f}" if q in measured else "")
            lines.append(",".join(cells))
    return "\n".join(lines) + "\n"


def main() -> None:
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE
    truth = Deck.read(HERE.parent / "helium-engine.deck").replace(**TRUE_FACTORS)
    rng = np.random.default_rng(SEED)
    (folder / "model-made-measured.csv").write_text(points(truth, MEASURED, "M", rng))
    (folder / "model-made-held-out.csv").write_text(points(truth, HELD_OUT, "H", rng))


if __name__ == "__main__":
    main()
