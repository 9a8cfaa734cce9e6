#include "lead/eval/eval_run.h"

#include <stdlib.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::lead_eval {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using nlohmann::json;

constexpr const char* kLead = "0199a1b2-0000-4000-8000-000000000001";
constexpr const char* kOther = "0199a1b2-0000-4000-8000-000000000002";

TEST(LeadEvalDate, RfcTextsKeepTheirOffsetAndDaysBecomeMidnightUtc) {
  struct Case {
    const char* text;
    const char* want;  // "!" for the error
  } cases[] = {
      {"2025-03-01", "2025-03-01T00:00:00+00:00"},
      {"2024-02-29", "2024-02-29T00:00:00+00:00"},
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00+00:00"},
      {"2025-03-01T10:00:00.500+02:00", "2025-03-01T10:00:00.500+02:00"},
      {"2025-03-01T23:30:00-05:30", "2025-03-01T23:30:00-05:30"},
      {"03/01/2025", "!"},
      {"2025-02-29", "!"},
      {"2025-13-01", "!"},
      {"2025-03-01T25:00:00Z", "!"},
      {"", "!"},
  };
  for (const auto& c : cases) {
    auto got = parse_date(c.text);
    if (std::string(c.want) == "!") {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), std::string("invalid date: ") + c.text);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LeadEvalArgs, FlagsTakeTheNextWordAndLaterRepeatsWin) {
  auto a = parse_args({"--session", "a", "--session", "b", "--write", "-J", "--windows"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->session, "b");
  EXPECT_TRUE(a->write);
  EXPECT_EQ(a->write_dir, "-J");
  EXPECT_FALSE(a->json);

  auto b = parse_args({"--write", "--json", "--promote", "t", "--since", "2025-03-01"});
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->write && b->json);
  EXPECT_FALSE(b->write_dir);
  EXPECT_EQ(b->team, "t");
  EXPECT_EQ(b->since, "2025-03-01T00:00:00+00:00");

  auto c = parse_args({"--session", "--team", "--write", "", "--write"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->session, "--team");
  EXPECT_FALSE(c->team);
  EXPECT_TRUE(c->write);
  EXPECT_FALSE(c->write_dir) << "a later bare --write replaces the named directory";
  auto d = parse_args({"--write", "", "-J"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->write_dir, "");
  EXPECT_TRUE(d->json);
  auto e = parse_args({"--write", "-"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->write_dir, "-");
}

// A home with transcripts in a scratch Claude projects directory and Codex home.
class LeadEvalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").c_str(), 1);
    ::setenv("CODEX_HOME", (t::tree() / "codex").c_str(), 1);
    ::setenv("JIV_BUS_DIR", (t::tree() / "bus").c_str(), 1);
    fs::create_directories(t::tree() / "projects" / "-p");
    fs::create_directories(cwd);
  }
  void TearDown() override {
    ::unsetenv("JIV_CLAUDE_PROJECTS_DIR");
    ::unsetenv("CODEX_HOME");
    ::unsetenv("JIV_BUS_DIR");
  }

  static std::string row(const json& j) { return j.dump() + "\n"; }
  std::string claude_lead() const {
    return row({{"type", "user"},
                {"cwd", cwd.string()},
                {"timestamp", "2026-03-01T10:00:00Z"},
                {"message", {{"role", "user"}, {"content", "start"}}}}) +
           row({{"type", "assistant"},
                {"timestamp", "2026-03-01T10:30:00Z"},
                {"message",
                 {{"role", "assistant"},
                  {"id", "m1"},
                  {"content", json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}}}}) +
           row({{"type", "system"}, {"subtype", "compact_boundary"}, {"timestamp", "2026-03-01T11:00:00Z"}});
  }
  fs::path claude(const std::string& session, const std::string& text) const {
    const fs::path p = t::tree() / "projects" / "-p" / (session + ".jsonl");
    t::write_file(p, text);
    return p;
  }

  struct Out {
    int code;
    std::string out, err;
  };
  Out go(const std::vector<std::string>& args, const RunDeps& deps = {}) const {
    std::ostringstream out, err;
    const int code = run(args, out, err, deps);
    return {code, out.str(), err.str()};
  }

  static RunDeps scanning(json events) {
    RunDeps d;
    d.scan = [events](const std::vector<fs::path>&, const std::optional<std::string>&) -> Result<json, std::string> {
      return json{{"events", events}};
    };
    return d;
  }
  static json checkin(const std::string& holder, const std::string& scope, const std::string& ts) {
    return {{"type", "lead_checkin"}, {"ts", ts}, {"data", {{"holder_session", holder}, {"scope", scope}}}};
  }

  const fs::path cwd = t::tree() / "work";
};

TEST_F(LeadEvalRun, UsageErrorsExitTwoWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "exactly one of --session or --team is required"},
      {{"--windows"}, "exactly one of --session or --team is required"},
      {{"--windows", "--session", "S", "--team", "T"}, "exactly one of --session or --team is required"},
      {{"--windows", "--team", "T", "--write", "d"}, "--write requires --session"},
      {{"--windows", "--bogus"}, "unknown flag --bogus"},
      {{"--windows", "--until"}, "--until requires a value"},
      {{"--windows", "--session", "S", "--since", "03/01/2025"}, "invalid date: 03/01/2025"},
  };
  for (const auto& c : cases) {
    auto r = go(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.err, std::string("jiv-agents intel --windows: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--windows", "--bogus", "-h"}, {"--help"}}) {
    auto r = go(help);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(kWindowsUsage) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(LeadEvalRun, ATeamWithNoCheckinsPrintsAnEmptyListOrNothing) {
  auto j = go({"--windows", "--team", "T", "--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, "{\"sessions\":[]}\n");
  auto text = go({"--windows", "--promote", "T"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "");
}

TEST_F(LeadEvalRun, TheScanAnswersThatStopTheRun) {
  RunDeps failing;
  failing.scan = [](const std::vector<fs::path>&, const std::optional<std::string>&) -> Result<json, std::string> {
    return Err(std::string("store unreadable"));
  };
  auto a = go({"--windows", "--team", "T"}, failing);
  EXPECT_EQ(a.code, 3);
  EXPECT_EQ(a.err, "jiv-agents intel --windows: store unreadable\n");
  RunDeps listless;
  listless.scan = [](const std::vector<fs::path>&, const std::optional<std::string>&) -> Result<json, std::string> {
    return json{{"events", 3}};
  };
  auto b = go({"--windows", "--team", "T"}, listless);
  EXPECT_EQ(b.code, 3);
  EXPECT_EQ(b.err, "jiv-agents intel --windows: lead check-in scan returned no event list\n");
}

TEST_F(LeadEvalRun, OneSessionPrintsItsSummaryOrItsRecord) {
  claude(kLead, claude_lead());
  auto text = go({"--windows", "--session", kLead});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, std::string("session ") + kLead +
                          "\nharness claude\n# start end hours tools errors typed machine\n"
                          "1 \"2026-03-01T10:00:00Z\" \"2026-03-01T10:30:00Z\" 0.5 1 0 1 0\n"
                          "2 \"2026-03-01T11:00:00Z\" \"2026-03-01T11:00:00Z\" 0.0 0 0 0 0\n"
                          "totals {\"tool_calls\":1,\"errors\":0,\"typed\":1,\"machine\":0,\"tools\":{\"Bash\":1},"
                          "\"buckets\":{},\"wakes_by_class\":{\"unknown\":1}}\n"
                          "bound ceiling=3 inside=2 after=0\n");
  auto j = go({"--windows", "--session", kLead, "-J", "--since", "2025-03-01", "--until", "2027-01-01T00:00:00Z"});
  ASSERT_EQ(j.code, 0) << j.err;
  auto record = json::parse(j.out);
  EXPECT_EQ(record["session"], kLead);
  EXPECT_EQ(record["since"], "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(record["until"], "2027-01-01T00:00:00+00:00");
  EXPECT_EQ(record["lead_checkin"]["count"], 0);
  EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << "one line";
}

TEST_F(LeadEvalRun, ATeamFoldsEachHolderInOrderWithItsOwnCheckins) {
  claude(kLead, claude_lead());
  // The other lead ran on Codex: found in the sessions tree when Claude has no file.
  t::write_file(t::tree() / "codex" / "sessions" / "2026" / "03" / "01" / (std::string("rollout-x-") + kOther + ".jsonl"),
                row({{"timestamp", "2026-03-01T09:00:00Z"},
                     {"type", "session_meta"},
                     {"payload", {{"id", kOther}, {"cwd", cwd.string()}}}}));
  const json events = json::array({checkin(kOther, "org-beta", "2026-03-01T09:00:00Z"),
                                   {{"type", "other"}, {"data", {{"holder_session", kLead}}}},
                                   {{"type", "lead_checkin"}, {"data", {{"holder_session", 5}}}},
                                   checkin(kLead, "org-alpha", "2026-03-01T10:00:00Z"),
                                   checkin(kOther, "org-beta", "2026-03-01T09:30:00Z")});
  auto r = go({"--windows", "--team", "org", "--json"}, scanning(events));
  ASSERT_EQ(r.code, 0) << r.err;
  auto all = json::parse(r.out);
  ASSERT_EQ(all["sessions"].size(), 2u);
  EXPECT_EQ(all["sessions"][0]["session"], kOther);
  EXPECT_EQ(all["sessions"][0]["harness"], "codex");
  EXPECT_EQ(all["sessions"][0]["compaction_ceiling"], 12);
  EXPECT_EQ(all["sessions"][0]["lead_checkin"]["count"], 2);
  EXPECT_EQ(all["sessions"][1]["session"], kLead);
  EXPECT_EQ(all["sessions"][1]["lead_checkin"]["count"], 1);

  // A later holder without a transcript stops the run: the folded ones are not printed either.
  json more = events;
  more.push_back(checkin("0199a1b2-0000-4000-8000-00000000dead", "org-gamma", "2026-03-01T12:00:00Z"));
  auto stopped = go({"--windows", "--team", "org"}, scanning(more));
  EXPECT_EQ(stopped.code, 3);
  EXPECT_EQ(stopped.out, "");
  EXPECT_NE(stopped.err.find("0199a1b2-0000-4000-8000-00000000dead (claude or codex)"), std::string::npos);
}

TEST_F(LeadEvalRun, SessionFailuresExitThreeOrTwo) {
  auto none = go({"--windows", "--session", kLead});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err, std::string("jiv-agents intel --windows: transcript not found for session ") + kLead +
                          " (claude or codex)\n");
  claude(kLead, row({{"type", "user"}, {"timestamp", "2026-03-01T10:00:00Z"}}));
  auto no_cwd = go({"--windows", "--session", kLead});
  EXPECT_EQ(no_cwd.code, 3);
  EXPECT_EQ(no_cwd.err, "jiv-agents intel --windows: transcript has no first cwd row\n");
  claude(kLead, claude_lead());
  t::write_file(cwd / ".jiv" / "config.toml", "[lead]\ncompaction_ceiling = \"many\"\n");
  auto ceiling = go({"--windows", "--session", kLead});
  EXPECT_EQ(ceiling.code, 2);
  EXPECT_EQ(ceiling.err, "jiv-agents intel --windows: config lead.compaction_ceiling must be an integer\n");
}

TEST_F(LeadEvalRun, TheDefaultDirectoryComesFromTheFirstCheckinsScope) {
  claude(kLead, claude_lead());
  // A plans directory setting that names no directory leaves nothing to write under.
  t::write_file(cwd / ".jiv" / "config.toml", "plans_dir = \"{unknown}/plans\"\n");
  auto unresolved = go({"--windows", "--session", kLead, "--write"});
  EXPECT_EQ(unresolved.code, 2);
  EXPECT_EQ(unresolved.err, "jiv-agents intel --windows: plans directory could not be resolved from " + cwd.string() +
                                "\n");
  const fs::path plans = t::tree() / "repo" / "plans";
  struct Case {
    std::vector<json> events;
    const char* want;  // the directory name, or "!" and the message
  } cases[] = {
      {{checkin(kLead, "org-platform, extra", "2026-03-01T10:00:00Z"), checkin(kLead, "x-y", "2026-03-01T11:00:00Z")},
       "lead-platform-0199a1b2"},
      {{}, "lead-session-0199a1b2"},
      {{checkin(kLead, "org-..", "2026-03-01T10:00:00Z")}, "!eval directory scope .. is not a plain name"},
  };
  for (const auto& c : cases) {
    RunDeps deps = scanning(c.events);
    deps.plans_dir = [&](const fs::path& from) {
      EXPECT_EQ(from, cwd);
      return std::optional<fs::path>(plans);
    };
    std::ostringstream out, err;
    const int code = run({"--windows", "--session", kLead, "--write"}, out, err, deps);
    if (c.want[0] == '!') {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(err.str(), std::string("jiv-agents intel --windows: ") + (c.want + 1) + "\n");
      continue;
    }
    ASSERT_EQ(code, 0) << err.str();
    const fs::path dir = plans / ".." / "evals" / "leads" / c.want;
    EXPECT_TRUE(fs::exists(dir / "part1-metrics.md")) << dir;
    EXPECT_TRUE(fs::exists(dir.parent_path() / (std::string(c.want) + ".md")));
  }
}

TEST_F(LeadEvalRun, AFailedFoldOrPageWriteLeavesTheFoldFailedIndex) {
  claude(kLead, claude_lead() + "{not json\n");
  const fs::path dir = t::tree() / "evals" / "one";
  auto bad = go({"--windows", "--session", kLead, "--write", dir.string()});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.err.rfind("jiv-agents intel --windows: ", 0), 0u);
  EXPECT_NE(bad.err.find(":4: "), std::string::npos) << bad.err;
  const std::string index = t::read_file(t::tree() / "evals" / "one.md");
  EXPECT_NE(index.find("\nstatus: fold-failed\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "part1-metrics.md"));

  claude(kLead, claude_lead());
  const fs::path two = t::tree() / "evals" / "two";
  t::write_file(two / "data", "in the way");
  auto unwritable = go({"--windows", "--session", kLead, "--write", two.string()});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_EQ(unwritable.err.rfind("jiv-agents intel --windows: " + (two / "data").string() + ": ", 0), 0u)
      << unwritable.err;
  EXPECT_EQ(unwritable.out, "") << "no record is printed after a failure";
  const std::string failed = t::read_file(t::tree() / "evals" / "two.md");
  EXPECT_NE(failed.find("The mechanical fold failed: " + (two / "data").string()), std::string::npos) << failed;
  EXPECT_TRUE(fs::exists(two / "part4-reforms.md")) << "the pages before the failure stay";
}

}  // namespace
}  // namespace jiv::lead_eval
