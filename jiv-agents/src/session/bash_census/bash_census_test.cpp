/*
 * Tests the bash census from end to end through its verb, and its counting and line-parsing
 * helpers directly. The end-to-end tests point JIV_CLAUDE_PROJECTS_DIR at a directory in the test
 * tree, and the counting ones write transcripts there built from JSON. They then compare the exit
 * code and the exact output, so a change of wording, order or spacing fails here. The environment
 * has to be set before the verb runs, and a file's age has to be set after its last write.
 */
#include "session/bash_census/bash_census.h"

#include <sys/time.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
namespace census = jiv::bash_census;
using jiv::json_text::Json;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

struct Run {
  int code;
  std::string out, err;
};
Run run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = census::run_bash_census(args, out, err);
  return {code, out.str(), err.str()};
}

fs::path projects() { return tree() / "projects"; }

// A transcript line of one assistant turn running `commands`.
std::string bash_line(const std::vector<Json>& commands) {
  // The leading text element makes the parser step over content that is not a tool call.
  Json content = Json::array({{{"type", "text"}, {"text", "running"}}});
  for (const auto& c : commands)
    content.push_back({{"type", "tool_use"}, {"id", "t"}, {"name", "Bash"}, {"input", {{"command", c}}}});
  return jiv::json_text::compact_dumps(Json{{"type", "assistant"}, {"message", {{"content", content}}}}, false) + "\n";
}

// Backdates the file by setting its access and modification times, in whole seconds, since the
// window is judged by modification time.
void age(const fs::path& p, std::chrono::hours by) {
  const auto t = std::chrono::system_clock::now() - by;
  const auto secs = std::chrono::system_clock::to_time_t(t);
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  // A failed ASSERT returns from this helper only; the calling test goes on with the file's age
  // unchanged.
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

}  // namespace

