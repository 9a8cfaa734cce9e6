#include "mail/hold_label/hold_label.h"

#include <gtest/gtest.h>

namespace jiv::hold_label {
namespace {

using json_text::Json;

TEST(HoldLabel, ConversationWinsThenDoNotDisturb) {
  const std::string talk = "mail held while the user talks to you (machine-armed; lifts about 2 min after your answer)";
  struct Case {
    const char* value;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {R"({"conversation": true, "clock_live": true})", talk},
      {R"({"conversation": "true", "clock_live": true})", "DND on"},
      {R"({"clock_live": false, "delivery_policy": "bus-only"})", "DND on"},
      {R"({"clock_live": false, "delivery_policy": "inject"})", std::nullopt},
      {R"({"clock_live": "yes"})", std::nullopt},
      {"null", std::nullopt},
      {R"(["conversation"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hold_attention(Json::parse(c.value)), c.label) << c.value;
}

}  // namespace
}  // namespace jiv::hold_label
