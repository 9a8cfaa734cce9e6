// The collector: its 32 readings in their fixed order whatever fails, the
// readings built here (user notes, telemetry, the refusal rate, the wake meter's
// own steps, the meters of other subsystems), the not-built readers' failure,
// and the shared rule of the readers of `jiv` views.
#include "checkin/beat/collect.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/testkit/test_env.h"
#include "checkin/beat/data_doc.h"
#include "checkin/beat/page.h"
#include "checkin/beat/reader_rules.h"

namespace jiv::lead_checkin::testing_collect {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The session id for the Claude cases. A transcript is placed in a file named after it with the
// ending .jsonl, which is how the lookup for identity("claude", kSid) comes to find it.
constexpr const char* kSid = "0b5e7a52-1f7c-4d3a-9a41-2f8e6c0d9b17";

// The variables the calling process's identity is read from: only the canonical
// pair is set, the harnesses' own variables are cleared.
std::map<std::string, std::optional<std::string>> identity(std::optional<std::string> harness,
                                                           std::optional<std::string> sid) {
  // The harness variables must be cleared because the tests may themselves run inside an agent
  // session, whose id would otherwise be picked up. The projects directory points into the test
  // tree, so only transcripts written by the test can be found.
  return {{"JIV_HARNESS_NAME", harness},
          {"JIV_HARNESS_SESSION_ID", sid},
          {"JIV_AGENT_HARNESS", std::nullopt},
          {"JIV_AGENT_SESSION", std::nullopt},
          {"CLAUDECODE", std::nullopt},
          {"CLAUDE_CODE_SESSION_ID", std::nullopt},
          {"CLAUDE_SESSION_ID", std::nullopt},
          {"CODEX_THREAD_ID", std::nullopt},
          {"CODEX_SESSION_ID", std::nullopt},
          {"OPENCODE_SESSION_ID", std::nullopt},
          {"GEMINI_SESSION_ID", std::nullopt},
          {"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()}};
}

// Runs the collector with as little input as possible: board and fold are already errors, there
// are no graph rows, and the context's level is left unset. Tests then add only the files and
// variables their reading needs, and must do so before calling this.
std::vector<Reading> collect(const std::optional<std::string>& previous = std::nullopt) {
  Ctx ctx;
  ctx.scope = "a";
  ctx.handoffs_dir = t::tree() / "handoffs";
  ctx.graph = t::tree() / "graph.db";
  ctx.cwd = t::tree();
  // Created here so the document lookup has a directory to search; it stays empty unless the test
  // wrote a document first.
  fs::create_directories(ctx.handoffs_dir);
  return collect_readings(ctx, Beat{std::string("board unreadable"), std::string("fold unreadable"), std::nullopt}, previous);
}

TEST(CheckinCollect, ThirtyTwoReadingsInTheirOrderWhateverFails) {
  // The `gh` stand-in alone on the search path, with no answers.
  const fs::path gh_dir = t::tree() / "gh-only";
  fs::create_directories(gh_dir);
  fs::create_symlink(t::fake_bin("gh"), gh_dir / "gh");
  auto vars = identity(std::nullopt, std::nullopt);
  vars["PATH"] = gh_dir.string() + ":/usr/bin:/bin";
  // No fixture is written below this directory, which is why the CI reading later fails with "no
  // fixture for".
  vars["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  // The scope has to outlive the collection, since the readers consult the environment when they
  // run.
  t::EnvScope who(vars);
  auto readings = collect();
  // This must stop the test on a mismatch, because the loop below uses the same index on both
  // sequences.
  ASSERT_EQ(readings.size(), 32u);
  // Every reader is built.
  const std::set<std::string_view> not_built = {};
  for (std::size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(readings[i].name, kReadingNames[i]);
    // Names in the set must fail with exactly the not-built text, and all others must not carry
    // it. The second branch does not ask for success, as many readers rightly fail in this bare
    // setting. With the set empty, it checks all 32 names.
    if (not_built.count(readings[i].name)) {
      EXPECT_FALSE(readings[i].ok) << readings[i].name;
      EXPECT_EQ(readings[i].error, "not built into this jiv-agents yet") << readings[i].name;
    } else {
      EXPECT_NE(readings[i].error, "not built into this jiv-agents yet") << readings[i].name;
    }
  }
  // A name listed twice would collapse in the set and leave 31, which the loop above could not
  // notice.
  EXPECT_EQ(std::set<std::string_view>(kReadingNames.begin(), kReadingNames.end()).size(), 32u);
  // Without an identity every reader of the own transcript fails with the same words.
  for (std::string name : {"refusal_rate", "wake_meter", "correction_meter", "skill_drift"}) {
    const Reading* r = find_reading(readings, name);
    ASSERT_NE(r, nullptr);
    // Compares the whole printed line, so the prefix, the name and the shared reason are all
    // pinned.
    EXPECT_EQ(failure_line(*r), "READER FAILED " + name + ": no session id resolved from the ambient environment");
  }
  EXPECT_EQ(find_reading(readings, "user_notes")->error, "no canon handoff doc for scope a");
  // No `gh` answers here: main's CI reading fails with the cause.
  EXPECT_EQ(find_reading(readings, "main_ci")->error,
            "gh api failed: gh (stand-in): no fixture for 'api --allow-escape-sequences repos%{owner}%{repo}%branches%main'");
  const Reading* telemetry = find_reading(readings, "telemetry");
  // Telemetry differs from its neighbours here: with nothing set up it still succeeds and returns
  // an object.
  EXPECT_TRUE(telemetry->ok) << telemetry->error;
  EXPECT_TRUE(telemetry->value.is_object());
}

// The parked pull requests of the PR watcher's state documents, as the page
// shows them: only the current repository's open parks (outside a checkout the
// repository is the empty one), each with its detail and age.
TEST(CheckinCollect, TheParkedReadingListsTheOpenParksOfTheWatchersDocuments) {
  t::EnvScope who(identity(std::nullopt, std::nullopt));
  // Three parks, of which one may remain: #3 is open, #4 was last seen merged, and o/r#5 belongs
  // to a named repository while the current one is empty.
  t::write_file(t::tree() / "home/.jiv/state/pr-watcher-state.json",
                R"({"#3":{"parked":"ci red"},"#4":{"parked":"x","last_seen_state":"MERGED"},"o/r#5":{"parked":"y"}})");
  // The log entry for pull request 3 supplies the detail, so "checks failing" is expected below in
  // place of the state document's "ci red".
  t::write_file(t::tree() / "home/.jiv/logs/pr-watcher.err.log", "{\"pr\":3,\"reason\":\"checks failing\"}\n");
  auto readings = collect();
  const Reading* r = find_reading(readings, "parked");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->ok) << r->error;
  // The age of -1 stands for an unknown one, as no time was written for the park; the page line
  // below shows it as "?". The node is likewise empty.
  EXPECT_EQ(r->value.dump(), R"({"rows":[{"key":"#3","node":"","reason_detail":"checks failing","age_hours":-1}]})");
  const Json data = Json::object();
  const LineupInput lineup;
  // The data document is passed as an empty object, so the parked line can only come from the
  // readings.
  std::vector<std::string> lines = render_lines_with(PageInput{"a", readings, data, nullptr, "", "x", lineup});
  auto at = std::find(lines.begin(), lines.end(), "parked:");
  ASSERT_NE(at, lines.end());
  // Makes sure a line follows the heading before it is dereferenced.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "  #3 checks failing (?, node ); remedy: jiv-agents pr-park unpark #3");
}

// The first three errors are the ones collect() put into the beat, passed through word for word:
// the board's reaches two readings and the fold's one. The last has another cause, the missing
// session identity.
TEST(CheckinCollect, TheBoardAndFoldReadingsCarryTheirInputsErrors) {
  t::EnvScope who(identity(std::nullopt, std::nullopt));
  auto readings = collect();
  const std::pair<const char*, const char*> failures[] = {
      {"board", "board unreadable"},
      {"blocked_child", "board unreadable"},
      {"org", "fold unreadable"},
      {"self_hold", "current session identity is unavailable"},
  };
  for (const auto& [name, error] : failures) {
    const Reading* r = find_reading(readings, name);
    // The lookup gives a pointer that the next checks dereference, so a missing reading must end
    // the test here.
    ASSERT_NE(r, nullptr) << name;
    EXPECT_FALSE(r->ok) << name;
    EXPECT_EQ(r->error, error) << name;
  }
}

// The answered and quiet readings share one node lookup, which fails because the context has no
// level, hence the equal texts. The quiet reader's own check returns that error only when the top
// payload succeeded, so this case also covers that order of precedence.
TEST(CheckinCollect, TheQuestionAndWorkerReadersFailWithTheirOwnWords) {
  t::EnvScope who(identity(std::nullopt, std::nullopt));
  auto readings = collect();
  const std::pair<const char*, const char*> failures[] = {
      // The top payload of an empty fleet has no worker with a status age.
      {"workers", "every status_age_s is null"},
      {"answered", "team level unresolved"},
      {"quiet_workers", "team level unresolved"},
      {"pushback", "no session id; cannot attribute pushback spans"},
      {"held", "the attention arm has not written items.json"},
  };
  for (const auto& [name, error] : failures) {
    const Reading* r = find_reading(readings, name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_FALSE(r->ok) << name;
    EXPECT_EQ(r->error, error) << name;
  }
}

// Two kinds of result stand side by side: readers that need to know whose session they describe
// must fail, while readers of the whole fleet must succeed with an empty value.
TEST(CheckinCollect, TheLeadsOwnReadersWithoutAnIdentity) {
  t::EnvScope who(identity(std::nullopt, std::nullopt));
  auto readings = collect();
  const std::pair<const char*, const char*> failures[] = {
      {"blueprint", "no session id; cannot count this lead's blueprint subagents"},
      {"posture", "no session id resolved from the ambient environment"},
      {"subagents", "no session id resolved from the ambient environment"},
      {"repeated_asks", "no session id resolved from the ambient environment"},
  };
  for (const auto& [name, error] : failures) {
    const Reading* r = find_reading(readings, name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_FALSE(r->ok) << name;
    EXPECT_EQ(r->error, error) << name;
  }
  // An empty fleet: no blocked peer, no sample, no watch.
  const std::pair<const char*, const char*> values[] = {
      {"peer_blocked", "[]"},
      {"machine", R"({"state":"unmeasured"})"},
      {"watch_expiry", R"({"rows":[]})"},
  };
  // Having nothing to report is a success, so these require ok and compare the exact JSON text.
  for (const auto& [name, value] : values) {
    const Reading* r = find_reading(readings, name);
    ASSERT_NE(r, nullptr) << name;
    ASSERT_TRUE(r->ok) << name << ": " << r->error;
    EXPECT_EQ(r->value.dump(), value) << name;
  }
}

TEST(CheckinCollect, UserNotesFromTheTeamsHandoffDocument) {
  t::EnvScope who(identity(std::nullopt, std::nullopt));
  // The "-role-a" part of the file name ties the document to scope "a". The title before the block
  // and the line after it check that both ends are cut; the note keeps its line feed.
  t::write_file(t::tree() / "handoffs/2026-01-01-role-a.md",
                "# Team a\n<!-- jiv:user -->\nremember X\n<!-- /jiv:user -->\nafter\n");
  auto readings = collect();
  const Reading* r = find_reading(readings, "user_notes");
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->value, "remember X\n");
}

TEST(CheckinCollect, UserBlockRules) {
  // The expected side holds either kind of result: a Json becomes a value and a plain string
  // becomes the failure, so one comparison covers both the kind and the content.
  struct Case {
    std::string doc;
    ValueOrError notes;
  };
  // Written out again because the constant in the collector has internal linkage. A change to the
  // template's wording must be made in both places.
  const std::string placeholder = "_(write here; the machine reads this every refresh and never edits it)_";
  const std::string missing = "user block marker missing or doc unreadable";
  // In the second case the opening line vanishes with its x and y, "a" loses its carriage return,
  // and "b" is lost because its line closes the block, leaving "a\n". In the merge-order case the
  // indented marker is kept as text, while the one at the line's start ends the block despite its
  // trailing blanks. In the case after it, an empty name and a name with a space are text, but a
  // repeated opening marker has a valid name and therefore ends the block.
  const Case cases[] = {
      {"<!-- jiv:user -->\nremember X\n<!-- /jiv:user -->\n", Json("remember X\n")},
      {"x <!-- jiv:user --> y\r\na\r\nb<!-- /jiv:user -->\nc\n", Json("a\n")},
      {"<!-- jiv:user -->\n<!-- /jiv:user -->\n", Json("")},
      {"<!-- jiv:user -->\n  " + placeholder + "\n\n", Json(nullptr)},
      {"<!-- jiv:user -->\n_(write here; the machine\n   reads this every refresh and never edits it)_\n",
       Json(nullptr)},
      {"<!-- jiv:user -->\n" + placeholder + " more\n", Json(placeholder + " more\n")},
      {"<!-- jiv:user -->\nkeep\n## User notes (3)\nlost\n", Json("keep\n")},
      {"<!-- jiv:user -->\nkeep\n## Workarounds in force (none)\n", Json("keep\n")},
      {"<!-- jiv:user -->\nkeep\n <!-- jiv:merge-order -->\nstill\n<!-- jiv:merge-order -->   \nlost\n",
       Json("keep\n <!-- jiv:merge-order -->\nstill\n")},
      {"<!-- jiv:user -->\na\n<!-- jiv: -->\n<!-- jiv:a b -->\n<!-- jiv:user -->\nlost\n",
       Json("a\n<!-- jiv: -->\n<!-- jiv:a b -->\n")},
      {"<!-- jiv:user -->\nto the end\nno break", Json("to the end\nno break\n")},
      {"<!-- jiv:user -->\na\n<!-- /jiv:user -->\n<!-- jiv:user -->\nsecond\n", Json("a\n")},
      {"no block here\n", missing},
      {"", missing},
  };
  for (const auto& c : cases) EXPECT_EQ(user_notes_of_text(c.doc), c.notes) << c.doc;
  // Emptiness must not count as the placeholder; otherwise the empty block above would give null
  // in place of an empty string.
  EXPECT_FALSE(is_user_placeholder(""));
}

TEST(CheckinCollect, RefusalRateOfTheOwnTranscript) {
  {
    // The inner braces end this identity before the Claude one is set, so the two do not overlap.
    t::EnvScope who(identity("gemini", "s1"));
    auto readings = collect();
    const Reading* r = find_reading(readings, "refusal_rate");
    ASSERT_TRUE(r->ok);
    // A harness without a transcript reader is no failure: the reading is ok and says why nothing
    // was measured. The correction meter must give the same value, since both start from the same
    // outcome.
    EXPECT_EQ(r->value.dump(), R"({"unmeasured":"no transcript store reader for harness gemini"})");
    const Reading* corrections = find_reading(readings, "correction_meter");
    ASSERT_TRUE(corrections->ok);
    EXPECT_EQ(corrections->value, r->value);
  }
  t::EnvScope who(identity("claude", kSid));
  // Two Bash calls are made, but only u1 gets a result, and that one reads "command not found".
  t::write_file(
      t::tree() / "projects/-proj" / (std::string(kSid) + ".jsonl"),
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u1","name":"Bash"},{"type":"tool_use","id":"u2","name":"Bash"}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u1","content":"zsh: command not found: x"}]}})"
      "\n");
  auto readings = collect();
  const Reading* r = find_reading(readings, "refusal_rate");
  ASSERT_TRUE(r->ok) << r->error;
  // One refusal among two calls gives 1 / 2 = 0.5. The call without a result still counts in the
  // total.
  EXPECT_EQ(r->value["rate"], 0.5);
  EXPECT_EQ(r->value["total"], 2);
  // The same transcript, read once, feeds the wake meter, the subagent holds and the repeated asks.
  const Reading* wake = find_reading(readings, "wake_meter");
  ASSERT_TRUE(wake->ok) << wake->error;
  // The transcript's only user row carries a tool result and is not counted as a user wake. With
  // both counts at zero the ratio is null, not a division by zero.
  EXPECT_EQ(wake->value.dump(),
            R"({"machine":0,"user":0,"ratio":null,"over":false,"tokens_since":0,"tokens_session":0})");
  const Reading* subagents = find_reading(readings, "subagents");
  ASSERT_TRUE(subagents->ok) << subagents->error;
  EXPECT_EQ(subagents->value.dump(), R"({"held_idle":0,"held":[]})");
  const Reading* asks = find_reading(readings, "repeated_asks");
  ASSERT_TRUE(asks->ok) << asks->error;
  EXPECT_EQ(asks->value.dump(), R"({"replies":0,"asks":[]})");
}

// The correction meter reads the lead's own Claude transcript through the
// environment's session: its windows' counts on the page and in the data document.
TEST(CheckinCollect, TheCorrectionMeterCountsTheOwnTranscriptsWindows) {
  // The compaction row splits the transcript into two windows. The assistant's "Correction: 12"
  // falls into window 1 as self-caught. The user's "that's wrong" and the rejected tool call fall
  // into window 2, which is still open.
  t::EnvScope who(identity("claude", kSid));
  t::write_file(t::tree() / "projects/-proj" / (std::string(kSid) + ".jsonl"),
                R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Correction: 12"}]}})"
                "\n"
                R"({"type":"system","subtype":"compact_boundary"})"
                "\n"
                R"({"type":"user","message":{"role":"user","content":"that's wrong, it is 13"}})"
                "\n"
                R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":"The user doesn't want to proceed"}]}})"
                "\n");
  auto readings = collect();
  const Reading* r = find_reading(readings, "correction_meter");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->value["windows_total"], 2);
  // The data document has to be built from the readings first, as the page takes it as input.
  const Json data = build_data(readings, "a");
  // These two fields describe the latest window only: the self-caught correction belongs to window
  // 1, so the count here is 0.
  EXPECT_EQ(data["self_caught_window"], 0);
  EXPECT_EQ(data["operator_caught_window"], 1);
  EXPECT_EQ(data["correction_windows"].size(), 2u);
  const LineupInput lineup;
  const auto lines = render_lines_with(PageInput{"a", readings, data, nullptr, "", "x", lineup});
  // The newest window is printed first. The rejected call appears under rejects and does not raise
  // the operator count, which stays at 1.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "self_correction: window 2 (open) self 0 / operator 1 (interrupts 0, rejects 1); window 1 self "
                      "1 / operator 0"),
            lines.end());
}

