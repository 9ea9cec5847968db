/*
 * Checks that the table is read both ways with exact, case-sensitive matching, and that an
 * unlisted value or text gives empty text or nullopt.
 */
#include "base/enum_text.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

enum class Fruit { Apple, Pear, Plum };
// Plum is left out of the table so the lookup of an unlisted value can be tested.
constexpr EnumTexts<Fruit, 2> kFruitTexts = {{{Fruit::Apple, "apple"}, {Fruit::Pear, "pear"}}};

TEST(EnumTextTest, ReadsTheTableBothWaysAndExactly) {
  EXPECT_EQ(TextOf(kFruitTexts, Fruit::Pear), "pear");
  EXPECT_EQ(ValueOf(kFruitTexts, "apple"), Fruit::Apple);
  EXPECT_EQ(TextOf(kFruitTexts, Fruit::Plum), "");  // not in the table
  EXPECT_EQ(ValueOf(kFruitTexts, "Apple"), std::nullopt);
  EXPECT_EQ(ValueOf(kFruitTexts, "apple "), std::nullopt);
  EXPECT_EQ(ValueOf(kFruitTexts, ""), std::nullopt);
}

}  // namespace
}  // namespace kiv
