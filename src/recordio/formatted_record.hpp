// Reading one formatted field from an input record, the statements of the
// input deck: "(A)" into a text item, "(F21.9)" into a double, "(I18)" into
// a 32-bit integer. Each read takes exactly one record; only the field at
// its start is looked at.
#pragma once

#include "recordio/file_unit.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace stirling {

// "(A)" into an item of `length` characters: the record's first `length`
// characters, completed with blanks.
std::string read_text_field(file_unit& unit, std::size_t length, std::string_view statement);

// "(Fw.d)": the value of the record's first w characters.
double read_fixed_field(file_unit& unit, int w, int d, std::string_view statement);

// "(Iw)": the value of the record's first w characters.
std::int32_t read_integer_field(file_unit& unit, int w, std::string_view statement);

}  // namespace stirling
