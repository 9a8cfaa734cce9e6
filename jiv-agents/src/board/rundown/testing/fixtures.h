#pragma once
// The rundown tests' fixtures written as JSON text.

#include <gtest/gtest.h>

#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::rundown::testing {

/// The value of a fixture's JSON text; a test failure and null when it does not parse.
inline json_text::Json json_fixture(std::string_view text) {
  auto v = json_text::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json_text::Json();
}

}  // namespace jiv::rundown::testing
