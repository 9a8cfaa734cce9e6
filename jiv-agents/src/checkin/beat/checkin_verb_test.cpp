// The `lead-checkin` verb end to end: the real jiv-agents program over a test
// tree with one live lead, an empty journal, an empty graph store, a hand-off
// directory and the jiv stand-in.
#include "checkin/beat/checkin_verb.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "checkin/beat/collect.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "plans/plans_path/plans_path.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_store.h"

namespace jiv::lead_checkin::testing_verb {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Resolved from the environment at each call and not cached, so the helpers below look in whatever
// agents home is set while the test runs.
fs::path agents_home() { return paths::AgentsHome::from_env().path(); }

// Builds a registry row for a live lead. The session ends up in `harness_session_id`, the value a
// pending succession names its new lead by, so tests about succession must pass the same string to
// both. The short id is derived from the name: "w0" gives "id-w0".
state::RegistryEntry live_lead(const std::string& name, const std::string& scope, std::uint32_t level,
                               const std::string& session) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = "claude";
  r.harness_session_id = session;
  r.status = state::AgentStatus::Live;
  r.role_scope = scope;
  r.role_level = level;
  return r;
}

// Replaces the whole agent list instead of adding to it: `put_rows({})` leaves no live team at
// all, and a test that needs a second lead has to list the first one again. The assertion only
// leaves this helper, so the calling test runs on after a failed update.
void put_rows(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// The rows of one type in a journal, as JSON.
std::vector<Json> rows_of(const fs::path& journal, const std::vector<std::string>& types) {
  // The text is cut at line feeds, and a last line without one still counts. Parsing is told not
  // to throw: a broken line becomes a discarded value, fails `is_object()` and is skipped, as is a
  // row with a missing or empty type. A test that counts rows therefore counts only well-formed
  // ones.
  std::vector<Json> out;
  const std::string text = event_store::journal_text(journal, types);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    Json row = Json::parse(line, nullptr, false);
    if (row.is_object() && row.value("type", "") != "") out.push_back(std::move(row));
  }
  return out;
}

// Splits at line feeds without an empty entry for the final one, while blank lines inside the text
// are kept: "a\n\nb\n" gives "a", "", "b". That makes `back()` the last line really printed, which
// the closed-output test depends on.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Matches a whole line exactly, so a changed suffix or an extra space fails. Use
// `has_line_starting` where the tail of the line varies from run to run.
bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// `rfind` with position 0 can only match at the very start of the line, so a prefix that turns up
// further in does not count.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// One lead over scope a at level 1, the beat's places, and the flags of C.
// A team record over `scope` whose pending succession hands Old's team (held by
// `old_session`) to the lead `new_session`.
void store_pending_succession(const std::string& scope, const std::string& new_session,
                              const std::string& old_session) {
  // The document holds this one scope and nothing else.
  team_names::Store doc;
  team_names::TeamNameRecord rec;
  rec.name = "Alpha";
  rec.generation = 1;
  rec.updated_at = "2026-01-01T00:00:00Z";
  // The fields are set by position. Two of them are session strings that the compiler cannot tell
  // apart: the session taking over comes second, the one handing over comes fourth.
  rec.pending_succession =
      team_names::PendingSuccession{"Alpha", new_session, "Old", old_session, "2026-01-02T03:04:05Z"};
  doc.teams[scope] = rec;
  ASSERT_TRUE(team_names::write_store(agents_home() / "team_names.json", doc));
}

// The succession events of the agents home's journal, in order.
std::vector<Json> succession_events() {
  // These rows are read from the agents home's journal, not from the `E` journal that holds the
  // check-in rows. The list names the unproven and unmeasured outcomes along with the good ones,
  // so an unwanted ending shows up in the compared sequence instead of being filtered away.
  return rows_of(agents_home() / "events.jsonl",
                 {"team_succession_verified", "team_succession_released", "team_succession_release_unproven",
                  "team_succession_retro_filed", "team_succession_retro_unmeasured"});
}

std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const Json& e : events) types.push_back(e["type"].get<std::string>());
  return types;
}

class Checkin : public ::testing::Test {
 protected:
  // Only the directories are made. The journal and the graph file do not exist when a test starts,
  // so the first beat also covers reading them while absent. The one registry row gives scope a
  // its live lead; tests needing other teams call `put_rows` again, which drops this row.
  void SetUp() override {
    fs::create_directories(E.parent_path());
    fs::create_directories(G.parent_path());
    fs::create_directories(H);
    fs::create_directories(project);
    put_rows({live_lead("w0", "a", 1, "s-lead")});
  }