TEST(BashCensus, UsageErrorsStopAtTheFirstBadArgument) {
  EnvScope env("JIV_CLAUDE_PROJECTS_DIR", projects().string());
  const std::string days = "jiv-agents bash-census: --days needs a non-negative integer\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold. In the `-v
  // --days x` case both parts are bad, and the error names `-v` because it comes first.
  for (const auto& c : std::vector<Case>{
           {{"--days"}, days},
           {{"--days", ""}, days},
           {{"--days", "+"}, days},
           {{"--days", "-3"}, days},
           {{"--days", "7d"}, days},
           {{"--days", "18446744073709551616"}, days},
           {{"--json", "--cwd"}, "jiv-agents bash-census: --cwd needs a path\n"},
           {{"-v", "--days", "x"}, "jiv-agents bash-census: unknown flag -v\n"},
           {{"--help"}, "jiv-agents bash-census: unknown flag --help\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BashCensus, NoTranscriptsIsNoCallsWhateverTheOutputForm) {
  EnvScope env("JIV_CLAUDE_PROJECTS_DIR", projects().string());
  for (const auto& form : {"--json", "--allow", "-J"}) {
    // No transcript is written for `/nowhere`, so even `--json` gets the plain sentence and exit
    // code 3, not an empty object.
    auto r = run({"--cwd", "/nowhere", form});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "no Bash calls in window\n");
  }
}

TEST(BashCensus, CommandsAreCountedByShapeHeadAndVerb) {
  EnvScope env("JIV_CLAUDE_PROJECTS_DIR", projects().string());
  // The directory is the `--cwd` path with its slashes turned into dashes: `/work/p` becomes
  // `-work-p`.
  const fs::path dir = projects() / "-work-p";
  write_file(dir / "a.jsonl",
             bash_line({"  cd /tmp/x && make", "cd", "cd\t/tmp"}) +
                 bash_line({"cat <<EOF\nhi\nEOF", "jiv backlog ready --json", "jiv status", "jiv"}) +
                 // Lines that hold the word but no command.
                 R"({"message":{"content":"\"Bash\" as a string"}})" "\n" +
                 R"({"message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":5}}]}})" "\n" +
                 "not JSON \"Bash\"\n" +
                 bash_line({"gh pr view 12", "/usr/bin/git status", ""}));
  // Not UTF-8: skipped, though it counts as a file.
  write_file(dir / "c.jsonl", bash_line({"ls"}) + "\xff\n");
  // Thirty days old: outside the default window of 21 days.
  write_file(dir / "old.jsonl", bash_line({"jiv status"}));
  age(dir / "old.jsonl", std::chrono::hours(24 * 30));
  // Neither a transcript by name nor one in the directory itself.
  write_file(dir / "b.JSONL", bash_line({"ls"}));
  // A name that is only `.jsonl` has no extension to std::filesystem; the leading dot makes it a
  // hidden file's stem.
  write_file(dir / ".jsonl", bash_line({"ls"}));
  write_file(dir / "sub" / "d.jsonl", bash_line({"ls"}));

  auto r = run({"--cwd", "/work/p", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The three good lines of a.jsonl give 3 + 4 + 3 = 10 calls. The heads add up to 9, because the
  // empty command is a call without a head. A bare `jiv` is a head but adds no verb.
  EXPECT_EQ(r.out,
            R"({"files":2,"calls":10,"compound":1,"leading_cd":2,"heredoc":1,)"
            R"("heads":[["cd",3],["/usr/bin/git",1],["cat",1],["gh pr",1],["jiv",1],["jiv backlog",1],["jiv status",1]],)"
            R"("jiv_verbs":[["backlog ready",1],["status",1]]})"
            "\n");
  r = run({"--cwd", "/work/p"});
  EXPECT_EQ(r.out,
            "bash-census: 2 file(s), 10 Bash call(s) over 21 day(s) (compound 1 [10%], leading-cd 2 [20%], heredoc 1 "
            "[10%])\n"
            "  top heads:\n"
            "         3  cd\n"
            "         1  /usr/bin/git\n"
            "         1  cat\n"
            "         1  gh pr\n"
            "         1  jiv\n"
            "         1  jiv backlog\n"
            "         1  jiv status\n"
            "  top jiv verbs:\n"
            "         1  backlog ready\n"
            "         1  status\n");
  // Every age with 0 days, and a "+" on the count; a later --days wins.
  r = run({"--days", "3", "--cwd", "/work/p", "--days", "+0", "--allow"});
  EXPECT_EQ(r.code, 0);
  // With no window old.jsonl counts too, so `status` reaches 2 and moves ahead of `backlog ready`
  // with 1.
  EXPECT_EQ(r.out, "Bash(jiv status:*)\nBash(jiv backlog ready:*)\n");
  r = run({"--days", "31", "--cwd", "/work/p", "-J"});
  // A window of 31 days takes in the file aged 30 days, beside a.jsonl and c.jsonl.
  EXPECT_EQ(Json::parse(r.out)["files"], 3);
}

TEST(BashCensus, SharesRoundHalfToEvenAndAllowNeedsJivVerbs) {
  EnvScope env("JIV_CLAUDE_PROJECTS_DIR", projects().string());
  write_file(projects() / "-q" / "t.jsonl",
             bash_line({"a | b", "a; b", "a || b", "cd x", "make", "make", "make", "ls"}));
  auto r = run({"--cwd", "/q"});
  ASSERT_EQ(r.code, 0);
  // 3 of 8 is 37.5 and 1 of 8 is 12.5.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "bash-census: 1 file(s), 8 Bash call(s) over 21 day(s) (compound 3 [38%], leading-cd 1 [12%], heredoc 0 "
            "[0%])");
  // The verbs heading is printed even with nothing to list under it.
  EXPECT_TRUE(r.out.ends_with("  top jiv verbs:\n")) << r.out;
  r = run({"--allow", "--cwd", "/q"});
  // Bash calls were found, so having no `jiv` verb gives empty output and success, not exit code
  // 3.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(BashCensus, TopListsBreakTiesByBytesAndAreCut) {
  std::unordered_map<std::string, std::uint64_t> counts;
  // These 35 names with `z` and `B` make 37 entries, so a limit of 30 really cuts.
  for (int i = 0; i < 35; ++i) counts["h" + std::to_string(i)] = 1;
  counts["z"] = 2;
  counts["B"] = 1;
  auto top = census::top_n(counts, 30);
  // Stops the test here on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(top.size(), 30u);
  EXPECT_EQ(top[0], (std::pair<std::string, std::uint64_t>{"z", 2}));
  // Among the ties `B` comes first, as upper-case bytes sort below lower-case ones; `h10` follows
  // `h1` because names compare as bytes, not as numbers.
  EXPECT_EQ(top[1].first, "B");
  EXPECT_EQ(top[2].first, "h0");
  EXPECT_EQ(top[3].first, "h1");
  EXPECT_EQ(top[4].first, "h10");
  EXPECT_TRUE(census::top_n(counts, 0).empty());
}

TEST(BashCensus, CommandsOfOneLine) {
  EXPECT_EQ(census::commands_in_line(bash_line({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(census::commands_in_line(R"({"message":{"content":[{"type":"tool_use","name":"Read","input":{"command":"x"}}]}})").empty());
  EXPECT_TRUE(census::commands_in_line(R"({"message":{}})").empty());
  // Valid JSON whose top level is not an object yields no commands.
  EXPECT_TRUE(census::commands_in_line("[1]").empty());
}
