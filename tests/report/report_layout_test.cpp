// The report's layout tables: the column and block tables the writers use
// (and the Python package reads the report by) agree with the header lines
// and the labels they stand beside.
#include "report/engine_report.hpp"
#include "report/results_records.hpp"
#include "report/speed_summary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace stirling {
namespace {

template <std::size_t N>
std::size_t row_length(const std::array<report_column, N>& layout)
{
    std::size_t length = 1 + gap_between_columns * (N - 1);
    for (const report_column& c : layout) {
        length += static_cast<std::size_t>(c.width);
    }
    return length;
}

// Each column's unit stands in the header, in column order.
template <std::size_t N>
void expect_units_in_header(const std::array<report_column, N>& layout, std::string_view header)
{
    std::size_t from = 0;
    for (const report_column& c : layout) {
        const std::size_t at = header.find("(" + std::string(c.unit) + ")", from);
        ASSERT_NE(at, std::string_view::npos) << c.name << " (" << c.unit << ") after column " << from;
        from = at + 1;
    }
}

TEST(ReportLayout, TableColumnsMatchTheirHeadersAndRows)
{
    EXPECT_EQ(row_length(crank_angle_layout), 407u);
    EXPECT_EQ(row_length(speed_table_layout), 107u);
    EXPECT_EQ(crank_angle_row_text({}).size(), row_length(crank_angle_layout));
    EXPECT_EQ(speed_table_row_text({}).size(), row_length(speed_table_layout));
    expect_units_in_header(crank_angle_layout, crank_angle_header);
    expect_units_in_header(speed_table_layout, speed_table_header);
}

// Every labelled value's label shows its unit, "(unit)", and every
// value of the struct is named once.
template <class Values, std::size_t N>
void expect_block_values(const std::array<block_record<Values>, N>& block, std::size_t values)
{
    std::set<std::string_view> names;
    Values marked{};
    std::size_t count = 0;
    for (const block_record<Values>& r : block) {
        if (r.kind != block_record_kind::value) {
            EXPECT_TRUE(r.name.empty() && r.member == nullptr);
            continue;
        }
        if (!r.unit.empty()) {
            EXPECT_NE(r.text.find("(" + std::string(r.unit) + ")"), std::string_view::npos) << r.text;
        }
        names.insert(r.name);
        EXPECT_EQ(marked.*r.member, 0.0) << r.name << " shares its value with another record";
        marked.*r.member = 1.0;
        count += 1;
    }
    EXPECT_EQ(count, values);
    EXPECT_EQ(names.size(), values);
}

TEST(ReportLayout, BlocksNameEveryValueOnce)
{
    EXPECT_EQ(speed_summary_block.size(), speed_summary_records);
    EXPECT_EQ(engine_report_block.size(), engine_report_records);
    expect_block_values(speed_summary_block, sizeof(speed_summary) / sizeof(double));
    expect_block_values(engine_report_block, sizeof(engine_report) / sizeof(double));
}

}  // namespace
}  // namespace stirling