  // The program path and the verb come first, so the flags a test passes start at the third
  // argument of the child process.
  std::vector<std::string> argv_of(const std::vector<std::string>& flags) const {
    std::vector<std::string> argv = {t::bin("jiv-agents").string(), "lead-checkin"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }

  // Two positions matter to callers. The scope's value is at index 1, which some tests overwrite
  // to ask for another scope. The extra flags go last, so passing a lone "--scope" leaves a value
  // flag at the end with nothing after it.
  std::vector<std::string> c_flags(const std::vector<std::string>& extra, bool named = true) const {
    std::vector<std::string> flags = {
        "--scope",        "a",        "--events-path", E.string(),      "--graph", G.string(),
        "--handoffs-dir", H.string(), "--cwd",         project.string()};
    if (named) flags.insert(flags.end(), {"--name", "alpha"});
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  }

  // The session variables are listed without a value so that a harness running the tests does not
  // lend its own identity to the child; the tests expecting "no session id resolved" depend on
  // this. The caller's entries are applied afterwards and replace the defaults, which is how a
  // test gives the lead an identity or another search path.
  t::RunOptions options(std::map<std::string, std::optional<std::string>> env = {}) const {
    t::RunOptions o;
    o.cwd = project;
    o.env = {{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"JIV_HARNESS_NAME", std::nullopt},       {"JIV_HARNESS_SESSION_ID", std::nullopt},
             {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"CLAUDE_SESSION_ID", std::nullopt},
             {"CODEX_THREAD_ID", std::nullopt},        {"CODEX_SESSION_ID", std::nullopt},
             {"GEMINI_SESSION_ID", std::nullopt},      {"OPENCODE_SESSION_ID", std::nullopt}};
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  // Passing `named` as false leaves out `--name`, for beats that must be refused for want of a
  // name or that run on a name already in the store.
  t::ProcResult checkin(const std::vector<std::string>& extra,
                        std::map<std::string, std::optional<std::string>> env = {}, bool named = true) const {
    return t::run(argv_of(c_flags(extra, named)), options(std::move(env)));
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // Output that is not a JSON object is reported along with the program's error text, and an empty
  // object is returned. Every call also checks for exit code 0, so refused beats need `checkin`
  // instead.
  Json checkin_json(const std::vector<std::string>& extra,
                    std::map<std::string, std::optional<std::string>> env = {}) const {
    auto r = checkin(extra, std::move(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out << r.err;
    return doc.is_object() ? doc : Json::object();
  }

  // Reads `E`, the path that journalling tests also pass as `--emit-path`.
  std::vector<Json> checkin_rows() const { return rows_of(E, {"lead_checkin"}); }

  // These are set when the fixture object is constructed, which happens before `SetUp` uses them
  // to make the directories.
  const fs::path E = t::tree() / "E/events.jsonl";
  const fs::path G = t::tree() / "G/graph.json";
  const fs::path H = t::tree() / "H";
  const fs::path project = t::tree() / "project";
};

// The wanted usage flag is compared in both directions: the usage line must follow an unknown flag
// and must be absent from the other refusals. The "no journal" case writes out its own flags
// because `c_flags` always supplies `--events-path`. The "two names" case gets its `--name` from
// `c_flags` and adds only the conflicting flag.
TEST_F(Checkin, BadInputExitsTwoAndJournalsNothing) {
  const std::string usage(kUsage);
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string message;
    bool usage_line;
  } cases[] = {
      {"no journal",
       {"--scope", "a", "--graph", G.string(), "--handoffs-dir", H.string()},
       "jiv-agents lead-checkin: --events-path, --graph and --handoffs-dir are required",
       false},
      {"unknown flag", c_flags({"--bogus"}), "jiv-agents lead-checkin: unknown flag --bogus", true},
      {"value flag last", c_flags({"--scope"}), "jiv-agents lead-checkin: unknown flag --scope", true},
      {"queue miss", c_flags({"--queue", "9"}), "jiv-agents lead-checkin: --queue: no graph node for id: 9", false},
      {"unnamed team", c_flags({}, false),
       "jiv-agents lead-checkin: every live team needs a name; check in with --name <name>", false},
      {"two names", c_flags({"--keep-name-from", "p1"}),
       "jiv-agents lead-checkin: use one of --name or --keep-name-from, not both", false},
  };
  for (const auto& c : cases) {
    auto r = t::run(argv_of(c.flags), options());
    EXPECT_EQ(r.exit_code, 2) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    const auto err = text_lines(r.err);
    EXPECT_TRUE(has_line(err, c.message)) << c.what << ": " << r.err;
    EXPECT_EQ(has_line(err, usage), c.usage_line) << c.what << ": " << r.err;
    EXPECT_TRUE(checkin_rows().empty()) << c.what;
  }
  // With no rows left, the scope itself is what gets refused. This run names an emit path, so the
  // missing row comes from the refusal and not from having nowhere to write.
  put_rows({});
  auto empty = checkin({"--emit-path", E.string()});
  EXPECT_EQ(empty.exit_code, 2) << empty.err;
  EXPECT_TRUE(has_line(text_lines(empty.err), "jiv-agents lead-checkin: no live team holds a")) << empty.err;
  EXPECT_TRUE(checkin_rows().empty());
}

TEST_F(Checkin, AQueueIsWrittenToTheManifestBeforeTheNamingStep) {
  // The old queue holds a recognisable id, so the test can tell a cleared queue from an untouched
  // one.
  const fs::path manifest = paths::space_dir(project) / "leads/a.md";
  t::write_file(manifest, "---\njiv_id: team-a-1\nscope: a\nqueue: old-1\n---\nbody\n");
  // Only blanks and commas: an empty queue, written even though the naming step then refuses.
  auto r = checkin({"--queue", " , ,", "--no-emit"}, {}, false);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // The whole error text is compared, so the refusal must be the single line printed.
  EXPECT_EQ(r.err, "jiv-agents lead-checkin: every live team needs a name; check in with --name <name>\n");
  const std::string text = t::read_file(manifest);
  // The front matter key must stay with an empty value, not disappear, and the body after the
  // front matter must survive the rewrite.
  EXPECT_NE(text.find("\nqueue: \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-1"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbody\n"), std::string::npos) << text;
}

TEST_F(Checkin, NamingRefusalsComeThroughTheVerb) {
  // This replaces the default lead with one at level 2 over scope p5. `c_flags` is not used
  // because it would supply scope a and a name of its own.
  put_rows({live_lead("w1", "p5", 2, "s-w1")});
  const std::vector<std::string> base = {
      "--scope",        "p5",       "--events-path", E.string(),      "--graph", G.string(),
      "--handoffs-dir", H.string(), "--cwd",         project.string()};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> flags = base;
    flags.insert(flags.end(), extra.begin(), extra.end());
    return t::run(argv_of(flags), options());
  };
  auto themed = with({"--name", "Bo"});
  EXPECT_EQ(themed.exit_code, 2);
  EXPECT_EQ(themed.err,
            "jiv-agents lead-checkin: every lead names its theme once per scope; check in with --theme <theme>\n");
  // The theme refusal comes after the name has been applied: although the exit code is 2, the
  // store already holds "Bo" and the registry row has been renamed from "w1" to "bo". The store
  // keeps the spelling as given, while the registry name is in lower case.
  auto store = team_names::read(agents_home() / "team_names.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->teams.at("p5").name, "Bo");
  auto reg = state::load_registry(agents_home() / "registry.json");
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  ASSERT_EQ(reg->agents.size(), 1u);
  EXPECT_EQ(reg->agents[0].name, "bo");

  // One letter is below the lower limit of two, so this beat stops at the check of the name itself
  // and the message quotes the rejected text.
  auto short_name = with({"--name", "x"});
  EXPECT_EQ(short_name.exit_code, 2);
  EXPECT_EQ(short_name.err,
            "jiv-agents lead-checkin: a team name is 2-24 letters (apostrophes and hyphens allowed after the first), "
            "got \"x\"\n");
  EXPECT_TRUE(checkin_rows().empty());
}

TEST_F(Checkin, TheJsonDocumentOfABeatThatJournalsNothing) {
  // Main's CI is read through `gh` (the stand-in alone on the search path,
  // answering from fixtures): red at its head, with an older red run lingering.
  const fs::path gh_dir = t::tree() / "gh-only", fake = t::tree() / "fake";
  fs::create_directories(gh_dir);
  fs::create_symlink(t::fake_bin("gh"), gh_dir / "gh");
  const std::string api = "api --allow-escape-sequences repos/{owner}/{repo}/";
  // The two ages feed different lines of the page. The run three hours old belongs to the branch
  // head. The one fifty hours old is reported by age, where 50 hours is two full days and prints
  // as "2d old".
  const std::string recent = time_text::rfc3339_shortest(time_text::now() - std::chrono::hours(3));
  const std::string older = time_text::rfc3339_shortest(time_text::now() - std::chrono::hours(50));
  // The branch answer fixes the head at h1, and the next fixture is keyed by that same sha. A
  // completed failure there gives "main ci: red (CI at h1)".
  t::gh_answer(fake, api + "branches/main", R"({"commit":{"sha":"h1"}})");
  t::gh_answer(fake, api + "actions/runs?head_sha=h1&event=push&per_page=100",
               R"({"workflow_runs":[{"name":"CI","head_sha":"h1","status":"completed","conclusion":"failure","created_at":")" +
                   recent + R"("}]})");
  // Nightly failed at h0, which is not the head, so it belongs on the stale line and must not be
  // mixed into the red line for h1.
  const std::string main_runs =
      R"({"workflow_runs":[{"name":"Nightly","head_sha":"h0","status":"completed","conclusion":"failure","created_at":")" +
      older + R"("}]})";
  t::gh_answer(fake, api + "actions/runs?branch=main&per_page=100", main_runs);
  // An empty second page marks the end of the run list.
  t::gh_answer(fake, api + "actions/runs?branch=main&per_page=100&page=2", R"({"workflow_runs":[]})");
  const Json doc = checkin_json({"--no-emit", "--json"}, {{"PATH", gh_dir.string() + ":/usr/bin:/bin"}});
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // This compares order as well as content. It works because `Json` iterates in insertion order; a
  // sorted object would put "change" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "ts", "name", "coverage", "readers_failed", "change", "diff",
                                            "previous_ts", "previous_error", "emitted", "data", "readings", "lines"}));
  EXPECT_EQ(doc["scope"], "a");
  EXPECT_EQ(doc["emitted"], false);
  EXPECT_TRUE(doc["previous_ts"].is_null());
  const std::string ts = doc["ts"].get<std::string>();
  // A time in whole seconds has 20 characters: ten for the date, the T, eight for the clock and
  // the Z. A fraction of a second would make it longer.
  EXPECT_EQ(ts.size(), 20u) << ts;
  EXPECT_EQ(ts.back(), 'Z') << ts;

  ASSERT_TRUE(doc["readings"].is_array());
  ASSERT_EQ(doc["readings"].size(), kReadingNames.size());
  int ok = 0;
  // Readings must come in the order of `kReadingNames`, failed ones included, so a reader that
  // fails keeps its place. An ok reading carries a value; a failed one carries an error and no
  // value, so a consumer can tell the two apart by key.
  for (std::size_t i = 0; i < kReadingNames.size(); ++i) {
    const Json& r = doc["readings"][i];
    EXPECT_EQ(r["name"], std::string(kReadingNames[i]));
    if (r["ok"] == true) {
      ++ok;
      EXPECT_TRUE(r.contains("value")) << r.dump();
    } else {
      EXPECT_TRUE(r.contains("error") && !r.contains("value")) << r.dump();
    }
  }
  // Every reader is built.
  std::set<std::string> not_built;
  // The names are gathered in a set so that a failure prints which readers are concerned, not just
  // how many.
  for (const Json& r : doc["readings"])
    if (r["ok"] == false && r["error"] == std::string(kReaderNotBuilt)) not_built.insert(r["name"].get<std::string>());
  EXPECT_EQ(not_built, std::set<std::string>{});
  // Coverage and the failed list must add up to the whole: with 32 readings, 30 ok means a
  // coverage of 30 and two failed names.
  EXPECT_EQ(doc["coverage"], ok);
  EXPECT_EQ(doc["readers_failed"].size(), kReadingNames.size() - ok);

  std::vector<std::string> lines = doc["lines"].get<std::vector<std::string>>();
  ASSERT_FALSE(lines.empty());
  // The team line comes first, with the name the fold reads back for the scope.
  EXPECT_EQ(doc["name"], "Alpha");
  // The flag said "alpha"; the page and the document show the name with a capital.
  EXPECT_EQ(lines.front(), "Alpha, Head of a (a)");
  EXPECT_TRUE(has_line(lines, "main ci: red (CI at h1)")) << doc["lines"].dump(1);
  EXPECT_TRUE(has_line(lines, "main ci stale: Nightly at h0 (2d old)")) << doc["lines"].dump(1);
  // The 32 is written out here, so adding or removing a reading means changing this line too,
  // unlike the size checks above that follow `kReadingNames`.
  EXPECT_TRUE(has_line(lines, "coverage: " + std::to_string(ok) + " of 32 readings ok")) << doc["lines"].dump(1);
  EXPECT_TRUE(has_line(lines, "vs last beat: none, this is the first canonical beat for this scope"))
      << doc["lines"].dump(1);
  EXPECT_EQ(lines.back(), std::string(kFaqHint));
  EXPECT_TRUE(checkin_rows().empty());
}

