/*
 * Runs the update-journal verb against a journal in the test tree and a fake jiv program that
 * takes the place of the mail sender. with() builds the common flags, update() runs the verb,
 * journaled() reads the events back, and calls() reads what the fake recorded. The journal and the
 * fake share that tree, so tests that expect a write or a mail create both directories first.
 */
#include "client/verbs/update_journal.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::client_verbs {
namespace update_journal_test {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;

fs::path journal() { return t::tree() / "j" / "events.jsonl"; }
fs::path fake_dir() { return t::tree() / "fake"; }

std::vector<Json> journaled() {
  std::vector<Json> out;
  auto rows = event_store::query_events(journal(), event_store::EventQuery{});
  // A non-fatal check, because a function that returns a value cannot use the ASSERT form; on
  // failure the list stays empty.
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : *rows) out.push_back(*json_text::parse(r.line));
  return out;
}

// One JSON object per run of the fake program. A file that does not exist yields no calls, so a
// size of zero also means that nothing was started.
std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(fake_dir() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto v = json_text::parse(line)) out.push_back(*v);
  return out;
}

std::vector<Json> mail_calls() {
  std::vector<Json> out;
  for (auto& c : calls()) out.push_back(c["argv"]);
  return out;
}

int update(const std::vector<std::string>& words, uint64_t limit = kUpdateMailLimitSecs) {
  // Points the fake program at the directory that calls() reads, so it has to be set before the
  // verb starts it.
  t::EnvScope env("JIV_FAKE_DIR", fake_dir().string());
  return run_update_journal_within(words, limit);
}

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> w = {"--events", journal().string(), "--mail-from", t::fake_bin("jiv").string()};
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

TEST(UpdateJournal, AFailedUpdateJournalsItsStageAndReasonAndMailsTheLeads) {
  fs::create_directories(journal().parent_path());
  fs::create_directories(fake_dir());
  ASSERT_EQ(update(with({"--type", "failed", "--rc", "2"})), 0);
  ASSERT_EQ(update(with({"--type", "failed"})), 0);
  auto rows = journaled();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "jiv_update_failed");
  EXPECT_EQ(rows[0]["source"], "python");
  // Stage and reason were filled in by the verb, and the order is that of its flag table, not the
  // alphabet.
  EXPECT_EQ(json_text::compact_dumps(rows[0]["data"]), R"({"rc":"2","stage":"install","reason":"install exited 2"})");
  EXPECT_EQ(rows[1]["data"]["reason"], "install exited unknown");
  // Equal length shows whole seconds with a Z and no fraction, without depending on the clock.
  EXPECT_EQ(rows[0]["ts"].get<std::string>().size(), std::string("2026-01-01T00:00:00Z").size());
  auto calls = mail_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Json{"agents", "mail", "team", "--scope", "leads", "--subject", "jiv-update",
                            "jiv doctor update FAILED: install exited 2."}));
}

TEST(UpdateJournal, InstalledMailsTheFirstEightDigitsOfTheOldRevAndStartedMailsNothing) {
  fs::create_directories(journal().parent_path());
  fs::create_directories(fake_dir());
  const std::string old_rev = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(update(with({"--type", "started"})), 0);
  ASSERT_EQ(update(with({"--type", "installed", "--new-rev", "feedbeef", "--old-rev", old_rev})), 0);
  auto calls = mail_calls();
  // Both runs named a mail program, yet only the installed one used it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), "jiv doctor update installed feedbeef (was 01234567).");
  // The event keeps all forty digits; only the mail text is shortened to eight.
  EXPECT_EQ(journaled()[1]["data"]["old_rev"], old_rev);
}

TEST(UpdateJournal, AHangingMailProgramIsKilledAndTheVerbStillSucceeds) {
  fs::create_directories(journal().parent_path());
  fs::create_directories(fake_dir() / "knobs");
  t::write_file(fake_dir() / "knobs" / "FAKE_JIV_HANG", "1");
  // The limit of one second replaces the default of 60, so the test waits about that long. A mail
  // that times out still leaves exit code 0.
  EXPECT_EQ(update(with({"--type", "installed"}), 1), 0);
  auto ran = calls();
  ASSERT_EQ(ran.size(), 1u);
  // Signal 0 only asks whether the process exists. If no pid was recorded, the fallback 0
  // addresses the test's own process group, where the call succeeds and the check fails, so a
  // missing pid cannot pass unnoticed.
  EXPECT_NE(::kill(ran[0].value("pid", 0), 0), 0) << "the hung mail program is gone";
  EXPECT_EQ(journaled().size(), 1u);
}

TEST(UpdateJournal, UsageErrorsTouchNothing) {
  struct Case {
    std::vector<std::string> words;
    int code;
  } cases[] = {
      {{"x"}, 2},
      {{"--events", journal().string(), "--new-rev"}, 2},
      {{"--events", journal().string(), "--bogus"}, 2},
      {{"--events", journal().string(), "--bogus", "v"}, 2},
      {{"--type", "failed"}, 2},
      {{"--events", journal().string()}, 2},
      {{"--events", journal().string(), "--type", "done"}, 2},
  };
  // These words skip with(), so no mail program is named, and each list fails before the append.
  for (const auto& c : cases) EXPECT_EQ(update(c.words), c.code);
  EXPECT_FALSE(fs::exists(journal()));
}

}  // namespace update_journal_test
}  // namespace jiv::client_verbs
