// The one way an enumeration maps to and from its exact texts: a table of pairs, read both ways.
//
//   constexpr EnumTexts<Color, 2> kColorTexts = {{{Color::Red, "red"}, {Color::Blue, "blue"}}};
//   TextOf(kColorTexts, Color::Red) == "red";  ValueOf(kColorTexts, "blue") == Color::Blue
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv {

template <class E, size_t N>
using EnumTexts = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; empty for a value the table does not list.
template <class E, size_t N>
constexpr std::string_view TextOf(const EnumTexts<E, N>& table, E value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return {};
}

// The value whose text is exactly `text` (case and all), or nothing.
template <class E, size_t N>
constexpr std::optional<E> ValueOf(const EnumTexts<E, N>& table, std::string_view text) {
  for (const auto& [v, t] : table) {
    if (t == text) return v;
  }
  return std::nullopt;
}

}  // namespace kiv