TEST_F(Checkin, TheHeldQuestionsOfTheTeamFromTheAttentionArmsItems) {
  const fs::path attention = agents_home().parent_path() / "attention";
  const fs::path questions = t::tree() / "questions";
  const std::string now = std::to_string(time_text::now_epoch_secs());
  // `as_of` is pasted in unquoted because it must be a JSON number, while the directory is a path
  // and has to be quoted.
  auto items = [&](const std::string& as_of) {
    t::write_file(attention / "items.json", "{\"as_of\":" + as_of + ",\"items\":[],\"questions_dir\":" +
                                                json_text::quote(questions.string()) + "}");
  };
  // The file is rewritten under the same name at each call, so there is one open question at a
  // time and only its node changes.
  auto page = [&](const std::string& node) {
    t::write_file(questions / "2026-01-01-q7.md",
                  "---\nquestion_id: q7\nstatus: open\ntitle: Which way?\nasked_at: 2026-01-01T00:00:00Z\nteam: a\n"
                  "node: " + json_text::quote(node) + "\n---\nbody\n");
  };
  auto lines_of = [&]() { return checkin_json({"--no-emit", "--json"})["lines"].get<std::vector<std::string>>(); };
  // Taken before the beat runs, so the age the beat computes is at least 700 seconds, which is old
  // enough for the reading to fail.
  const std::uint64_t written = time_text::now_epoch_secs() - 700;
  items(std::to_string(written));
  page("x-1a2b");
  auto lines = lines_of();
  // The beat's clock has moved on by the time it reads the file.
  const std::uint64_t after = time_text::now_epoch_secs();
  bool stale = false;
  // The exact age depends on how long the child took, so each possible value is tried. If two
  // seconds went by, the lines for 700, 701 and 702 are looked for, and one match is enough.
  for (std::uint64_t age = 700; age <= after - written; ++age)
    stale = stale || has_line(lines, "READER FAILED held: items.json is " + std::to_string(age) +
                                         "s old; the attention arm is not beating");
  EXPECT_TRUE(stale) << Json(lines).dump(1);
  items(now);
  lines = lines_of();
  // The question must stand directly below the count, so it is found by position. The end check
  // before `held[1]` keeps a page that stops at the count from being read past its end.
  const auto held = std::find(lines.begin(), lines.end(), "held: 1 question(s) for this team");
  ASSERT_NE(held, lines.end()) << Json(lines).dump(1);
  ASSERT_NE(held + 1, lines.end());
  EXPECT_EQ(held[1], "  x-1a2b on question q7; answer with: jiv backlog decide x-1a2b \"<ruling>\" --question-id q7");
  // This node holds a space and shell syntax. It is shown as it is in the sentence but must be
  // single-quoted inside the suggested command, so that pasting the command passes the node as one
  // argument and does not run the substitution. A plain node such as x-1a2b stays unquoted.
  page("x-1a2b $(touch owned)");
  lines = lines_of();
  EXPECT_TRUE(has_line(lines, "  x-1a2b $(touch owned) on question q7; answer with: jiv backlog decide "
                              "'x-1a2b $(touch owned)' \"<ruling>\" --question-id q7"))
      << Json(lines).dump(1);
  // An items file that is not JSON fails its own reading; the beat goes on.
  t::write_file(attention / "items.json", "{\"as_of\":");
  auto r = checkin({"--no-emit"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line_starting(text_lines(r.out), "READER FAILED held: items.json unreadable: ")) << r.out;
}

TEST_F(Checkin, TelemetryWithoutItsDatabaseAndWithAFileThatIsNone) {
  // Gives a null value when no reading has that name, which then fails the check on "ok".
  auto telemetry_of = [](const Json& doc) {
    for (const Json& r : doc["readings"])
      if (r["name"] == "telemetry") return r;
    return Json();
  };
  Json doc = checkin_json({"--no-emit", "--json"});
  Json r = telemetry_of(doc);
  // An absent database is an ok reading with the status "missing", not a failed one. The row count
  // is then 0, while the event count and the latest request time are null because nothing could
  // supply them.
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["status"], "missing");
  EXPECT_EQ(r["value"]["database"], "missing");
  EXPECT_EQ(r["value"]["rows_last_hour"], 0);
  EXPECT_TRUE(r["value"]["events_last_hour"].is_null());
  EXPECT_TRUE(r["value"]["latest_request_at"].is_null());
  auto lines = doc["lines"].get<std::vector<std::string>>();
  // The lead row of the registry is a Claude row whose liveness was never measured.
  EXPECT_TRUE(has_line(lines, "telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 1 unknown "
                              "(missing); check the receiver and restart an uninstrumented supervisor after its "
                              "hosted sessions finish"))
      << Json(lines).dump(1);

  const fs::path db = agents_home() / "otel" / "otel.db";
  // Unlike the absent file, a file that exists but is no database makes the reading fail, and the
  // page carries the error in full.
  const std::string junk(4096, 'x');
  t::write_file(db, junk);
  doc = checkin_json({"--no-emit", "--json"});
  r = telemetry_of(doc);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "telemetry database unreadable: file is not a database");
  lines = doc["lines"].get<std::vector<std::string>>();
  EXPECT_TRUE(has_line(lines, "READER FAILED telemetry: telemetry database unreadable: file is not a database"))
      << Json(lines).dump(1);
  // Reading must leave no trace: the file keeps its bytes, and no companion file appears beside
  // it.
  EXPECT_EQ(t::read_file(db), junk);
  EXPECT_EQ(t::files_under(db.parent_path()), std::vector<fs::path>{db});
}

