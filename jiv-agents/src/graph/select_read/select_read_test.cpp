/*
 * Tests the receipts by letting select_read start a real shell script in place of the program.
 * fake_program writes the script, read_with sets the environment variables that steer it and
 * returns the receipt as JSON, and runs reads back the arguments the script logged. The log grows
 * across runs within a tree, so a test that compares it deletes it first. The last test runs the
 * built jiv-agents binary instead, to cover usage errors and the `held` mode.
 */
#include "graph/select_read/select_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::select_read {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;

// A stand-in for the program's own backlog verbs: it logs its arguments, one
// line per run, and does what FAKE_ACTION (or, for `backlog get`, FAKE_GET) says.
std::string fake_program() {
  // The second argument picks the behaviour: in `backlog get ab-1` it is "get", so FAKE_GET runs,
  // and otherwise FAKE_ACTION. Both go through eval, so a case can be any shell code, including an
  // exit or a kill. The file needs its execute bit because it is started directly as the program.
  fs::path p = jiv::testing::tree() / "fake-jiv-agents";
  jiv::testing::write_file(p,
                           "#!/bin/sh\n"
                           "echo \"$*\" >> \"$FAKE_LOG\"\n"
                           "if [ \"$2\" = get ]; then eval \"$FAKE_GET\"; else eval \"$FAKE_ACTION\"; fi\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// Splits the log at newlines. The final newline adds no empty entry, and a last line without one
// is still returned, since substr clamps an overlong count to the end of the text.
std::vector<std::string> runs() {
  std::vector<std::string> out;
  std::string text = jiv::testing::read_file(jiv::testing::tree() / "fake.log");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

struct Fake {
  std::string action;
  // By default the lookup fails, which leaves a `next` answer as it came, so cases that don't
  // concern enrichment need not set it.
  std::string get = "exit 1";
};

Json read_with(const Fake& f, std::string_view mode, std::vector<std::string> forwarded, std::int64_t bound = 30) {
  // The scope has to outlive the select_read call, because the script reads these variables while
  // it runs.
  EnvScope env(
      {{"FAKE_LOG", (jiv::testing::tree() / "fake.log").string()}, {"FAKE_ACTION", f.action}, {"FAKE_GET", f.get}});
  return select_read(mode, forwarded, fake_program(), bound).to_json();
}

// Every receipt carries its budget and a time; the time itself is not compared.
Json without_elapsed(Json r) {
  // Presence and type are checked before the key is removed, so dropping the time from the
  // comparison doesn't hide a receipt that lacks it.
  EXPECT_TRUE(r.contains("elapsed_ms") && r["elapsed_ms"].is_number_integer()) << r.dump();
  r.erase("elapsed_ms");
  return r;
}

TEST(SelectRead, ClassifiesTheChildsOutcome) {
  const std::string long_err(300, 'e');
  struct Case {
    const char* mode;
    Fake fake;
    const char* want;
  };
  // Each want leaves out elapsed_ms. The "boom\n" detail keeps its newline because the error text
  // is quoted untrimmed. The store keeper case exits at once yet is unmeasured, as its text
  // outranks the exit code. The shell that kills itself dies long before 30s, so it counts as an
  // error and not as a timeout.
  const Case cases[] = {
      {"undispatched", {"echo '[{\"id\":\"ab-1\"}]'"}, R"({"status":"ok","answer":[{"id":"ab-1"}],"bound_s":30})"},
      {"next", {"echo null"}, R"({"status":"ok","answer":null,"bound_s":30})"},
      {"undispatched",
       {"printf '  \\n\\t'"},
       R"({"status":"error","bound_s":30,"reason":"next-error","detail":"jiv backlog undispatched returned empty output"})"},
      {"lane-fill",
       {"echo '{oops'"},
       R"({"status":"error","bound_s":30,"reason":"next-error","detail":"jiv backlog lane-fill returned invalid JSON: {oops"})"},
      {"next",
       {"echo '[1]'"},
       R"({"status":"error","bound_s":30,"reason":"next-error","detail":"jiv backlog next returned an unexpected shape"})"},
      {"undispatched",
       {"echo 'boom' >&2; exit 1"},
       R"({"status":"error","bound_s":30,"reason":"next-error","detail":"jiv backlog undispatched exited 1: boom\n"})"},
      {"undispatched",
       {"echo 'store keeper unavailable: down' >&2; exit 3"},
       R"({"status":"unmeasured","bound_s":30,"reason":"select-unmeasured","detail":"project=- bound=30s: jiv backlog undispatched did not answer inside its 30s budget; the arm_watch heal lane retries it; store keeper unavailable: down\n"})"},
      {"next",
       {"kill -9 $$"},
       R"({"status":"error","bound_s":30,"reason":"next-error","detail":"jiv backlog next terminated before its 30s budget"})"},
  };
  // The wanted text is parsed and dumped again, so both sides have the same spacing and only the
  // content is compared.
  for (const auto& c : cases)
    EXPECT_EQ(without_elapsed(read_with(c.fake, c.mode, {})).dump(), Json::parse(c.want).dump()) << c.fake.action;

  // The excerpt is the first 160 characters of standard error.
  Json cut = read_with({"printf '" + long_err + "' >&2; echo 'claim state is unavailable' >&2; exit 1"}, "next",
                       {"--project", "alpha"});
  // The phrase that makes this unmeasured follows 300 other characters, so it lies beyond the 160
  // kept in the detail; the status shows that the whole error text is searched.
  EXPECT_EQ(cut["status"], "unmeasured");
  EXPECT_EQ(cut["detail"].get<std::string>(),
            "project=alpha bound=30s: jiv backlog next did not answer inside its 30s budget; the arm_watch heal lane "
            "retries it; " +
                std::string(160, 'e'));
  // Reads the project back from a detail that select_read built, which ties the writer and the
  // reader of that text together.
  EXPECT_EQ(project_from_detail(cut["detail"].get<std::string>()).value_or(""), "alpha");
}

TEST(SelectRead, ChildRunsWithTheModeWordsAndForwardedFlags) {
  // Clears runs logged earlier in the same tree, since the list below must match exactly.
  fs::remove(jiv::testing::tree() / "fake.log");
  // select_read forwards the words unchanged and after the mode's own, even where "--json" sits in
  // the place of a project name.
  read_with({"echo '[]'"}, "lane-fill", {"--max", "3", "--project", "--json"});
  read_with({"echo '[]'"}, "undispatched", {"-J", "--mission", "m1", "--claim"});
  // The answer already has a directory, so no `backlog get` line may show up in the log.
  read_with({"echo '{\"id\":\"ab-1\",\"_resolved_cwd\":\"/w\"}'"}, "next", {});
  EXPECT_EQ(runs(), (std::vector<std::string>{"backlog lane-fill --json --claim --max 3 --project --json",
                                              "backlog undispatched --json -J --mission m1 --claim", "backlog next"}));
}

TEST(SelectRead, NextAnswerIsEnrichedFromBacklogGet) {
  fs::remove(jiv::testing::tree() / "fake.log");
  // An empty directory counts as missing and is filled where it stands, ahead of "t".
  Json got = read_with({"echo '{\"id\":\"ab-1\",\"_resolved_cwd\":\"\",\"t\":1}'", "echo '{\"_resolved_cwd\":\"/p\"}'"},
                       "next", {});
  EXPECT_EQ(got["answer"].dump(), R"({"id":"ab-1","_resolved_cwd":"/p","t":1})");
  // With no such key in the answer, it is added at the end.
  Json added = read_with({"echo '{\"id\":\"ab-1\"}'", "echo '{\"_resolved_cwd\":\"/q\"}'"}, "next", {});
  EXPECT_EQ(added["answer"].dump(), R"({"id":"ab-1","_resolved_cwd":"/q"})");
  // A failing lookup leaves the answer as it came.
  for (const char* get : {"exit 1", "echo nope", "echo '{\"_resolved_cwd\":5}'"}) {
    // The three lookups fail in different ways: a non-zero exit, output that isn't JSON, and a
    // directory that isn't a string. None of them may turn the ok receipt into an error.
    Json kept = read_with({"echo '{\"id\":\"ab-1\",\"_resolved_cwd\":\"\"}'", get}, "next", {});
    EXPECT_EQ(kept["status"], "ok");
    EXPECT_EQ(kept["answer"].dump(), R"({"id":"ab-1","_resolved_cwd":""})") << get;
  }
  // Five reads, two enriched and three with a failing lookup, give five pairs of lines: each read
  // looks up its node once and a failure isn't retried.
  EXPECT_EQ(runs(), (std::vector<std::string>{"backlog next", "backlog get ab-1", "backlog next", "backlog get ab-1",
                                              "backlog next", "backlog get ab-1", "backlog next", "backlog get ab-1",
                                              "backlog next", "backlog get ab-1"}));
}

TEST(SelectRead, ChildPastItsBudgetIsUnmeasured) {
  // exec replaces the shell with sleep, so the process stopped after 1s is the sleeper itself and
  // no grandchild is left holding the output pipes.
  Json got = read_with({"exec sleep 30"}, "undispatched", {}, 1);
  EXPECT_EQ(
      without_elapsed(got).dump(),
      Json::parse(
          R"({"status":"unmeasured","bound_s":1,"reason":"select-unmeasured","detail":"project=- bound=1s: jiv backlog undispatched did not answer inside its 1s budget; the arm_watch heal lane retries it"})")
          .dump());
}

TEST(SelectRead, ProgramThatCannotStart) {
  Receipt r = select_read("next", {}, (jiv::testing::tree() / "missing").string(), 5);
  EXPECT_EQ(r.status, "error");
  // rfind from position 0 tests for a prefix; the rest is the system's own error text, which can
  // differ between platforms.
  EXPECT_EQ(r.detail.value_or("").rfind("jiv backlog next failed to start: ", 0), 0u) << r.detail.value_or("");
}

TEST(SelectRead, ProjectFromDetail) {
  struct Case {
    const char* detail;
    const char* want;
  };
  // "-" and an empty word both mean no project, and the key is found in the middle of a text as
  // well as at its start.
  const Case cases[] = {{"project=alpha bound=120s: x", "alpha"},
                        {"project=- bound=120s", ""},
                        {"no project here", ""},
                        {"tail project=", ""},
                        {"a project=beta", "beta"}};
  for (const auto& c : cases) EXPECT_EQ(project_from_detail(c.detail).value_or(""), c.want) << c.detail;
}

TEST(SelectRead, VerbUsageAndHeldThroughTheProgram) {
  const auto bin = jiv::testing::bin("jiv-agents").string();
  const std::string usage =
      "usage: jiv-agents select-read <next|undispatched|lane-fill|held> [--project P] [--mission M] [--max N] "
      "[--claim] [--json]\n";
  // `--max` is refused outside lane-fill, and `--project` at the end lacks its value. Each case
  // must print the usage text on standard error only.
  for (std::vector<std::string> words : {std::vector<std::string>{},
                                         {"nxt"},
                                         {"next", "--max", "3"},
                                         {"undispatched", "--max", "3"},
                                         {"next", "--project"},
                                         {"next", "--bogus"}}) {
    std::vector<std::string> argv{bin, "select-read"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = jiv::testing::run(argv);
    EXPECT_EQ(r.exit_code, 2) << (words.empty() ? "" : words[0]);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }

  // Held answers from the question journals beside the backlog, whatever follows the mode.
  const fs::path state = jiv::testing::tree() / "jivhome" / "db";
  // ab-1111 is blocked by both questions. q2 comes first in the file but has the later time, and
  // the expected answer is q1, so the first line doesn't simply win.
  jiv::testing::write_file(
      state / "questions.jsonl",
      R"({"type":"operator_question","ts":"2026-01-02T00:00:00Z","data":{"question_id":"q2","blocks":["ab-2222","ab-1111"]}})"
      "\n"
      R"({"type":"operator_question","ts":"2026-01-01T00:00:00Z","data":{"question_id":"q1","blocks":["ab-1111"]}})"
      "\n");
  // A budget of 7 from this file must come back as bound_s, which shows that the setting is read.
  jiv::testing::write_file(jiv::testing::tree() / "cfg" / "config.toml", "[auto_continue]\nselect_timeout_s = 7\n");
  jiv::testing::RunOptions opts;
  opts.env["JIV_HOME"] = (jiv::testing::tree() / "jivhome").string();
  opts.env["JIV_CONFIG"] = (jiv::testing::tree() / "cfg" / "config.toml").string();
  // "--nonsense" would be a usage error in the other modes; `held` ignores it.
  auto held = jiv::testing::run({bin, "select-read", "held", "--nonsense"}, opts);
  // Stops the test here on failure, since the output could not be parsed below.
  ASSERT_EQ(held.exit_code, 0) << held.err;
  Json doc = Json::parse(held.out);
  EXPECT_EQ(without_elapsed(doc).dump(), R"({"status":"ok","answer":{"ab-1111":"q1","ab-2222":"q2"},"bound_s":7})");
}

}  // namespace
}  // namespace jiv::select_read
