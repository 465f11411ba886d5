// The engine description: 24 labelled values read from "input", echoed as
// the first block of "results" and then converted to SI units.
#pragma once

#include "recordio/file_unit.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace stirling {

inline constexpr std::size_t deck_pair_count = 24;
inline constexpr std::size_t deck_label_length = 100;
// The fields of a value: a real in "(F21.9)", a count in "(I18)".
inline constexpr int deck_real_width = 21;
inline constexpr int deck_real_decimals = 9;
inline constexpr int deck_count_width = 18;

// The 24 labels, each exactly 100 characters; label k belongs to value k.
using deck_labels = std::array<std::string, deck_pair_count>;

// Values in file order. Before `convert_deck_units` they are in the file's
// units (cm3, cm2, cm, degrees); afterwards in SI units (m3, m2, m, rad).
struct input_deck {
    double exp_swept_volume = 0.0;       // swept volume of the expansion space
    double comp_swept_volume = 0.0;      // swept volume of the compression space
    double exp_clearance_volume = 0.0;   // clearance volume of the expansion space
    double comp_clearance_volume = 0.0;  // clearance volume of the compression space
    double phase_angle = 0.0;            // lead of the expansion-space volume
    double regen_void_volume = 0.0;      // gas volume of the regenerator
    double heater_tube_area = 0.0;       // flow cross-section of one heater tube
    double cooler_tube_area = 0.0;       // flow cross-section of one cooler tube
    double heater_tube_perimeter = 0.0;  // wetted perimeter of one heater tube
    double cooler_tube_perimeter = 0.0;  // wetted perimeter of one cooler tube
    double heater_tube_length = 0.0;     // length of the heater tubes
    double cooler_tube_length = 0.0;     // length of the cooler tubes
    std::int32_t heater_tube_count = 0;  // heater tubes in parallel
    std::int32_t cooler_tube_count = 0;  // cooler tubes in parallel
    double heater_temp = 0.0;            // K, heater gas temperature
    double cooler_temp = 0.0;            // K, cooler gas temperature
    double mean_pressure = 0.0;          // Pa, design mean pressure
    double gas_constant = 0.0;           // J/(kg K), specific gas constant
    double gas_cp = 0.0;                 // J/(kg K), specific heat at constant pressure
    double gas_cv = 0.0;                 // J/(kg K), specific heat at constant volume
    double gas_viscosity = 0.0;          // Pa s, dynamic viscosity
    double regen_hot_drop = 0.0;         // fraction below heater_temp at the regenerator's hot end
    double regen_cold_rise = 0.0;        // fraction above cooler_temp at the regenerator's cold end
    double mass_factor = 0.0;            // start gas mass over the Schmidt charge mass
    deck_labels labels;
};

// The values' names in file order.
inline constexpr std::array<std::string_view, deck_pair_count> deck_value_names{
    "exp_swept_volume",      "comp_swept_volume",     "exp_clearance_volume", "comp_clearance_volume",
    "phase_angle",           "regen_void_volume",     "heater_tube_area",     "cooler_tube_area",
    "heater_tube_perimeter", "cooler_tube_perimeter", "heater_tube_length",   "cooler_tube_length",
    "heater_tube_count",     "cooler_tube_count",     "heater_temp",          "cooler_temp",
    "mean_pressure",         "gas_constant",          "gas_cp",               "gas_cv",
    "gas_viscosity",         "regen_hot_drop",        "regen_cold_rise",      "mass_factor",
};

// True for the values read as counts ("(I18)"): the two tube counts.
bool deck_value_is_count(std::size_t k);

// Value k (0-based, file order) as a double; a count converts exactly.
double deck_value(const input_deck& deck, std::size_t k);

// Sets value k; a count takes `value` converted to a 32-bit integer, which
// the caller has checked to be whole and in range.
void set_deck_value(input_deck& deck, std::size_t k, double value);

// Reads the 48 records: for each pair a label record ("(A)", 100
// characters) and a value record ("(F21.9)", or "(I18)" for the two tube
// counts). A record that cannot be read throws `run_failure`.
input_deck read_input_deck(file_unit& input);

// Writes the 48 echo records: each label as 100 characters, each value in
// the field it was read with.
void echo_input_deck(file_unit& results, const input_deck& deck);

// Converts volumes from cm3, areas from cm2 and lengths from cm to SI units
// and the phase angle from degrees to radians.
void convert_deck_units(input_deck& deck);

}  // namespace stirling
