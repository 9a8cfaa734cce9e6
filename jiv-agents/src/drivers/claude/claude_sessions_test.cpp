#include "drivers/claude/claude_sessions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_sessions;
using jiv::claude_ask::ClaudeHome;
using jiv::claude_ask::UnreachableReason;

namespace {

ClaudeHome home_at(const fs::path& root) {
  ClaudeHome h;
  h.home = root / "h";
  return h;
}

fs::path sessions(const ClaudeHome& h) { return h.home / ".claude" / "sessions"; }

void record(const fs::path& file, const std::string& json) { t::write_file(file, json); }

}  // namespace

TEST(ClaudeSessions, ResolvesABackgroundJob) {
  auto h = home_at(t::tree());
  auto s = sessions(h);
  record(s / "1.json", R"({"jobId":"a1","kind":"bg","sessionId":"s-no-sock"})");
  record(s / "2.json", R"({"jobId":"a1","kind":"bg","sessionId":"s-sock","messagingSocketPath":"/x.sock"})");
  record(s / "3.json", R"({"jobId":"a1","kind":"bg","sessionId":"s-sock-2","messagingSocketPath":"/y.sock"})");
  record(s / "4.json", R"({"jobId":"b2","kind":"interactive","sessionId":"s-int"})");
  record(s / "5.json", R"({"jobId":"c3","kind":"bg","sessionId":""})");
  record(s / "6.json", R"({"jobId":"d4","kind":"bg","sessionId":"s-d1","messagingSocketPath":""})");
  record(s / "7.json", "not json");
  EXPECT_EQ(resolve_session_uuid(h, "a1"), "s-sock");
  EXPECT_EQ(resolve_session_uuid(h, "b2"), std::nullopt);
  EXPECT_EQ(resolve_session_uuid(h, "c3"), std::nullopt);
  EXPECT_EQ(resolve_session_uuid(h, "d4"), "s-d1");
  EXPECT_EQ(resolve_session_uuid_at_spawn(h, ""), std::nullopt);
  EXPECT_EQ(resolve_session_uuids(h, {"a1", "d4", "zz"}),
            (std::map<std::string, std::string>{{"a1", "s-sock-2"}, {"d4", "s-d1"}}));
  EXPECT_TRUE(resolve_session_uuids(h, {}).empty());

  EXPECT_EQ(classify_orphan_reason(h, "d4"), UnreachableReason::SocketNull);
  EXPECT_EQ(classify_orphan_reason(h, "zz"), UnreachableReason::NotFound);
  EXPECT_EQ(classify_orphan_reason(h, "b2"), UnreachableReason::NotFound);
}

TEST(ClaudeSessions, HolderProvenByStartTime) {
  auto dir = t::tree() / "sess";
  const std::string sid = "0123abcd-1111-2222-3333-444455556666";
  // Start times: pid 100 started at the recorded second, 101 one second off, 102 two seconds off.
  const std::int64_t base_ms = 1767323045000;  // Fri Jan  2 03:04:05 2026 UTC
  auto start = [&](std::int64_t pid) -> std::optional<std::int64_t> {
    if (pid == 100) return base_ms + 400;
    if (pid == 101) return base_ms + 1000;
    if (pid == 102) return base_ms + 2000;
    if (pid == 103) return base_ms;
    return std::nullopt;
  };
  auto rec = [&](const std::string& f, int pid, const std::string& kind, const std::string& extra) {
    record(dir / f, R"({"sessionId":")" + sid + R"(","pid":)" + std::to_string(pid) + R"(,"kind":")" + kind + "\"" +
                        extra + "}");
  };
  const std::string at = R"(,"procStart":"Fri  Jan  2 03:04:05 2026")";

  EXPECT_EQ(session_record_holder({dir}, "", start).message(), "row carries no claude session id");
  EXPECT_EQ(session_record_holder({t::tree() / "none"}, sid, start).message(),
            "claude sessions dir unreadable: " + (t::tree() / "none").string());

  fs::create_directories(dir);
  rec("a.json", 1, "interactive", at);
  rec("b.json", 999, "interactive", at);  // gone
  rec("c.json", 102, "interactive", at);  // two seconds off: no holder, nothing remembered
  auto none = session_record_holder({dir}, sid, start);
  EXPECT_TRUE(std::holds_alternative<HolderAnswer::NotHeld>(none.v));
  EXPECT_EQ(none.message(), "no live claude process records session 0123abcd (1 record dir read)");
  EXPECT_EQ(session_record_holder({dir, dir}, sid, start).message(),
            "no live claude process records session 0123abcd (2 record dirs read)");

  rec("d.json", 103, "bg", R"(,"jobId":"j1")");  // no procStart
  auto unproven = session_record_holder({dir}, sid, start);
  EXPECT_TRUE(std::holds_alternative<HolderAnswer::Undetermined>(unproven.v));
  EXPECT_EQ(unproven.message(),
            "pid 103 records session 0123abcd but its procStart \"(missing)\" does not parse; refusing to name an "
            "unverified holder");

  rec("e.json", 101, "interactive", at);  // one second off still proves
  auto held = session_record_holder({dir}, sid, start);
  ASSERT_TRUE(std::holds_alternative<HolderAnswer::Held>(held.v));
  EXPECT_EQ(std::get<HolderAnswer::Held>(held.v).pid, 101u);
  EXPECT_EQ(held.message(), "pid 101 holds claude session 0123abcd (interactive record, start time matches)");

  rec("f.json", 100, "bg", at + R"(,"jobId":"j2")");
  rec("g.json", 100, "bg", at + R"(,"jobId":"j2")");  // the same process twice counts once
  auto both = session_record_holder({dir}, sid, start);
  EXPECT_EQ(both.message(), "pids 101, 100 both hold claude session 0123abcd");
  EXPECT_EQ(std::get<HolderAnswer::Held>(both.v).pid, std::nullopt);

  fs::remove(dir / "e.json");
  EXPECT_EQ(session_record_holder({dir}, sid, start).message(),
            "claude bg job j2 (pid 100) holds session 0123abcd; a bg job stops through claude, not a signal");
}

TEST(ClaudeSessions, HolderActionLine) {
  auto root = t::tree();
  t::EnvScope e({{"HOME", (root / "h").string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  fs::create_directories(root / "h" / ".claude" / "sessions");
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_holder_action({"s2", "", "s2"}), 0);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      R"J({"s2":{"held":false,"proven":false,"pid":null,"why":"no live claude process records session s2 (1 record dir read)"},)J"
      R"J("":{"held":null,"proven":false,"pid":null,"why":"row carries no claude session id"}})J"
      "\n");
}