TEST_F(Checkin, TheOwnTranscriptReadingFollowsTheAmbientIdentity) {
  // A known session on a harness without a transcript reader is "unmeasured", whereas a lead with
  // no session id at all is a failed reader. The beat succeeds in both cases.
  const Json gemini =
      checkin_json({"--no-emit", "--json"}, {{"JIV_HARNESS_SESSION_ID", "s1"}, {"JIV_HARNESS_NAME", "gemini"}});
  EXPECT_TRUE(has_line(gemini["lines"].get<std::vector<std::string>>(),
                       "refusal_rate: unmeasured (no transcript store reader for harness gemini)"))
      << gemini["lines"].dump(1);
  const Json nobody = checkin_json({"--no-emit", "--json"});
  EXPECT_TRUE(has_line(nobody["lines"].get<std::vector<std::string>>(),
                       "READER FAILED refusal_rate: no session id resolved from the ambient environment"))
      << nobody["lines"].dump(1);
}

TEST_F(Checkin, TheIdentityDependentReadersOfTheLead) {
  const Json gemini =
      checkin_json({"--no-emit", "--json"}, {{"JIV_HARNESS_SESSION_ID", "s1"}, {"JIV_HARNESS_NAME", "gemini"}});
  const auto lines = gemini["lines"].get<std::vector<std::string>>();
  // The labels on measured lines are not always the reading names: "repeated asks" and
  // "self_correction" here are the readings that fail as "repeated_asks" and "correction_meter"
  // below.
  for (const char* line : {"wake_ratio: unmeasured (no transcript store reader for harness gemini)",
                           "subagents: unmeasured (no transcript store reader for harness gemini)",
                           "repeated asks: unmeasured (no transcript store reader for harness gemini)",
                           "self_correction: unmeasured (no transcript store reader for harness gemini)"})
    EXPECT_TRUE(has_line(lines, line)) << line << "\n" << gemini["lines"].dump(1);
  const Json nobody = checkin_json({"--no-emit", "--json"});
  const auto bare = nobody["lines"].get<std::vector<std::string>>();
  // The machine line is the exception in this list: it reads "unmeasured" in the same run where
  // the others fail.
  for (const char* line : {"READER FAILED blueprint: no session id; cannot count this lead's blueprint subagents",
                           "READER FAILED posture: no session id resolved from the ambient environment",
                           "READER FAILED subagents: no session id resolved from the ambient environment",
                           "READER FAILED repeated_asks: no session id resolved from the ambient environment",
                           "READER FAILED correction_meter: no session id resolved from the ambient environment",
                           "machine: unmeasured"})
    EXPECT_TRUE(has_line(bare, line)) << line << "\n" << nobody["lines"].dump(1);
}

