#include "mail/announce/announce.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::announce {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

AnnouncePaths paths() {
  const fs::path root = t::tree() / "state";
  return AnnouncePaths{root / "bus/messages.jsonl", root / "agents/registry.json", root};
}

void write_rows(const Json& agents) {
  t::write_file(paths().registry, json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", agents}}));
}

Json row(const char* name, const char* status, const char* session) {
  return Json{{"name", name}, {"status", status}, {"cwd", "/w"}, {"harness", "codex"},
              {"harness_session_id", session}, {"created_at", "2026-01-01T00:00:00Z"}};
}

std::vector<Json> bus() { return *mail_control_drain::read_bus(paths().bus); }

TEST(AnnounceAll, ReachesEveryLiveSessionOnce) {
  write_rows(Json::array({row("a", "idle", "ABC-1"), row("b", "busy", "ses_XyZ"), row("c", "exited", "dead-1"),
                          row("d", "live", "abc-1"), row("e", "orphaned", "orph")}));
  auto id = announce_all("Vera", "succession: ep-1", "one two  three", paths());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->rfind("jvmail-", 0), 0u);
  EXPECT_EQ(id->size(), 19u);
  auto lines = bus();
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  EXPECT_EQ(l["id"], *id);
  EXPECT_EQ(l["thread"], *id);
  EXPECT_EQ(l["to"], "fleet:all");
  EXPECT_EQ(l["kind"], "announce");
  EXPECT_EQ(l["word_count"], 3);
  EXPECT_EQ(l["meta"]["audience"], Json::array({"abc-1", "abc-1", "ses_XyZ"}));  // two names share one session
  EXPECT_EQ(l["meta"]["urgent"], true);
  EXPECT_EQ(l["meta"]["supersedes"], Json::array());
  EXPECT_FALSE(l.contains("from_session"));

  // The same subject again supersedes the earlier, still unexpired announcement.
  auto again = announce_all("Vera", "succession: ep-1", "x", paths());
  ASSERT_TRUE(again);
  EXPECT_EQ(bus().back()["meta"]["supersedes"], Json::array({*id}));
}

TEST(AnnounceAll, NoLiveRecipientIsARefusal) {
  write_rows(Json::array({row("c", "exited", "dead-1")}));
  auto none = announce_all("Vera", "s", "b", paths());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "announce send: no live recipients in scope \"all\"");
  EXPECT_FALSE(fs::exists(paths().bus));
}

TEST(AnnounceAll, SenderCheckAndRateLimit) {
  write_rows(Json::array({row("a", "idle", "s-1")}));
  auto jiv = announce_all("jiv", "s", "b", paths());
  ASSERT_FALSE(jiv);
  EXPECT_NE(jiv.error().find("mail sender 'jiv' is not a name"), std::string::npos) << jiv.error();

  const std::string recent = time_text::now_rfc3339_like();
  for (int i = 0; i < 6; ++i) {
    // An hour-old line no longer counts; six recent ones reach the limit.
    const std::string ts = i == 0 ? "2000-01-01T00:00:00Z" : recent;
    ASSERT_TRUE(append_line_open(paths().bus, Json{{"v", 1}, {"id", "m" + std::to_string(i)}, {"ts", ts},
                                                   {"from", "Vera"}, {"kind", "announce"}}));
  }
  auto fifth = announce_all("Vera", "s", "b", paths());
  ASSERT_TRUE(fifth) << fifth.error();
  auto limited = announce_all("Vera", "s", "b", paths());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(),
            "announce: refused: rate limit is 6 announcements per rolling hour and \"Vera\" already sent 6");
}

TEST(BusAppend, RotatesByTheSizeLimitAndReadsGenerationsOldestFirst) {
  ::setenv("JIV_BUS_MAX_BYTES", "5", 1);
  ::setenv("JIV_BUS_RETAIN", "2", 1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_line_open(paths().bus, Json{{"n", i}}));
  std::vector<int> seen;
  for (const auto& l : read_bus_segments(paths().bus)) seen.push_back(l["n"].get<int>());
  ::unsetenv("JIV_BUS_MAX_BYTES");
  ::unsetenv("JIV_BUS_RETAIN");
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));  // every append rotates; a third generation (line 0) is not kept
}

}  // namespace
}  // namespace jiv::announce
