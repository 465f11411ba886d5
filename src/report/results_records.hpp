// The six kinds of record of the "results" file after the echo block. Each
// operation appends one record, CR LF ended, in call order.
#pragma once

#include "recordio/file_unit.hpp"

#include <array>
#include <string>
#include <string_view>

namespace stirling {

inline constexpr std::size_t crank_angle_columns = 16;
inline constexpr std::size_t speed_table_columns = 5;

using crank_angle_values = std::array<double, crank_angle_columns>;
using speed_table_values = std::array<double, speed_table_columns>;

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

}  // namespace stirling
