// The six kinds of record of the "results" file after the echo block. Each
// operation appends one record, CR LF ended, in call order.
#pragma once

#include "recordio/file_unit.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace stirling {

inline constexpr std::size_t crank_angle_columns = 16;
inline constexpr std::size_t speed_table_columns = 5;

using crank_angle_values = std::array<double, crank_angle_columns>;
using speed_table_values = std::array<double, speed_table_columns>;

// One column of a table row: the quantity's name with its SI unit (as the
// package names it), its unit as the header prints it, and its "Fw.d" field.
struct report_column {
    std::string_view name;
    std::string_view unit;
    int width;
    int decimals;
};

// "(1X,F16.3,5X,F10.6,5X,F17.3,5X,F18.3,5X,F21.11,5X,F22.11,5X,F24.10,5X,F25.10,
//   5X,F22.3,5X,F23.3,5X,F24.3,5X,F19.5,5X,F22.5,5X,F27.5,5X,F24.10,5X,F17.5)"
inline constexpr std::array<report_column, crank_angle_columns> crank_angle_layout{{
    {"crank_angle_deg", "deg", 16, 3},
    {"time_s", "s", 10, 6},
    {"exp_temp_k", "K", 17, 3},
    {"comp_temp_k", "K", 18, 3},
    {"exp_mass_kg", "kg", 21, 11},
    {"comp_mass_kg", "kg", 22, 11},
    {"exp_volume_m3", "m^3", 24, 10},
    {"comp_volume_m3", "m^3", 25, 10},
    {"exp_pressure_pa", "Pa", 22, 3},
    {"comp_pressure_pa", "Pa", 23, 3},
    {"dead_pressure_pa", "Pa", 24, 3},
    {"heater_heat_j", "J", 19, 5},
    {"regen_heat_j", "J", 22, 5},
    {"cooler_heat_j", "J", 27, 5},
    {"total_volume_m3", "m^3", 24, 10},
    {"net_work_j", "J", 17, 5},
}};

// "(1X,F16.3,5X,F11.3,5X,F21.3,5X,F11.3,5X,F27.3)"
inline constexpr std::array<report_column, speed_table_columns> speed_table_layout{{
    {"speed_hz", "Hz", 16, 3},
    {"power_w", "W", 11, 3},
    {"efficiency_pct", "%", 21, 3},
    {"torque_nm", "N.m", 11, 3},
    {"average_pressure_pa", "Pa", 27, 3},
}};

// Blanks between neighbouring fields of a table row (after one in column 1).
inline constexpr std::size_t gap_between_columns = 5;

// The "F20.10" field of a labelled value.
inline constexpr int labelled_value_width = 20;
inline constexpr int labelled_value_decimals = 10;

// One record of a fixed block (a speed's summary, the engine report): a
// blank record, a text record, or a labelled value of `Values`.
enum class block_record_kind { blank, text, value };

template <class Values>
struct block_record {
    block_record_kind kind;
    std::string_view text = {};  // the text record, or the value's label
    std::string_view name = {};  // the value's name with its SI unit, as the package names it
    std::string_view unit = {};  // the value's unit as its label prints it
    double Values::*member = nullptr;
};

// The 406-character title line over the crank-angle rows.
inline constexpr std::string_view crank_angle_header =
    "Crank angle(deg)        Time(s)     Exp space temp(K)     Comp space temp(K)     "
    "Mass in Exp space(kg)     Mass in Comp space(kg)     Volume in Exp space(m^3)     "
    "Volume in Comp space(m^3)     Exp space pressure(Pa)     Comp space pressure(Pa)     "
    "Dead volume pressure(Pa)     Heat into heater(J)     Heat to regenerator(J)     "
    "Heat removal from cooler(J)     Total engine volume(m^3)     Total net work(J)";

// The 106-character title line over the speed table.
inline constexpr std::string_view speed_table_header =
    "Engine speed(Hz)        Power(W)     Thermal efficiency(%)     Torque(N.m)     "
    "Average engine pressure(Pa)";

// Record texts of the fixed-width kinds, without the record end.
std::string labelled_value_text(std::string_view label, double value);
std::string crank_angle_row_text(const crank_angle_values& values);
std::string speed_table_row_text(const speed_table_values& values);

// The records of a fixed block with the values of `v`, in block order.
template <class Values>
void write_block(file_unit& results, std::span<const block_record<Values>> block, const Values& v);

// "(A)" with " ": one blank.
void write_blank_record(file_unit& results);
// "(A)": the text from column 1.
void write_text_record(file_unit& results, std::string_view text);
// "(1X,A)": a blank, then the text.
void write_header_record(file_unit& results, std::string_view text);
// "(1X,A,F20.10)": a blank, the label, the value in 20 columns.
void write_labelled_value(file_unit& results, std::string_view label, double value);
// The 407-character row of the crank-angle table.
void write_crank_angle_row(file_unit& results, const crank_angle_values& values);
// The head of a speed block: three blank records and the crank-angle header.
void write_speed_block_head(file_unit& results);
// The 107-character row of the speed table.
void write_speed_table_row(file_unit& results, const speed_table_values& values);

template <class Values>
void write_block(file_unit& results, std::span<const block_record<Values>> block, const Values& v)
{
    for (const block_record<Values>& r : block) {
        switch (r.kind) {
        case block_record_kind::blank:
            write_blank_record(results);
            break;
        case block_record_kind::text:
            write_text_record(results, r.text);
            break;
        case block_record_kind::value:
            write_labelled_value(results, r.text, v.*r.member);
            break;
        }
    }
}

}  // namespace stirling
