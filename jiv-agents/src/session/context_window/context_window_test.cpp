#include "session/context_window/context_window.h"

#include <gtest/gtest.h>

using jiv::context_window::window_for_model;

TEST(ContextWindow, IdBasedDefaults) {
  struct Case {
    const char* model;
    std::uint64_t window;
  } cases[] = {
      {"claude-opus-4-6[1m]", 1000000}, {"glm-5.2", 1000000}, {"x-sonnet-4-6-y", 1000000}, {"Opus-4-6", 200000},
      {"gpt-6-astra", 200000},          {"", 200000},         {"claude-haiku-4", 200000},  {"fable-5-mini", 1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(window_for_model(c.model), c.window) << c.model;
}