TEST_F(Checkin, TheRefusalRateIsMeasuredFromAClaudeTranscriptAndRecorded) {
  const fs::path projects = t::tree() / "projects";
  // The transcript file is named after this id, and the same id is passed as the ambient session;
  // that match is how the reader finds it.
  const std::string sid = "0f0e0d0c-1111-2222-3333-444455556666";
  auto use = [](const std::string& id) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
           R"(","name":"Bash"}]}})"
           "\n";
  };
  // The content is pasted into the JSON without escaping, so it must not hold quotes, backslashes
  // or line feeds.
  auto result = [](const std::string& id, const std::string& content) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":")" +
           content + "\"}]}}\n";
  };
  // Two tool calls, each answered by its id: the traceback counts as a refusal and "ok" does not.
  // One of two gives the "50.0% (1/2" checked below.
  t::write_file(projects / "-w-proj" / (sid + ".jsonl"),
                use("a") + use("b") + result("a", "Traceback (most recent call last)") + result("b", "ok"));
  const Json doc = checkin_json({"--no-emit", "--json"}, {{"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
                                                          {"JIV_HARNESS_NAME", "claude"},
                                                          {"JIV_HARNESS_SESSION_ID", sid}});
  const Json& data = doc["data"];
  ASSERT_TRUE(data.contains("refusal_rate")) << data.dump();
  EXPECT_TRUE(data["refusal_rate"].is_number()) << data.dump();
  EXPECT_EQ(data["harness"], "claude");
  // No two earlier samples yet: the trend cannot be measured.
  EXPECT_EQ(data["refusal_rate_rising"], false);
  EXPECT_EQ(data["refusal_rate_trend_unmeasured"], true);
  EXPECT_TRUE(has_line_starting(doc["lines"].get<std::vector<std::string>>(), "refusal_rate: 50.0% (1/2 last"))
      << doc["lines"].dump(1);
  // The same transcript's one window, with nothing corrected in it.
  EXPECT_TRUE(has_line(doc["lines"].get<std::vector<std::string>>(),
                       "self_correction: window 1 (open) self 0 / operator 0 (interrupts 0, rejects 0)"))
      << doc["lines"].dump(1);
  EXPECT_EQ(data["self_caught_window"], 0) << data.dump();
  EXPECT_EQ(data["operator_caught_window"], 0) << data.dump();
  EXPECT_EQ(data["correction_windows"].size(), 1u) << data.dump();
  // The beat's sample is kept under the scope, no holder being known.
  const std::string ring = t::read_file(agents_home() / "refusal-trend" / "a.json");
  EXPECT_NE(ring.find(doc["ts"].get<std::string>()), std::string::npos) << ring;
}

