// Engine decks built in code for the model tests, in the file's units
// (cm3, cm2, cm, degrees) before conversion.
#pragma once

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"

#include <cmath>
#include <numbers>

namespace stirling::testing {

// The helium research engine of the examples folder.
inline input_deck helium_deck()
{
    input_deck d;
    d.exp_swept_volume = 120.82;
    d.comp_swept_volume = 114.13;
    d.exp_clearance_volume = 30.52;
    d.comp_clearance_volume = 28.68;
    d.phase_angle = 90.0;
    d.regen_void_volume = 50.55;
    d.heater_tube_area = std::numbers::pi / 4 * 0.302 * 0.302;
    d.cooler_tube_area = std::numbers::pi / 4 * 0.108 * 0.108;
    d.heater_tube_perimeter = std::numbers::pi * 0.302;
    d.cooler_tube_perimeter = std::numbers::pi * 0.108;
    d.heater_tube_length = 24.53;
    d.cooler_tube_length = 4.61;
    d.heater_tube_count = 40;
    d.cooler_tube_count = 312;
    d.heater_temp = 977.0;
    d.cooler_temp = 288.0;
    d.mean_pressure = 4130000.0;
    d.gas_constant = 2078.6;
    d.gas_cp = 5193.0;
    d.gas_cv = 3115.0;
    d.gas_viscosity = 0.0000199;
    d.regen_hot_drop = 0.05;
    d.regen_cold_rise = 0.05;
    d.mass_factor = 1.0;
    return d;
}

inline input_deck converted(input_deck d)
{
    convert_deck_units(d);
    return d;
}

// The helium engine in SI units with its engine constants.
struct helium_engine {
    input_deck deck = converted(helium_deck());
    engine_constants constants = derive_engine_constants(deck);
};

}  // namespace stirling::testing
