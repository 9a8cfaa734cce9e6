#include "daemon/thread_row/thread_identity.h"

#include <functional>

#include <gtest/gtest.h>

namespace jiv::thread_row {
namespace {

TEST(ThreadIdentity, RowsAndTheirIdentity) {
  auto base = [] {
    state::RegistryEntry e;
    e.name = "t";
    e.harness = "codex";
    e.host_mode = "interactive";
    e.harness_session_id = "thr-123456789";
    e.cwd = "  /work/dir \t";
    return e;
  };
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&)> edit;
    bool thread_row;
    std::string refusal;  // empty: usable
  };
  const Case cases[] = {
      {"usable", [](auto&) {}, true, ""},
      {"legacy provider", [](auto& e) { e.harness.reset(), e.legacy_provider = "codex"; }, true, ""},
      {"empty harness falls to legacy", [](auto& e) { e.harness = "", e.legacy_provider = "codex"; }, true, ""},
      {"short id", [](auto& e) { e.short_id = "abc"; }, false, ""},
      {"mux pane",
       [](auto& e) {
         e.mux = state::MuxRef{"s", 1};
       },
       false, ""},
      {"headless", [](auto& e) { e.host_mode = "headless"; }, false, ""},
      {"other harness", [](auto& e) { e.harness = "claude"; }, false, ""},
      {"missing id", [](auto& e) { e.harness_session_id.reset(); }, true,
       "codex thread row 't' is missing harness_session_id"},
      {"blank id", [](auto& e) { e.harness_session_id = " \u3000 "; }, true,
       "codex thread row 't' is missing harness_session_id"},
      {"eight bytes", [](auto& e) { e.harness_session_id = "12345678"; }, true,
       "codex thread row 't' requires a full harness_session_id, got \"12345678\""},
      {"nine bytes", [](auto& e) { e.harness_session_id = "123456789"; }, true, ""},
      {"trailing space", [](auto& e) { e.harness_session_id = "123456789 "; }, true,
       "codex thread row 't' requires a full harness_session_id, got \"123456789 \""},
      {"inner no-break space", [](auto& e) { e.harness_session_id = "1234\u00a056789"; }, true,
       "codex thread row 't' requires a full harness_session_id, got \"1234\u00a056789\""},
      {"quote escaped", [](auto& e) { e.harness_session_id = "a\"b\tc"; }, true,
       "codex thread row 't' requires a full harness_session_id, got \"a\\\"b\\tc\""},
      {"same codex copy", [](auto& e) { e.codex_session_id = "thr-123456789"; }, true, ""},
      {"mismatched copy", [](auto& e) { e.codex_session_id = "thr-987654321"; }, true,
       "codex thread row 't' has mismatched harness_session_id and codex_session_id"},
      {"blank cwd", [](auto& e) { e.cwd = "   "; }, true, "codex thread row 't' is missing cwd"},
  };
  for (const auto& c : cases) {
    auto e = base();
    c.edit(e);
    EXPECT_EQ(is_codex_thread_entry(e), c.thread_row) << c.name;
    auto id = codex_thread_resume_identity(e);
    if (!c.thread_row) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(id)) << c.name;
    } else if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<ThreadIdentity>(id)) << c.name;
      EXPECT_EQ(std::get<ThreadIdentity>(id).thread_id, *e.harness_session_id);
      EXPECT_EQ(std::get<ThreadIdentity>(id).cwd, "/work/dir");
    } else {
      ASSERT_TRUE(std::holds_alternative<IdentityRefusal>(id)) << c.name;
      EXPECT_EQ(std::get<IdentityRefusal>(id).text, c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace jiv::thread_row
