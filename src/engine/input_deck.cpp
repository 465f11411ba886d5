/*
 * Moves the engine description between text records, the deck struct and access by index. One
 * table of member pointers gives each position its member and its kind; reading, echoing and the
 * indexed functions all go through it, so they share one order. Unit conversion names the members
 * directly and works in place, so the echo shows the input's own units only when it runs before
 * the conversion.
 */
#include "engine/input_deck.hpp"

#include "recordio/field_editors.hpp"
#include "recordio/formatted_record.hpp"

#include <string>

namespace stirling {

namespace {

// One value of the deck: a real in "(F21.9)" or a count in "(I18)".
struct deck_slot {
    // Exactly one of the two pointers is set per entry; the code tests `real` or `count` against
    // null to choose the field kind.
    double input_deck::*real = nullptr;
    std::int32_t input_deck::*count = nullptr;
};

constexpr int real_width = deck_real_width;
constexpr int real_decimals = deck_real_decimals;
constexpr int count_width = deck_count_width;

// The order is the record order and must match `deck_value_names`. An entry left out at the end
// would still compile, with both pointers null.
constexpr std::array<deck_slot, deck_pair_count> deck_values{{
    {&input_deck::exp_swept_volume, nullptr},
    {&input_deck::comp_swept_volume, nullptr},
    {&input_deck::exp_clearance_volume, nullptr},
    {&input_deck::comp_clearance_volume, nullptr},
    {&input_deck::phase_angle, nullptr},
    {&input_deck::regen_void_volume, nullptr},
    {&input_deck::heater_tube_area, nullptr},
    {&input_deck::cooler_tube_area, nullptr},
    {&input_deck::heater_tube_perimeter, nullptr},
    {&input_deck::cooler_tube_perimeter, nullptr},
    {&input_deck::heater_tube_length, nullptr},
    {&input_deck::cooler_tube_length, nullptr},
    {nullptr, &input_deck::heater_tube_count},
    {nullptr, &input_deck::cooler_tube_count},
    {&input_deck::heater_temp, nullptr},
    {&input_deck::cooler_temp, nullptr},
    {&input_deck::mean_pressure, nullptr},
    {&input_deck::gas_constant, nullptr},
    {&input_deck::gas_cp, nullptr},
    {&input_deck::gas_cv, nullptr},
    {&input_deck::gas_viscosity, nullptr},
    {&input_deck::regen_hot_drop, nullptr},
    {&input_deck::regen_cold_rise, nullptr},
    {&input_deck::mass_factor, nullptr},
}};

std::string read_statement(std::size_t record_number)
{
    return "read_input_deck, record " + std::to_string(record_number);
}

}  // namespace

bool deck_value_is_count(std::size_t k)
{
    // `at` throws std::out_of_range for k of 24 or more, here and in the two functions below.
    return deck_values.at(k).count != nullptr;
}

double deck_value(const input_deck& deck, std::size_t k)
{
    const deck_slot& value = deck_values.at(k);
    return value.real != nullptr ? deck.*value.real : static_cast<double>(deck.*value.count);
}

void set_deck_value(input_deck& deck, std::size_t k, double value)
{
    const deck_slot& slot = deck_values.at(k);
    if (slot.real != nullptr) {
        deck.*slot.real = value;
    } else {
        // The cast drops a fraction (12.9 becomes 12) and is undefined outside the 32-bit range,
        // hence the caller's check.
        deck.*slot.count = static_cast<std::int32_t>(value);
    }
}

input_deck read_input_deck(file_unit& input)
{
    input_deck deck;
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        // Records count from 1: k = 12, the first tube count, has its label in record 25 and its
        // value in record 26.
        deck.labels[k] = read_text_field(input, deck_label_length, read_statement(2 * k + 1));
        const std::string value_statement = read_statement(2 * k + 2);
        const deck_slot& value = deck_values[k];
        if (value.real != nullptr) {
            deck.*value.real = read_fixed_field(input, real_width, real_decimals, value_statement);
        } else {
            deck.*value.count = read_integer_field(input, count_width, value_statement);
        }
    }
    return deck;
}

void echo_input_deck(file_unit& results, const input_deck& deck)
{
    for (std::size_t k = 0; k < deck_pair_count; ++k) {
        write_record(results, deck.labels[k], "echo_input_deck");
        const deck_slot& value = deck_values[k];
        if (value.real != nullptr) {
            // The point and nine decimals leave 11 columns for sign and integer digits: 4130000
            // prints as 4130000.000000000 after four blanks.
            write_record(results, edit_fixed(deck.*value.real, real_width, real_decimals), "echo_input_deck");
        } else {
            write_record(results, edit_integer(deck.*value.count, count_width), "echo_input_deck");
        }
    }
}

// Call once per deck: nothing marks it as converted, so a second call would scale everything
// again.
void convert_deck_units(input_deck& deck)
{
    constexpr double cm3_per_m3 = 1000000.0;
    constexpr double cm2_per_m2 = 10000.0;
    constexpr double cm_per_m = 100.0;
    // Double-precision pi would change the phase angle from about the eighth digit on: 90 degrees
    // gives 1.57079637 here, not 1.57079633.
    constexpr double pi_single = 3.1415927410125732;  // 3.1415927 in single precision

    deck.exp_swept_volume = deck.exp_swept_volume / cm3_per_m3;
    deck.comp_swept_volume = deck.comp_swept_volume / cm3_per_m3;
    deck.exp_clearance_volume = deck.exp_clearance_volume / cm3_per_m3;
    deck.comp_clearance_volume = deck.comp_clearance_volume / cm3_per_m3;
    deck.regen_void_volume = deck.regen_void_volume / cm3_per_m3;
    deck.heater_tube_area = deck.heater_tube_area / cm2_per_m2;
    deck.cooler_tube_area = deck.cooler_tube_area / cm2_per_m2;
    deck.heater_tube_length = deck.heater_tube_length / cm_per_m;
    deck.cooler_tube_length = deck.cooler_tube_length / cm_per_m;
    deck.heater_tube_perimeter = deck.heater_tube_perimeter / cm_per_m;
    deck.cooler_tube_perimeter = deck.cooler_tube_perimeter / cm_per_m;
    deck.phase_angle = (deck.phase_angle * pi_single) / 180.0;
}

}  // namespace stirling
