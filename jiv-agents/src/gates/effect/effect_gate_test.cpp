#include "gates/effect/effect_gate.h"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "hooks/core/payload.h"
#include "hooks/core/testing/payload_spellings.h"
#include "store/store_conn/store_conn.h"

namespace jiv::effect_gate {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The last request the approvals store of `cwd` holds: "tool|effect|session".
std::string last_request(const fs::path& cwd) {
  auto store = approvals_store(cwd);
  if (!store) return "no store";
  auto conn = store_conn::open_read(*store);
  if (!conn) return conn.error().message();
  auto row = conn->query_text(
      "SELECT tool || '|' || effect || '|' || session_id FROM effect_requests ORDER BY id DESC LIMIT 1");
  if (!row) return row.error().message();
  return row->value_or("none");
}

// Every spelling of a call that still says it is recorded as the plain form is;
// one that cannot be read is still recorded, and allowed as the gate allows what
// it cannot read.
TEST(EffectGateSpellings, OddPayloadEncodingsAreRecordedAsThePlainForm) {
  fs::path cwd = testing::tree() / "w";
  fs::create_directories(cwd);
  const Json calls[] = {
      Json{{"tool_name", "Bash"}, {"session_id", "s1"}, {"tool_input", {{"command", "gh pr merge 7"}}}},
      Json{{"tool_name", "Edit"}, {"session_id", "s2"}, {"tool_input", {{"file_path", "/w/a.rs"}}}},
  };
  for (const auto& plain : calls) {
    ASSERT_EQ(judge(plain, cwd), std::nullopt);
    const std::string want = last_request(cwd);
    ASSERT_EQ(want, plain["tool_name"].get<std::string>() + "|" + effect_of(plain["tool_name"].get<std::string>()) +
                        "|" + plain["session_id"].get<std::string>());
    for (const auto& s : testing::spellings_of(plain)) {
      SCOPED_TRACE(s.name + ": " + s.text);
      hook::StdinPayload in{s.text, ""};
      Json p = hook::tool_payload(in);
      EXPECT_EQ(in.fault.empty(), s.judged) << in.fault;
      EXPECT_EQ(judge(p, cwd), std::nullopt);
      if (s.judged) {
        EXPECT_EQ(last_request(cwd), want);
      }
    }
  }
}

}  // namespace
}  // namespace jiv::effect_gate