TEST(CheckinCollect, AnOpencodeTranscriptCarriesNoRefusalRate) {
  t::EnvScope who(identity("opencode", "ses_1"));
  // Points the opencode store into the test tree; the reader expects opencode/opencode.db below
  // this directory.
  t::EnvScope data("XDG_DATA_HOME", (t::tree() / "xdg").string());
  fs::path store = t::tree() / "xdg/opencode/opencode.db";
  // SQLite creates the database file but not its parent directories.
  fs::create_directories(store.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The message and part tables exist but stay empty, so the session is found and its transcript
  // has no content. That separates "found but not measurable" from "not found".
  const std::string sql =
      "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, parent_id TEXT);"
      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
      "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);"
      "INSERT INTO session VALUES ('ses_1', '/w', " +
      std::to_string(now_ms) + ", NULL);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // The connection is closed before collecting, so the reader opens a finished file that no one
  // else holds.
  sqlite3_close(db);
  auto readings = collect();
  const Reading* r = find_reading(readings, "refusal_rate");
  ASSERT_TRUE(r->ok) << r->error;
  // The reason names the opencode render, not a missing transcript, which shows that the harness
  // check was reached after a successful lookup.
  EXPECT_EQ(r->value.dump(),
            R"({"unmeasured":"the opencode render carries no tool results a refusal rate can read"})");
  // The transcript itself was found: the wake meter reads it; the subagent holds
  // and the repeated asks have nothing to pair or fold in it.
  const Reading* wake = find_reading(readings, "wake_meter");
  ASSERT_TRUE(wake->ok) << wake->error;
  EXPECT_EQ(wake->value["machine"], 0);
  EXPECT_EQ(find_reading(readings, "subagents")->value.dump(),
            R"({"unmeasured":"opencode keeps no per-agent transcripts a hold reader can pair"})");
  EXPECT_EQ(find_reading(readings, "repeated_asks")->value.dump(),
            R"({"unmeasured":"the opencode transcript carries no end-of-turn assistant rows"})");
  EXPECT_EQ(find_reading(readings, "correction_meter")->value.dump(),
            R"({"unmeasured":"no compaction windows to count corrections in for harness opencode"})");
}

// With this harness the transcript is unmeasured in both runs. That "yesterday" still fails proves
// the time is checked before the transcript; a readable time falls through to the unmeasured
// value.
TEST(CheckinCollect, WakeMeterRefusesAPreviousTimeItCannotRead) {
  t::EnvScope who(identity("gemini", "s1"));
  auto with_bad = collect(std::string("yesterday"));
  const Reading* bad = find_reading(with_bad, "wake_meter");
  ASSERT_FALSE(bad->ok);
  // Only the start of the text is compared, leaving the quoting of the bad value open.
  EXPECT_EQ(bad->error.rfind("previous beat ts unreadable: ", 0), 0u) << bad->error;
  auto with_good = collect(std::string("2026-01-01T00:00:00Z"));
  const Reading* good = find_reading(with_good, "wake_meter");
  ASSERT_TRUE(good->ok) << good->error;
  EXPECT_TRUE(is_unmeasured(good->value));
}

std::map<std::string, std::optional<std::string>> fake_jiv(std::map<std::string, std::optional<std::string>> knobs) {
  knobs["JIV_BIN"] = t::fake_bin("jiv").string();
  knobs["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  return knobs;
}

// Separates two questions: whether the command ran, and whether its output was JSON. Garbage
// output and exit code 3 both leave the JSON empty, yet neither sets the failure text.
TEST(CheckinReaderRules, AViewsOutputIsOneJsonValueOrNoneWhateverItsExitCode) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    bool parsed;
  };
  const Case cases[] = {
      {{}, true},
      {{{"FAKE_JIV_FOOTPRINT_GARBAGE", "{not json"}}, false},
      {{{"FAKE_JIV_FOOTPRINT_EXIT", "3"}, {"FAKE_JIV_FOOTPRINT_STDERR", "broke\n"}}, false},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case keeps the garbage setting from carrying over into the next run.
    t::EnvScope env(fake_jiv(c.knobs));
    ViewRun run = run_view({"doctor", "footprint", "--json"});
    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(run.json.has_value(), c.parsed) << run.output.out;
  }
}

TEST(CheckinReaderRules, AHungViewIsTheRunnersFailureText) {
  t::EnvScope env(fake_jiv({{"FAKE_JIV_GATE_HANG", "1"}}));
  // The limit of one second keeps the test short and reappears in the expected text.
  ViewRun run = run_view_within({"agents", "gate-status"}, 1);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(*run.failure, t::fake_bin("jiv").string() + ": timed out after 1 s; its process group was killed");
  // A view that was cut off must yield no value alongside its failure.
  EXPECT_FALSE(run.json);
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_collect
