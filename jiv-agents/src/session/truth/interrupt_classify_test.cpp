/*
 * Checks how uses pair with results, what the strict reader refuses, and how a transcript is
 * picked by modification time. Small builders assemble the records as text, so the cases run
 * through the real parser instead of hand-made entries. The tests that need files write them under
 * the testkit's tree.
 */
#include "session/truth/interrupt_classify.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::interrupt_classify {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Kind = InterruptVerdict::Kind;

// Ids and names are pasted in unescaped, so they must not contain quotes or backslashes.
std::string use(const std::string& id, const std::string& name) {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"("})";
}
std::string result(const std::string& id) { return R"({"type":"tool_result","tool_use_id":")" + id + R"("})"; }
// Several blocks share one record when the caller joins them with commas; every record gets the
// timestamp "ts".
std::string line(const std::string& blocks) {
  return R"({"timestamp":"ts","message":{"content":[)" + blocks + "]}}";
}

TEST(InterruptClassify, VerdictsFromOpenCalls) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string tool;
    std::optional<std::string> trailing;
  };
  // The verdict and the trailing call can disagree: with a open and b answered, the verdict names
  // a's tool, Grep, while the last use is b, so no call trails. In the final case the numeric type
  // and the use without a name are both skipped, leaving only placeholders.
  std::vector<Case> cases{
      {"two uses, first answered", line(use("a", "Read") + "," + use("b", "Bash")) + "\n" + line(result("a")),
       Kind::Classified, "Bash", "b"},
      {"stray result ignored", line(use("a", "Edit")) + "\n" + line(result("zz")), Kind::Classified, "Edit", "a"},
      {"same id twice, one result", line(use("a", "X")) + "\n" + line(use("a", "Y")) + "\n" + line(result("a")),
       Kind::Classified, "Y", "a"},
      {"last answered, earlier open", line(use("a", "Grep")) + "\n" + line(use("b", "Bash")) + "\r\n" +
                                          line(result("b")),
       Kind::Classified, "Grep", std::nullopt},
      {"all answered", line(use("a", "X")) + "\n" + line(result("a")), Kind::NothingInFlight, "", std::nullopt},
      {"two open", line(use("a", "X") + "," + use("b", "Y")), Kind::Unresolved, "", "b"},
      {"not json and blank", "oops\n\n" + line(R"({"type":5},{"type":"tool_use","id":"q"})"), Kind::NothingInFlight,
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = classify_interrupted(entries_of_text(c.text));
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.tool, c.tool) << c.name;
    auto tr = trailing_open_call(c.text);
    EXPECT_EQ(tr ? std::optional<std::string>(tr->id) : std::nullopt, c.trailing) << c.name;
  }
  auto e = parse_transcript_entries(line(use("a", "X")));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(e[0]).timestamp, std::optional<std::string>("ts"));
  // Even an empty line yields one entry, so indexing the result at 0 is valid.
  EXPECT_TRUE(std::holds_alternative<Other>(parse_transcript_entries("")[0]));
}

TEST(InterruptClassify, ReadTranscriptRefusals) {
  const fs::path blank = t::tree() / "blank.jsonl";
  t::write_file(blank, "  \n\t\n");
  auto b = read_transcript(blank);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "empty transcript");
  const fs::path bad = t::tree() / "bad.jsonl";
  // The blank line and the bare `{}` both pass the strict check; only the last line trips it.
  t::write_file(bad, line(use("a", "X")) + "\n\n{}\nnot json\n");
  auto m = read_transcript(bad);
  ASSERT_FALSE(m);
  // Only the prefix is compared, since the rest is the JSON library's own wording.
  EXPECT_EQ(m.error().text.rfind("malformed transcript line: ", 0), 0u) << m.error().text;
  EXPECT_FALSE(read_transcript(t::tree() / "missing.jsonl"));
  const fs::path good = t::tree() / "good.jsonl";
  t::write_file(good, line(use("a", "X")) + "\n");
  auto g = read_transcript(good);
  ASSERT_TRUE(g);
  EXPECT_EQ(classify_interrupted(*g).tool, "X");
}

TEST(InterruptClassify, DiscoverByWindow) {
  EXPECT_EQ(project_folder_name("/Users/a/my.repo"), "-Users-a-my-repo");
  const fs::path projects = t::tree() / "projects";
  const fs::path cwd = "/w/my.repo";
  const fs::path dir = projects / project_folder_name(cwd);
  const auto now = std::chrono::system_clock::now();
  const auto set_mtime = [](const fs::path& p, std::chrono::system_clock::time_point at) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(at));
  };
  // The project folder has not been written yet, so the directory cannot be opened and the result
  // is none.
  EXPECT_FALSE(discover_transcript_in(cwd, projects, now, now));
  t::write_file(dir / "a.jsonl", "{}");
  t::write_file(dir / "note.txt", "{}");
  // Half a second before the window starts, so it is found only through the one-second widening.
  set_mtime(dir / "a.jsonl", now - std::chrono::milliseconds(500));
  // Inside the window, yet left out because of its extension.
  set_mtime(dir / "note.txt", now);
  EXPECT_EQ(discover_transcript_in(cwd, projects, now, now + std::chrono::seconds(5)), dir / "a.jsonl");
  t::write_file(dir / "b.jsonl", "{}");
  // A second `.jsonl` inside the window makes the choice ambiguous, and neither is returned.
  set_mtime(dir / "b.jsonl", now + std::chrono::seconds(2));
  EXPECT_FALSE(discover_transcript_in(cwd, projects, now, now + std::chrono::seconds(5)));
  // Moving b an hour back takes it out of the window, which leaves a as the sole match again.
  set_mtime(dir / "b.jsonl", now - std::chrono::hours(1));
  EXPECT_EQ(discover_transcript_in(cwd, projects, now, now + std::chrono::seconds(5)), dir / "a.jsonl");
}

}  // namespace
}  // namespace jiv::interrupt_classify
