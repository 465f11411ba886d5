"""The regenerator's matrix over one recorded cycle: its flow friction
(the power pumping the gas through it takes) and its effectiveness (how
much of the gas's heat it returns), from a losses file's [regenerator];
and the displacer's shuttle heat from its [shuttle].

At each crank-degree row i of the cycle, the mass flow through the matrix
is the mean of what leaves the expansion space and what enters the
compression space over the row,

    m_r = ((m_e[i-1] - m_e[i]) + (m_c[i] - m_c[i-1])) / 2 / (t[i] - t[i-1]),

positive towards the compression space; G = m_r / (φ A_f), Re = |G| d_h / μ,
and the gas density ρ = p_dead[i] / (R T_r), T_r the logarithmic mean of
the regenerator's end temperatures in the simulation. Woven screens
(Gedeon and Wood, NASA CR-198442, 1996):

    f = 129 / Re + 2.91 Re^-0.103,    Δp = f (L / d_h) G |G| / (2 ρ),
    Nu = (1 + 0.99 (Re_m Pr)^0.66) φ^1.79,

with Re_m from the cycle-mean |m_r|. The pumping power is the flow work
the friction dissipates over the cycle times the speed,
speed Σ |Δp m_r| / ρ Δt; the effectiveness ε = NTU / (1 + NTU), with
NTU = h A_w / (2 mean|m_r| c_p) and h = Nu k / d_h.

    flow = matrix_flow(losses.regenerator, run.cycle(speed), speed, run.deck)
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from ..files.deck import Deck
from .losses import Regenerator, Shuttle

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "MatrixFlow",
    "end_fractions",
    "end_temperatures",
    "gas_conduction",
    "matrix_flow",
    "shuttle_power_w",
    "void_volume_remark",
    "VOID_VOLUME_TOLERANCE",
]

# The matrix's void volume may differ from the deck's by this fraction
# before ``void_volume_remark`` says so.
VOID_VOLUME_TOLERANCE = 0.02


@dataclass(frozen=True)
class MatrixFlow:
    """The matrix over one cycle: the Reynolds number of the cycle-mean
    flow, NTU and effectiveness, the pumping power (W) its flow friction
    takes, and the cycle's largest |Δp| (Pa)."""

    reynolds: float
    ntu: float
    effectiveness: float
    pumping_w: float
    pressure_drop_pa: float


def gas_conduction(deck: Deck) -> tuple[np.float64, np.float64]:
    """The gas's Prandtl number (Eucken, 4γ / (9γ − 5)) and conductivity
    k = μ c_p / Pr (W/(m K)) from the deck's gas properties."""
    with np.errstate(all="ignore"):
        viscosity = np.float64(deck.gas_viscosity)
        cp = np.float64(deck.gas_cp)
        gamma = cp / np.float64(deck.gas_cv)
        prandtl = 4.0 * gamma / (9.0 * gamma - 5.0)
        conductivity = viscosity * cp / prandtl
    return prandtl, conductivity


def end_temperatures(deck: Deck) -> tuple[float, float]:
    """The regenerator's hot- and cold-end temperatures (K) that the model
    takes from the deck: (1 − hot drop) T_heater and (cold rise + 1) T_cooler."""
    return (1 - deck.regen_hot_drop) * deck.heater_temp, (deck.regen_cold_rise + 1) * deck.cooler_temp


def _log_mean(hot: np.float64, cold: np.float64) -> np.float64:
    if hot == cold:
        return hot
    return (hot - cold) / np.log(hot / cold)