TEST_F(Checkin, TwoJournalledBeatsChainThroughThePreviousTime) {
  // `checkin_json` checks for exit code 0, so both beats must have written their row before the
  // chain is examined.
  const Json first = checkin_json({"--emit-path", E.string(), "--json"});
  const Json second = checkin_json({"--emit-path", E.string(), "--json", "--change", "shipped x"});
  EXPECT_EQ(first["emitted"], true);
  EXPECT_EQ(second["emitted"], true);
  const auto rows = checkin_rows();
  ASSERT_EQ(rows.size(), 2u);
  // The previous time is the first row's time of writing, which comes after the
  // first beat's own time (possibly in a later second, so only the order holds).
  EXPECT_EQ(second["previous_ts"], rows[0]["ts"]);
  const std::string first_ts = first["ts"].get<std::string>();
  // The first 19 characters end at the seconds, which drops the Z or a fraction. What remains has
  // a fixed width, so comparing the text compares the times.
  EXPECT_LE(first_ts.substr(0, 19), second["previous_ts"].get<std::string>().substr(0, 19));
  for (const Json& row : rows) {
    EXPECT_EQ(row["source"], "loop");
    EXPECT_EQ(row["data"]["scope"], "a");
  }
  std::vector<std::string> tail;
  const Json& data = rows[1]["data"];
  for (auto it = data.begin(); it != data.end(); ++it) tail.push_back(it.key());
  // The readers' own keys come first and depend on what could be measured, so only the last seven
  // are pinned. The size check must come before the erase, because stepping back seven from the
  // end of a shorter vector is undefined.
  ASSERT_GE(tail.size(), 7u);
  tail.erase(tail.begin(), tail.end() - 7);
  EXPECT_EQ(tail, (std::vector<std::string>{"coverage", "readers_failed", "harness", "refusal_rate_rising",
                                            "refusal_rate_trend_unmeasured", "diff", "change"}));
  EXPECT_EQ(data["change"], "shipped x");
  // The document shows the very data that was journalled, diff and change included, not a version
  // built separately.
  EXPECT_EQ(second["data"], data);
  const auto lines = second["lines"].get<std::vector<std::string>>();
  EXPECT_TRUE(has_line(lines, "diff: " + data["diff"].get<std::string>())) << second["lines"].dump(1);
}

