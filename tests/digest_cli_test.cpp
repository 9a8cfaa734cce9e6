// `jiv-agents digest` through the built program: a project journal and a
// state-root journal written through the event store (one line torn in the
// live journal), a ledger naming the session's worktree, and the summary the
// verb prints, which must equal the fold over every stored line untyped.
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fleet/digest/digest.h"
#include "journal/event_store/append.h"
#include "loopcheck/engine/holds.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string envelope(const std::string& type, const std::string& ts, ordered_json data) {
  return ordered_json{{"ts", ts}, {"type", type}, {"source", "hook"}, {"data", std::move(data)}}.dump();
}

class DigestCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work / ".jiv");
    // The state root is the agents home's parent.
    fs::create_directories(state / "agents");
    write_file(state / "ledger.json",
               R"({"entries":[{"session_id":"s-a","worktree":"/w/trees/feat-y","timestamp":"2025-03-01T00:00:05Z",)"
               R"("cost_usd":1.5,"pr_number":12,"pr_url":"https://h/pr/12"}]})");
  }
  void put(const fs::path& journal, const std::string& line) {
    auto r = event_store::append_envelope(journal, line);
    ASSERT_TRUE(r) << r.error().message() << " " << line;
  }
  ProcResult agents(std::vector<std::string> args) const {
    args.insert(args.begin(), bin("jiv-agents").string());
    RunOptions o;
    o.cwd = work.string();
    o.env["JIV_AGENTS_HOME"] = (state / "agents").string();
    o.env["CI"] = std::nullopt;
    return run(args, o);
  }
  // The fold over every stored line of both journals, as the untyped read gives them.
  std::string untyped_fold(const std::string& session, std::uint64_t since) const {
    std::string text;
    for (const fs::path& j : {project, global}) {
      auto lines = loopcheck::review_findings::event_lines_of(j, {});
      EXPECT_TRUE(lines) << j;
      if (!lines) continue;
      for (const auto& l : *lines) text += l + "\n";
    }
    return digest::fold_since(text, read_file(state / "ledger.json"), session, digest::Since::epoch(since))
               .to_json()
               .dump();
  }
  const fs::path work = tree() / "work";
  const fs::path state = tree() / "st";
  const fs::path project = work / ".jiv" / "events.jsonl";
  const fs::path global = state / "events.jsonl";
};

TEST_F(DigestCli, PrintsTheSummaryOfTheTypedReadsEqualToTheUntypedFold) {
  const auto block = envelope("loop_check", "2025-03-01T00:00:10Z",
                              {{"session_id", "s-a"}, {"decision", "block"}, {"ci", "FAILURE: test"},
                               {"fingerprint", "h1|OPEN|FAILURE|none"}});
  put(project, block);
  put(global, block);  // the same event in both journals counts once
  put(project, envelope("loop_check", "2025-03-01T00:00:20Z",
                        {{"session_id", "s-a"}, {"decision", "allow"}, {"ci", "SUCCESS"}, {"pr_state", "OPEN"},
                         {"reviewed", true}, {"fingerprint", "h2|OPEN|SUCCESS|none"}}));
  put(global, envelope("loop_check", "2025-03-01T00:00:30Z",
                       {{"session_id", "s-a"}, {"decision", "block"}, {"intent", "ship"},
                        {"fingerprint", "h3|OPEN|SUCCESS|none"}}));
  // Before the since-point, another session, and types the fold does not read.
  put(global, envelope("loop_check", "2025-02-01T00:00:00.500Z", {{"session_id", "s-a"}, {"fingerprint", "old"}}));
  put(global, envelope("loop_check", "2025-03-01T00:00:40Z", {{"session_id", "s-b"}, {"fingerprint", "zz"}}));
  put(global, envelope("lead_checkin", "2025-03-01T00:00:41Z", {{"session_id", "s-a"}, {"scope", "alpha"}, {"change", "x"}}));
  // A torn line in the live journal, not yet in the store.
  {
    std::string live = read_file(global);
    write_file(global, live + "{\"ts\":\"2025-03-01T00:00:50Z\",\"type\":\"loop_ch\n");
  }

  const std::uint64_t since = 1740787200;  // 2025-03-01T00:00:00Z
  auto r = agents({"digest", "--session", "feat-y", "--since-epoch", std::to_string(since), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  const auto got = ordered_json::parse(r.out);
  EXPECT_EQ(got.dump(), untyped_fold("feat-y", since));
  EXPECT_EQ(got["commits"], 2);
  EXPECT_EQ(got["blocked_episodes"], 2);
  EXPECT_EQ(got["state"], "blocked");
  EXPECT_EQ(got["skipped_lines"], 1);
  EXPECT_EQ(got["lines"], ordered_json::array({"! 2 blocks (last: ship) - UNRESOLVED", "PR #12 OPEN - CI SUCCESS - reviewed",
                                                "2 commits - $1.50 - state: blocked"}));

  // The session named by its own id is the whole key set: the session filter reads it.
  auto one = agents({"digest", "--session", "s-a", "--since-epoch", std::to_string(since), "-J"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(ordered_json::parse(one.out).dump(), untyped_fold("s-a", since));

  auto text = agents({"digest", "--session=feat-y", "--since-epoch", std::to_string(since)});
  EXPECT_EQ(text.out, "! 2 blocks (last: ship) - UNRESOLVED\nPR #12 OPEN - CI SUCCESS - reviewed\n"
                      "2 commits - $1.50 - state: blocked\n");
}

TEST_F(DigestCli, ReadsNothingItCannotAndRefusesBadWordsWithExitTwo) {
  auto quiet = agents({"digest", "--session", "nobody"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  auto json = agents({"digest", "--session", "nobody", "--events", (tree() / "missing.jsonl").string(), "--ledger",
                      (tree() / "nope.json").string(), "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out,
            R"({"session":"nobody","since":"","commits":0,"pr_number":null,"pr_url":null,"pr_state":null,"ci":null,)"
            R"("reviewed":false,"blocked_episodes":0,"last_block_reason":null,"resolved":false,"cost_usd":0.0,)"
            R"("state":"working","skipped_lines":0,"lines":[]})"
            "\n");
  // The digest writes nothing: no store was made beside a missing journal.
  EXPECT_FALSE(fs::exists(work / ".jiv" / "events.db"));
  EXPECT_EQ(files_under(work / ".jiv").size(), 0u);

  for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"digest"}, "digest needs --session"},
           {{"digest", "--session", "s", "--bogus"}, "unknown digest flag: --bogus"},
           {{"digest", "--session", "s", "--since-epoch", "x"}, "--since-epoch needs a non-negative integer"},
       }) {
    auto r = agents(words);
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_EQ(r.err, "jiv-agents: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace jiv::testing
