// The daemon's attention arm end to end: a question journaled through the
// question intake gets its page in the question folder on the arm's first pass,
// and the pass journals its tick row.

#include <gtest/gtest.h>

#include "daemon_support.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace jiv::testing::daemon_support;
using jiv::json_text::Json;

namespace {

fs::path repo() { return t::tree() / "repo"; }

TEST(AttentionArmDaemon, AnOpenQuestionGetsItsPageAndTheTickItsRow) {
  // The pin below names this directory as its `storage_root`, so it is made a git repository
  // before the question is filed.
  ASSERT_EQ(t::run({"/usr/bin/git", "init", "-q", repo().string()}).exit_code, 0);
  const Json pin{{"question", "Rotate the staging deploy key?"}, {"ask", "rotate it now"}, {"subject", "deploy-key"},
                 {"node", "n-7"}, {"blocks", Json::array({"n-7"})}, {"session_id", "s-abc"}, {"asker", "w1"},
                 {"storage_root", repo().string()}};
  t::RunOptions intake;
  intake.input = pin.dump();
  const auto asked = t::run({t::bin("jiv-agents").string(), "question-intake"}, intake);
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  // Output that does not parse becomes a null value, so a bad receipt fails the string check below
  // and prints itself instead of throwing here.
  const auto qid = jiv::json_text::parse(asked.out).value_or(Json())["qid"];
  ASSERT_TRUE(qid.is_string()) << asked.out;

  // Declared before the daemon starts, so it is already in scope when a fatal assertion leaves the
  // test early.
  DaemonReaper reaper;
  auto o = ticking_every(daemon_env(/*idle_secs=*/600), 100);
  // The arm's own commands (a bounce, a notice) go to the stand-in.
  o.env["JIV_BIN"] = t::fake_bin("jiv").string();
  o.env["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  const pid_t pid = start_daemon_directly(o);
  ASSERT_GT(pid, 0);
  // Reads the journal afresh on each call, which is what lets the wait below see a row that
  // arrives later.
  auto attention_rows = [] {
    std::vector<Json> out;
    for (auto& e : events_of("control_plane_tick"))
      if (e["data"]["arm"] == "attention") out.push_back(e["data"]);
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return !attention_rows().empty(); }, std::chrono::seconds(60)))
      << t::read_file(agents_home() / "daemon.stderr.log");
  const Json row = attention_rows().front();
  EXPECT_EQ(row["interval_s"], 30);
  EXPECT_GE(row["acted"].get<int>(), 1) << row;

  const fs::path cache = agents_home().parent_path() / "attention" / "items.json";
  ASSERT_TRUE(fs::exists(cache));
  const Json items = Json::parse(t::read_file(cache));
  ASSERT_EQ(items["items"].size(), 1u) << items;
  EXPECT_EQ(items["items"][0]["id"], qid);
  // The folder is taken from the arm's own cache file, so the test does not assume where the pages
  // go.
  const fs::path vault = items["questions_dir"].get<std::string>();
  std::vector<std::string> pages;
  // `questions.md` is left out so that the count covers only pages of single questions.
  for (const auto& e : fs::directory_iterator(vault))
    if (e.path().extension() == ".md" && e.path().filename() != "questions.md") pages.push_back(e.path().string());
  ASSERT_EQ(pages.size(), 1u);
  // The id must stand between dashes in the path: an id `q1` would need `-q1-`.
  EXPECT_NE(pages[0].find("-" + qid.get<std::string>() + "-"), std::string::npos) << pages[0];
  EXPECT_NE(t::read_file(pages[0]).find("question_id: " + qid.get<std::string>()), std::string::npos);
  EXPECT_TRUE(fs::exists(vault / "questions.base"));
}

}  // namespace
