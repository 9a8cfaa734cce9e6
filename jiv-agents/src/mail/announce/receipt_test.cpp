/*
 * Runs announce_receipt and transcript_path against real files in a temporary tree, with
 * environment variables pointing the transcript stores into it. The receipt tests hand the bus
 * over as a vector, while new landed rows go to the bus file on disk; bus_lines reads that file
 * back to show what a run wrote. A second run sees those rows only when the test adds them to the
 * vector. The last test covers the lookup alone: its limits on depth and links, and which store is
 * searched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mail/announce/announce.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::announce {
namespace receipt_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

constexpr const char* kId = "jvmail-0123456789ab";

// The members are filled by position: bus, registry, chats, root.
AnnouncePaths paths() {
  const fs::path root = t::tree() / "state";
  return AnnouncePaths{root / "bus/messages.jsonl", root / "agents/registry.json", root / "chats", root};
}

Json announcement(const std::string& id, std::vector<std::string> audience) {
  return Json{{"v", 1}, {"id", id}, {"from", "ops"}, {"kind", "announce"}, {"meta", {{"audience", audience}}}};
}

// Carries the session in both meta.session and "to", like the rows the code writes.
Json landed(const std::string& id, const std::string& session) {
  return Json{{"id", "jvmail-ffffffffffff"}, {"to", session}, {"kind", "landed"},
              {"meta", {{"landed", id}, {"session", session}}}};
}

// The transcripts of this test: Claude's under projects/, Codex's under sessions/.
struct Stores {
  // Held as a member so that both overrides last as long as the Stores object at the top of a
  // test.
  t::EnvScope env{{{"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()},
                   {"JIV_CODEX_SESSIONS_DIR", (t::tree() / "sessions").string()}}};
};

// A bus file that was never written reads as no rows.
std::vector<Json> bus_lines() {
  return mail_control_drain::read_bus(paths().bus).value_or(std::vector<Json>{});
}

// The home directory is never created. Tests using Stores override both store locations, so no
// default under home is looked at.
Json receipt_of(const std::vector<Json>& bus, const Json& ann, const std::string& id = kId) {
  return announce_receipt(bus, ann, id, paths(), t::tree() / "home");
}

// Gives "session=state" in audience order with repeats kept, so one comparison checks order and
// state together.
std::vector<std::string> states(const Json& r) {
  std::vector<std::string> out;
  for (const auto& s : r["sessions"]) out.push_back(s["session"].get<std::string>() + "=" + s["state"].get<std::string>());
  return out;
}

// Of the three wakes one counts: the second has another result and the third names another
// announcement. s-late has landed but is not in the empty audience, which makes it late.
TEST(AnnounceReceipt, ZeroAudienceStillCountsWakesAndLateLandings) {
  Stores stores;
  const Json ann = announcement(kId, {});
  const std::vector<Json> bus = {
      ann,
      landed(kId, "s-late"),
      Json{{"kind", "announce-wake"}, {"meta", {{"announce", kId}, {"result", "woken"}}}},
      Json{{"kind", "announce-wake"}, {"meta", {{"announce", kId}, {"result", "asleep"}}}},
      Json{{"kind", "announce-wake"}, {"meta", {{"announce", "jvmail-other0000000"}, {"result", "woken"}}}},
  };
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(json_text::compact_dumps(receipt_of(bus, ann)),
            R"({"id":"jvmail-0123456789ab","audience":0,"landed":0,"pending":0,"woken":1,"unverified":0,"late":1,)"
            R"("sessions":[]})");
}

TEST(AnnounceReceipt, EachAudienceSessionFromTheBusOrItsTranscript) {
  Stores stores;
  // s-bus landed by a row and has no transcript; s-quiet's transcript lacks the id;
  // s-none has none; s-json holds the envelope inside a JSON string; s-codex a header line.
  t::write_file(t::tree() / "projects/p/s-quiet.jsonl", "{\"text\":\"nothing here\"}\n");
  // On disk the quotes inside the JSON string are escaped, while the pattern expects bare ones, so
  // this match depends on transcript_plain_text decoding the string first.
  t::write_file(t::tree() / "projects/p/s-json.jsonl",
                std::string("{\"content\":\"<jiv_mail from=\\\"ops\\\" id=\\\"") + kId + "\\\">hi</jiv_mail>\"}\n");
  // The header is on the second line and ends in CRLF, which exercises both the line splitting and
  // the dropped carriage return. The bytes c2 b7 are the middle dot in UTF-8.
  t::write_file(t::tree() / "sessions/2026/01/rollout-s-codex.jsonl",
                std::string("x\r\n`@ops \xc2\xb7 ") + kId + "`\r\nbody\r\n");
  const Json ann = announcement(kId, {"s-bus", "s-quiet", "s-none", "s-json", "s-codex", "s-json"});
  const std::vector<Json> bus = {ann, landed(kId, "s-bus")};
  const Json r = receipt_of(bus, ann);
  EXPECT_EQ(states(r), (std::vector<std::string>{"s-bus=landed", "s-quiet=pending", "s-none=unverified",
                                                 "s-json=landed", "s-codex=landed", "s-json=landed"}));
  EXPECT_EQ(r["audience"], 6);
  // s-bus, s-codex and both entries of s-json make 4. s-bus gets no new row below, because the bus
  // already had one.
  EXPECT_EQ(r["landed"], 4);
  EXPECT_EQ(r["pending"], 1);
  EXPECT_EQ(r["unverified"], 1);
  EXPECT_EQ(r["late"], 0);
  // One landed row per session proven this run, even for one listed twice.
  const auto rows = bus_lines();
  // Fatal on a mismatch, because the checks below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "ts", "thread", "from", "to", "kind", "word_count", "meta",
                                            "body"}));
  EXPECT_EQ(rows[0]["to"], "s-json");
  EXPECT_EQ(rows[0]["meta"], (Json{{"landed", kId}, {"session", "s-json"}}));
  EXPECT_EQ(rows[1]["to"], "s-codex");

  // The next run reads the landings from the bus: no transcript is needed and
  // nothing more is written.
  fs::remove_all(t::tree() / "projects");
  fs::remove_all(t::tree() / "sessions");
  // The written rows are added by hand, standing in for a fresh read of the bus.
  std::vector<Json> again = bus;
  for (auto& row : rows) again.push_back(row);
  again.push_back(landed(kId, "s-json"));  // a second status run's duplicate row
  const Json r2 = receipt_of(again, ann);
  EXPECT_EQ(r2["landed"], 4);
  // s-quiet was pending and is now unverified: a pending state is not recorded, and its transcript
  // is gone.
  EXPECT_EQ(r2["unverified"], 2);
  EXPECT_EQ(r2["late"], 0);
  EXPECT_EQ(bus_lines().size(), 2u);
}

TEST(AnnounceReceipt, AnIdIsMatchedLiterallyNeverAsAPattern) {
  Stores stores;
  // "a.c" as a pattern would match the envelope of "abc".
  t::write_file(t::tree() / "projects/p/s1.jsonl", "<jiv_mail from=\"ops\" id=\"jvmail-abc\">x</jiv_mail>\n");
  t::write_file(t::tree() / "projects/p/s2.jsonl", "<jiv_mail from=\"ops\" id=\"jvmail-a.c\">x</jiv_mail>\n");
  const Json ann = announcement("jvmail-a.c", {"s1", "s2"});
  EXPECT_EQ(states(receipt_of({ann}, ann, "jvmail-a.c")), (std::vector<std::string>{"s1=pending", "s2=landed"}));
  // An open bracket alone is not a valid pattern. Unquoted it would fail to compile and give
  // unverified, so pending shows that it was searched for as plain text.
  const Json open = announcement("(", {"s1"});
  EXPECT_EQ(states(receipt_of({open}, open, "(")), (std::vector<std::string>{"s1=pending"}));
}

TEST(AnnounceReceipt, WithoutHomeTheDefaultStoresLieUnderTheWorkingDirectory) {
  t::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}, {"JIV_CODEX_SESSIONS_DIR", std::nullopt},
                   {"CODEX_HOME", std::nullopt}, {"HOME", std::nullopt}});
  t::write_file(t::tree() / "cwd/.claude/projects/p/s1.jsonl", std::string("`@ops \xc2\xb7 ") + kId + "`\n");
  t::write_file(t::tree() / "cwd/.codex/sessions/x-s2.jsonl", "nothing\n");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked.
  fs::current_path(t::tree() / "cwd");
  const Json ann = announcement(kId, {"s1", "s2"});
  // With an empty home the defaults become the relative paths .claude/projects and
  // .codex/sessions. s2 is missing from the first store and found in the second, where its
  // transcript lacks the id.
  const Json r = announce_receipt({ann}, ann, kId, paths(), fs::path());
  fs::current_path(before);
  EXPECT_EQ(states(r), (std::vector<std::string>{"s1=landed", "s2=pending"}));
}

TEST(TranscriptPath, FoundInEitherStoreWithoutFollowingLinks) {
  const fs::path home = t::tree() / "h";
  t::write_file(home / ".codex/sessions/2026/01/02/rollout-x-ses_c.jsonl", "{}");
  t::write_file(home / ".claude/projects/p/ses_k.jsonl", "{}");
  t::write_file(t::tree() / "elsewhere/deep/rollout-ses_l.jsonl", "{}");
  t::write_file(t::tree() / "elsewhere/ses_m.jsonl", "{}");
  // ses_l and ses_m can be reached only through these two links, so finding either would mean a
  // link was followed.
  fs::create_directory_symlink(t::tree() / "elsewhere", home / ".codex/sessions/link");
  fs::create_directory_symlink(t::tree() / "elsewhere", home / ".claude/projects/link");
  t::EnvScope env({{"JIV_CODEX_SESSIONS_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt},
                   {"JIV_CLAUDE_PROJECTS_DIR", std::nullopt}});
  EXPECT_EQ(transcript_path(home, "ses_c", true), home / ".codex/sessions/2026/01/02/rollout-x-ses_c.jsonl");
  EXPECT_EQ(transcript_path(home, "ses_k", false), home / ".claude/projects/p/ses_k.jsonl");
  EXPECT_EQ(transcript_path(home, "ses_k", true), std::nullopt);
  EXPECT_EQ(transcript_path(home, "ses_l", true), std::nullopt);
  EXPECT_EQ(transcript_path(home, "ses_m", false), std::nullopt);
  {
    t::EnvScope codex_home("CODEX_HOME", (t::tree() / "elsewhere").string());
    // The walk starts with depth 6 at sessions, so a has 5 and e has 1. f would get 0 and is not
    // opened, which hides ses_n, while ses_o in e is still found.
    t::write_file(t::tree() / "elsewhere/sessions/a/b/c/d/e/f/too-deep-ses_n.jsonl", "{}");
    t::write_file(t::tree() / "elsewhere/sessions/a/b/c/d/e/ok-ses_o.jsonl", "{}");
    EXPECT_EQ(transcript_path(home, "ses_n", true), std::nullopt);
    EXPECT_EQ(transcript_path(home, "ses_o", true), t::tree() / "elsewhere/sessions/a/b/c/d/e/ok-ses_o.jsonl");
  }
}

}  // namespace
}  // namespace receipt_test
}  // namespace jiv::announce
