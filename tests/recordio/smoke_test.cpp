/*
 * Checks edit_fixed once: 1.0 right-aligned in 20 columns, 10 decimals.
 */
#include "recordio/field_editors.hpp"

#include <gtest/gtest.h>

TEST(FieldEditorsSmoke, EditsOne)
{
    EXPECT_EQ(stirling::edit_fixed(1.0, 20, 10), "        1.0000000000");
}
