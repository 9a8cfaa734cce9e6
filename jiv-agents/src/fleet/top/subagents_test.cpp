/*
 * Checks the subagent scan against real files in temporary project trees. Each test fills a tree
 * through Projects, which sets modification times relative to kNow, and passes the same kNow to
 * subagent_section(), so ages come out exact however long the test runs. The tests cover the
 * window's edges, file filtering, duplicate ids, the read limit, and a store that is missing or
 * not a directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "fleet/top/top.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv::agents_top;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::now();

struct Projects {
  fs::path root;
  // The counter gives every instance its own root, so transcripts of one test do not appear in
  // another.
  Projects() {
    static int n = 0;
    root = jiv::testing::tree() / ("projects-" + std::to_string(++n));
    fs::create_directories(root);
  }
  // A transcript under project/session/subagents, modified `age` before now.
  fs::path add(const std::string& session, const std::string& file, const std::string& first_line,
               std::chrono::milliseconds age, const std::string& project = "proj") {
    const fs::path p = root / project / session / "subagents" / file;
    // The second line lacks the row fields, so a reader that went past the first line feed would
    // be noticed.
    jiv::testing::write_file(p, first_line + "\n{\"more\":1}\n");
    set_age(p, age);
    return p;
  }
  static void set_age(const fs::path& p, std::chrono::milliseconds age) {
    // The age is taken off in system time and then converted to the file clock, whose epoch may
    // differ. A negative age gives a time in the future.
    const auto at = std::chrono::file_clock::from_sys(kNow - age);
    fs::last_write_time(p, std::chrono::time_point_cast<fs::file_time_type::duration>(at));
  }
};

// An empty id leaves the agentId key out, while an empty session stays in as "". The two reach
// different fallbacks in the scan.
std::string line(const std::string& id, const std::string& session = "0123456789abcdef") {
  std::string s = "{";
  if (!id.empty()) s += R"("agentId":")" + id + R"(",)";
  s += R"("sessionId":")" + session + R"(","gitBranch":"main","cwd":"/w"})";
  return s;
}

std::vector<std::string> ids(const Json& section) {
  std::vector<std::string> out;
  for (const auto& r : section["rows"]) out.push_back(r["agent_id"]);
  return out;
}

using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace

TEST(TopSubagents, TheScanWindowAndTheRowFields) {
  Projects p;
  // Half a second over the window still counts as 7200 whole seconds and is kept; the next file,
  // at 7201, is not.
  p.add("s1", "agent-edge.jsonl", line("edge"), seconds(7200) + milliseconds(500));
  p.add("s1", "agent-out.jsonl", line("out"), seconds(7201));
  p.add("s1", "agent-active.jsonl", line("active"), seconds(600));
  p.add("s1", "agent-idle.jsonl", line("idle"), seconds(601));
  p.add("s1", "agent-future.jsonl", line("future"), -seconds(30));
  p.add("sessdir-long-name", "agent-x.jsonl", line("", ""), seconds(5));
  // With no agentId and nothing after the prefix in its name, this file has no id and gets no row.
  p.add("s1", "agent-.jsonl", line(""), seconds(5));
  p.add("s1", "agent-bad.jsonl", "not json", seconds(5));
  p.add("s1", "other.jsonl", line("other"), seconds(5));
  // Plain files where the scan expects project and session directories; it has to step over them
  // and go on.
  jiv::testing::write_file(p.root / "plain-file", "x");
  jiv::testing::write_file(p.root / "proj" / "plain-file", "x");

  const Json s = subagent_section(p.root, 600, kNow);
  // Newest first: 30 s ahead, then 5, 600, 601 and 7200.5 s old.
  EXPECT_EQ(ids(s), (std::vector<std::string>{"future", "x", "active", "idle", "edge"}));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The order is checked too, as the keys come out in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"rows", "warnings", "live_threshold", "scan_window_h"}));
  EXPECT_EQ(s["warnings"], Json::array());
  EXPECT_EQ(s["live_threshold"], 600);
  EXPECT_EQ(s["scan_window_h"], 2);
  const Json& future = s["rows"][0];
  EXPECT_EQ(future.dump(),
            R"({"agent_id":"future","parent":"01234567","branch":"main","age":"0s","verdict":"active","cwd":"/w"})");
  EXPECT_EQ(s["rows"][1]["parent"], "sessdir-") << "an empty sessionId falls back to the session directory";
  EXPECT_EQ(s["rows"][2]["age"], "10m");
  EXPECT_EQ(s["rows"][2]["verdict"], "active");
  EXPECT_EQ(s["rows"][3]["verdict"], "idle");
  EXPECT_EQ(s["rows"][4]["age"], "2h");
}

TEST(TopSubagents, TheNewestTranscriptOfAnIdIsListed) {
  Projects p;
  // Both files claim the id "dup" from different projects; the one 10 s old wins over the one 100
  // s old.
  p.add("s1", "agent-a.jsonl", line("dup", "older-session"), seconds(100));
  p.add("s2", "agent-b.jsonl", line("dup", "newer-session"), seconds(10), "proj2");
  // Nine Greek letters of two bytes each; a cut at eight bytes would leave four.
  p.add("s3", "agent-c.jsonl", line("wide", "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9"), seconds(200));
  const Json s = subagent_section(p.root, 600, kNow);
  ASSERT_EQ(ids(s), (std::vector<std::string>{"dup", "wide"}));
  EXPECT_EQ(s["rows"][0]["parent"], "newer-se");
  EXPECT_EQ(s["rows"][1]["parent"], "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8") << "eight characters, not bytes";
}

TEST(TopSubagents, AFirstLineOverTheReadBoundSkipsTheFile) {
  Projects p;
  const fs::path big = p.root / "proj" / "s1" / "subagents" / "agent-big.jsonl";
  fs::create_directories(big.parent_path());
  {
    // The 2 MiB line exceeds the 1 MiB cap. The stream closes with this block, before set_age,
    // because a later flush would reset the modification time.
    std::ofstream out(big);
    out << R"({"agentId":"big","pad":")" << std::string(2 << 20, 'p') << "\"}\n";
  }
  Projects::set_age(big, seconds(1));
  p.add("s1", "agent-small.jsonl", line("small"), seconds(2));
  EXPECT_EQ(ids(subagent_section(p.root, 600, kNow)), (std::vector<std::string>{"small"}));
}

TEST(TopSubagents, AMissingOrUnreadableProjectsDirectory) {
  const Json missing = subagent_section(jiv::testing::tree() / "no-projects", 600, kNow);
  EXPECT_EQ(missing["rows"], Json::array());
  EXPECT_EQ(missing["warnings"], Json::array());
  // A plain file in place of the directory gives an error other than "not found", so one warning
  // is expected.
  const fs::path file = jiv::testing::tree() / "projects-file";
  jiv::testing::write_file(file, "x");
  const Json unreadable = subagent_section(file, 600, kNow);
  EXPECT_EQ(unreadable["rows"], Json::array());
  ASSERT_EQ(unreadable["warnings"].size(), 1u);
  EXPECT_TRUE(unreadable["warnings"][0].get<std::string>().starts_with("subagents: projects store unreadable (")) << unreadable.dump();
}