TEST_F(Checkin, ABeatThatRanWithoutItsRowExitsThree) {
  // Neither `--emit-path` nor `--no-emit` is given. Asking for no row is a success, but failing to
  // say where the row goes is exit code 3, with the beat already run.
  auto no_path = checkin({});
  EXPECT_EQ(no_path.exit_code, 3);
  const auto err = text_lines(no_path.err);
  EXPECT_TRUE(has_line(err, "lead-checkin: WARNING: no emit path, so the beat was not journalled")) << no_path.err;
  EXPECT_TRUE(has_line(err,
                       "lead-checkin: beat ran but no lead_checkin row was journalled; jiv agents org history "
                       "will not see it"))
      << no_path.err;

  // A lead's own account that takes the data over the event cap leaves no row.
  auto oversize = checkin({"--emit-path", E.string(), "--change", std::string(70000, 'x')});
  EXPECT_EQ(oversize.exit_code, 3) << oversize.err;
  const auto oversize_err = text_lines(oversize.err);
  EXPECT_TRUE(has_line_starting(oversize_err, "lead-checkin: WARNING: lead_checkin row not emitted: data is "))
      << oversize.err;
  EXPECT_NE(oversize.err.find("bytes, over the 65536-byte event cap"), std::string::npos) << oversize.err;
  EXPECT_TRUE(has_line_starting(oversize_err, "lead-checkin: beat ran but no lead_checkin row was journalled"));
  EXPECT_TRUE(checkin_rows().empty());

  // The second lead holds "a,b". Asking for "b,a" gets past the check for a live team, since the
  // exit code is 3 and not 2, but the row is refused because its scope is not in canonical order.
  put_rows({live_lead("w0", "a", 1, "s-lead"), live_lead("w2", "a,b", 1, "s-two")});
  std::vector<std::string> flags = c_flags({"--emit-path", E.string()});
  flags[1] = "b,a";
  flags.back() = E.string();
  // Team a took the name alpha in the beats above, so this team checks in under another one.
  std::replace(flags.begin(), flags.end(), std::string("alpha"), std::string("beta"));
  auto unsorted = t::run(argv_of(flags), options());
  EXPECT_EQ(unsorted.exit_code, 3) << unsorted.err;
  EXPECT_TRUE(has_line(text_lines(unsorted.err),
                       "lead-checkin: WARNING: lead_checkin row not emitted: scope \"b,a\" is not a canonical team "
                       "scope"))
      << unsorted.err;
  EXPECT_TRUE(checkin_rows().empty());
}