def matrix_flow(matrix: Regenerator, cycle: pd.DataFrame, speed_hz: float, deck: Deck) -> MatrixFlow:
    """The matrix's flow over one recorded cycle of ``deck`` (the deck that
    was simulated: its gas, and the end temperatures of its regenerator) at
    ``speed_hz``. An unphysical deck gives infinities or NaN, not an error."""
    time = cycle["time_s"].to_numpy(dtype=np.float64)
    expansion = cycle["exp_mass_kg"].to_numpy(dtype=np.float64)
    compression = cycle["comp_mass_kg"].to_numpy(dtype=np.float64)
    dead_pressure = cycle["dead_pressure_pa"].to_numpy(dtype=np.float64)
    prandtl, conductivity = gas_conduction(deck)
    porosity = np.float64(matrix.porosity)
    free_area = np.float64(matrix.free_flow_area_m2)
    diameter = np.float64(matrix.hydraulic_diameter_m)
    length = np.float64(matrix.length_m)
    hot_end, cold_end = (np.float64(t) for t in end_temperatures(deck))
    with np.errstate(all="ignore"):
        viscosity = np.float64(deck.gas_viscosity)
        cp = np.float64(deck.gas_cp)
        steps = np.diff(time)
        flow = ((expansion[:-1] - expansion[1:]) + (compression[1:] - compression[:-1])) / 2.0 / steps
        flux = flow / free_area
        reynolds = np.abs(flux) * diameter / viscosity
        density = dead_pressure[1:] / (np.float64(deck.gas_constant) * _log_mean(hot_end, cold_end))
        friction = np.where(flux != 0.0, 129.0 / reynolds + 2.91 * reynolds**-0.103, 0.0)
        drop = friction * (length / diameter) * flux * np.abs(flux) / (2.0 * density)
        pumping = np.float64(speed_hz) * np.sum(np.abs(drop * flow) / density * steps)
        mean_flow = np.sum(np.abs(flow) * steps) / np.sum(steps)
        mean_reynolds = mean_flow / free_area * diameter / viscosity
        nusselt = (1.0 + 0.99 * (mean_reynolds * prandtl) ** 0.66) * porosity**1.79
        coefficient = nusselt * conductivity / diameter
        ntu = coefficient * np.float64(matrix.wetted_area_m2) / (2.0 * mean_flow * cp)
        effectiveness = ntu / (1.0 + ntu)
        largest = np.max(np.abs(drop)) if drop.size else np.float64(np.nan)
    return MatrixFlow(float(mean_reynolds), float(ntu), float(effectiveness), float(pumping), float(largest))


def end_fractions(effectiveness: float, heater_gas_k: float, cooler_gas_k: float) -> tuple[float, float]:
    """The deck's regen_hot_drop and regen_cold_rise for a matrix of this
    effectiveness: the gas leaves it (1 − ε)(Th − Tk) short of each end's
    gas temperature."""
    short = (1.0 - effectiveness) * (heater_gas_k - cooler_gas_k)
    return short / heater_gas_k, short / cooler_gas_k


def shuttle_power_w(shuttle: Shuttle, deck: Deck, hot_wall_k: float, cold_wall_k: float) -> float:
    """Shuttle heat (W) of a displacer moving between walls at these
    temperatures: 0.4 Z² k D (Twh − Twk) / (J L), with the gas's
    conductivity from the deck (``gas_conduction``)."""
    _, conductivity = gas_conduction(deck)
    stroke = np.float64(shuttle.stroke_mm) * 1e-3
    diameter = np.float64(shuttle.displacer_diameter_mm) * 1e-3
    gap = np.float64(shuttle.gap_mm) * 1e-3
    length = np.float64(shuttle.length_mm) * 1e-3
    with np.errstate(all="ignore"):
        return float(
            0.4 * stroke * stroke * conductivity * diameter * (np.float64(hot_wall_k) - np.float64(cold_wall_k)) / (gap * length)
        )


def void_volume_remark(deck: Deck, matrix: Regenerator) -> str | None:
    """One line when the matrix's void volume differs from the deck's
    regen_void_volume by more than 2 %, saying which the model uses for
    what and how to make them agree; None otherwise. The model holds the
    deck's volume of gas in the regenerator (the cycle's pressures and
    masses), and works out the matrix's flow friction and effectiveness from
    the matrix's own geometry."""
    matrix_void = matrix.void_volume_cm3
    deck_void = float(deck.regen_void_volume)
    if abs(matrix_void - deck_void) <= VOID_VOLUME_TOLERANCE * abs(deck_void):
        return None
    uses = (
        "the model holds the deck's volume of gas in the regenerator, and works out the matrix's pumping and "
        f"effectiveness from its own geometry; set regen_void_volume to {matrix_void:.4g} cm³, or change the "
        "matrix, for the two to agree"
    )
    if deck_void == 0.0:
        return (
            f"the regenerator matrix's void volume is {matrix_void:.4g} cm³, but the deck's regen_void_volume "
            f"is 0: {uses}"
        )
    change = 100.0 * (matrix_void - deck_void) / deck_void
    return (
        f"the regenerator matrix's void volume, {matrix_void:.4g} cm³, differs from the deck's "
        f"regen_void_volume, {deck_void:.4g} cm³, by {change:+.1f} %: {uses}"
    )