TEST_F(Checkin, AClosedStandardOutputIsTheWriteError) {
  // Through the shell: the beat's stdout is a pipe whose reader has exited
  // before the beat writes; the beat's own exit code is kept in a file.
  const fs::path rc = t::tree() / "rc";
  // The pause lets `true` exit first, so the pipe has no reader when the beat writes. A pipeline
  // reports the status of its last command, here `true`, which is why the beat's own code goes
  // through a file. Each argument is put in single quotes, so none may contain one.
  auto through_closed_pipe = [&](const std::vector<std::string>& extra) {
    std::string cmd;
    for (const auto& a : argv_of(c_flags(extra))) cmd += "'" + a + "' ";
    auto r = t::run({"/bin/sh", "-c", "(sleep 1; " + cmd + "; echo $? > '" + rc.string() + "') | true"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string code = t::read_file(rc);
    // An empty file becomes -1, because `std::stoi` throws on empty text.
    return std::make_pair(code.empty() ? -1 : std::stoi(code), text_lines(r.err));
  };
  // A process killed by the broken-pipe signal would leave 141 (128 + 13) in the file. The 3 shows
  // that the program outlived the signal and reported the failed write itself, as its last error
  // line.
  const auto [no_emit, no_emit_err] = through_closed_pipe({"--no-emit"});
  EXPECT_EQ(no_emit, 3);
  ASSERT_FALSE(no_emit_err.empty());
  EXPECT_EQ(no_emit_err.back().rfind("lead-checkin: stdout write failed: ", 0), 0u) << no_emit_err.back();

  // Once the row is in the journal the beat counts as done: the same closed pipe now gives 0 and
  // no warning, and the row is there to prove it.
  const auto [journalled, journalled_err] = through_closed_pipe({"--emit-path", E.string()});
  EXPECT_EQ(journalled, 0);
  EXPECT_FALSE(has_line_starting(journalled_err, "lead-checkin: stdout write failed: "));
  EXPECT_FALSE(has_line_starting(journalled_err, "lead-checkin: beat ran but"));
  EXPECT_EQ(checkin_rows().size(), 1u);
}

TEST_F(Checkin, UserNotesComeFromTheNewestHandoffDocument) {
  // The first beat shows that a missing document is a failed reading; the second finds the file
  // whose name ends in the role and scope.
  const Json without = checkin_json({"--no-emit", "--json"});
  EXPECT_TRUE(has_line(without["lines"].get<std::vector<std::string>>(),
                       "READER FAILED user_notes: no canon handoff doc for scope a"))
      << without["lines"].dump(1);
  // The text between the two markers is what the page prints under its heading.
  t::write_file(H / "2026-01-01-role-a.md", "<!-- jiv:user -->\nremember X\n<!-- /jiv:user -->\n");
  const auto lines = checkin_json({"--no-emit", "--json"})["lines"].get<std::vector<std::string>>();
  EXPECT_TRUE(has_line(lines, "User notes:"));
  EXPECT_TRUE(has_line(lines, "remember X"));
}

TEST_F(Checkin, TheBindingCompletesAPendingSuccession) {
  // The new session equals the one `SetUp` gave w0, so this beat comes from the very lead the
  // succession is waiting for. No name is passed, as the stored record already has one.
  store_pending_succession("a", "s-lead", "s-old");
  auto r = checkin({"--emit-path", E.string()}, {}, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto events = succession_events();
  // The order is part of the check: the handover is verified, the old session released, and the
  // retro filed last.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"team_succession_verified", "team_succession_released",
                                                        "team_succession_retro_filed"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["data"]["session"], "s-old");
  // The retro is filed beside the checkout's plans, wherever its plans content directory lies.
  const auto plans = jiv::plans_path::plans_content_dir(project);
  ASSERT_TRUE(plans);
  // The expected text keeps its "/../" because the event's path is compared as a string, not
  // resolved on disk. The session "s-old" appears in full here; a longer one is cut, as the next
  // test shows.
  EXPECT_EQ(events[2]["data"]["dir"], (*plans / "../evals/leads/lead-a-s-old").string());
  // A second beat finds nothing pending.
  auto again = checkin({"--emit-path", E.string()}, {}, false);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Still one verified event after two beats, so the first one must have cleared the pending
  // record.
  EXPECT_EQ(rows_of(agents_home() / "events.jsonl", {"team_succession_verified"}).size(), 1u);
}

TEST_F(Checkin, AScopeThatWouldLeadTheRetroOutOfThePlansTreeFilesNoRetro) {
  // The scope becomes part of the retro's name. The session is longer than eight characters and is
  // cut to its first eight: "0123456789ab" gives "01234567", and with the scope
  // "lead-../x-01234567".
  put_rows({live_lead("w3", "../x", 1, "s-x")});
  store_pending_succession("../x", "s-x", "0123456789ab");
  std::vector<std::string> flags = c_flags({"--no-emit"}, false);
  flags[1] = "../x";
  auto r = t::run(argv_of(flags), options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto events = succession_events();
  // Only the retro is given up. The succession is still verified and released and the beat exits
  // 0, and these events are journalled although `--no-emit` is set.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"team_succession_verified", "team_succession_released",
                                                        "team_succession_retro_unmeasured"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["data"]["reason"], "retro name is not a plain file name: \"lead-../x-01234567\"");
  // The event alone would not prove that nothing was written, so the likely directories are
  // checked first and then the whole test tree is searched for a retro file.
  EXPECT_FALSE(fs::exists(project / ".jiv/evals"));
  EXPECT_FALSE(fs::exists(project / ".jiv/x"));
  for (const auto& f : t::files_under(t::tree()))
    EXPECT_NE(f.filename().string().rfind("succession-retro-", 0), 0u) << f;
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_verb
