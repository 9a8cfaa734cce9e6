/*
 * Tests the lesson decision directly through teach_if_due_at and through the verb, using real
 * marker, transcript and registry files. Small helpers build the marker path, a transcript line
 * with a boundary at a chosen epoch, and a run that captures the exit code and both streams.
 * Epochs lie within seconds of one fixed instant, so the results don't depend on the current time.
 * Markers outlive a call, so the order of calls inside a test matters, and the table test clears
 * the marker directory before each case.
 */
#include "mail/teach/mail_teach.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/identity/session_ambient.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;
namespace teach = jiv::mail_teach;
using jiv::json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

constexpr std::int64_t kT = 1768046400;  // 2026-01-10T12:00:00Z
// kLesson carries no newline, but the verb ends its output with one.
const std::string kLessonLine = std::string(teach::kLesson) + "\n";

fs::path home() { return jiv::paths::AgentsHome::from_env().path(); }
fs::path marker(const std::string& s) { return home() / "mail_teach" / (s + ".json"); }

// Each result is a whole line with its newline, so several can be joined into one transcript. The
// stamp is formatted in seconds, which is why test epochs differ by whole seconds.
std::string boundary_at(std::int64_t epoch) {
  const std::string ts = jiv::time_text::rfc3339_seconds(jiv::time_text::Clock::time_point(std::chrono::seconds(epoch)));
  return R"({"type":"system","subtype":"compact_boundary","timestamp":")" + ts + "\"}\n";
}

struct Run {
  int code;
  std::string out, err;
};
// The verb takes a span that owns nothing; args is a by-value parameter and so stays alive for the
// whole call.
Run run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = teach::run_mail_teach(args, out, err);
  return {code, out.str(), err.str()};
}

// No harness session in the environment: the test runs as no agent.
std::map<std::string, std::optional<std::string>> no_agent() {
  std::map<std::string, std::optional<std::string>> env{{"JIV_HARNESS_NAME", std::nullopt},
                                                        {"JIV_HARNESS_SESSION_ID", std::nullopt}};
  // The variables come from the program's own list, so a marker added there is cleared here as
  // well.
  for (const auto& m : jiv::spawn_context::kSessionMarkers) env[m.variable] = std::nullopt;
  return env;
}

}  // namespace

TEST(MailTeach, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string usage = "usage: jiv-agents mail-teach (--session <id> | --self) [--transcript <path>] [--mark]\n";
  // The case with a quote and a tab is one argument holding those real characters, which the
  // message shows escaped. In the last case --help ends the parsing before --bogus is reached, so
  // the exit code is 0.
  for (const auto& c : std::vector<Case>{
           {{}, 2, "", "mail-teach: --session <id> or --self is required\n"},
           {{"--mark"}, 2, "", "mail-teach: --session <id> or --self is required\n"},
           {{"--session"}, 2, "", "mail-teach: --session needs a value\n"},
           {{"--session", "s", "--transcript"}, 2, "", "mail-teach: --transcript needs a value\n"},
           {{"--session", "s", "--bogus"}, 2, "", "mail-teach: unexpected argument \"--bogus\"\n"},
           {{"a\"b\tc"}, 2, "", "mail-teach: unexpected argument \"a\\\"b\\tc\"\n"},
           {{"--mark", "--help", "--bogus"}, 0, usage, ""},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home() / "mail_teach")) << "no usage answer writes a marker";
}

TEST(MailTeach, TheLessonIsDueFromTheMarkerAndTheNewestBoundary) {
  const fs::path none = tree() / "none.jsonl";  // named but never there: no boundary
  const fs::path plain = tree() / "plain.jsonl";
  write_file(plain, "{\"type\":\"user\"}\n");
  const fs::path at_t = tree() / "at_t.jsonl";
  // The file holds two boundaries so that the recorded epoch, kT and not kT - 50, shows that the
  // newest one is used.
  write_file(at_t, boundary_at(kT - 50) + boundary_at(kT));
  const fs::path after = tree() / "after.jsonl";
  write_file(after, boundary_at(kT + 1));
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<fs::path> transcript;
    bool due;
    std::optional<std::int64_t> recorded;  // what --mark leaves, when due
  };
  // This is the very text the code writes for kT, so these cases start from the state an earlier
  // marked call would leave.
  const std::string taught_t = R"({"session":"s","taught_boundary_epoch":)" + std::to_string(kT) + "}";
  // Without a marker the lesson is due whatever the transcript holds; with one, only a boundary
  // later than kT makes it due. The last three markers exist but give no usable epoch, so they
  // behave like no marker at all.
  const std::vector<Case> cases = {
      {"no marker, no transcript", std::nullopt, std::nullopt, true, 0},
      {"no marker, an unopenable transcript", std::nullopt, none, true, 0},
      {"no marker, no boundary", std::nullopt, plain, true, 0},
      {"no marker, boundary B", std::nullopt, at_t, true, kT},
      {"taught, no transcript", taught_t, std::nullopt, false, std::nullopt},
      {"taught, no boundary", taught_t, plain, false, std::nullopt},
      {"taught at the newest boundary", taught_t, at_t, false, std::nullopt},
      {"a boundary after the taught one", taught_t, after, true, kT + 1},
      {"an epoch of 12.5 is no marker", R"({"taught_boundary_epoch":12.5})", at_t, true, kT},
      {"a string epoch is no marker", R"({"taught_boundary_epoch":"1"})", at_t, true, kT},
      {"an unparsable marker is none", "{", plain, true, 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // A marker left by the previous case would change the next answer.
    fs::remove_all(home() / "mail_teach", ec);
    if (c.marker) write_file(marker("s"), *c.marker);
    // The unmarked call comes first: it must give the same answer as the marked one while leaving
    // the file as it was. An absent marker is expected to read as an empty string.
    EXPECT_EQ(teach::teach_if_due_at(home(), "s", c.transcript, false), c.due) << c.name;
    EXPECT_EQ(read_file(marker("s")), c.marker.value_or("")) << c.name << ": only --mark writes";
    EXPECT_EQ(teach::teach_if_due_at(home(), "s", c.transcript, true), c.due) << c.name;
    if (c.recorded) {
      // The whole text is compared, so member order and compact spacing are fixed too, and an
      // unusable old marker has to be replaced entirely.
      EXPECT_EQ(read_file(marker("s")),
                R"({"session":"s","taught_boundary_epoch":)" + std::to_string(*c.recorded) + "}")
          << c.name;
      EXPECT_EQ(jiv::testing::mode_of(marker("s")), 0600u);
      // Once recorded, the lesson waits for a newer boundary.
      EXPECT_FALSE(teach::teach_if_due_at(home(), "s", c.transcript, false)) << c.name;
    } else {
      // A lesson that is not due leaves the old marker alone, even with mark set.
      EXPECT_EQ(read_file(marker("s")), c.marker.value_or("")) << c.name;
    }
  }
}

TEST(MailTeach, TheVerbTeachesOnceAndAgainAfterACompaction) {
  const fs::path t = tree() / "t.jsonl";
  write_file(t, boundary_at(kT));
  EXPECT_EQ(run({"--session", "s", "--transcript", t.string()}).out, kLessonLine);
  EXPECT_EQ(run({"--session", "s", "--transcript", t.string()}).out, kLessonLine) << "not marked: again";
  EXPECT_EQ(run({"--mark", "--session", "s", "--transcript", t.string()}).out, kLessonLine);
  // The marked run above recorded kT, and the transcript's newest boundary is still kT, so nothing
  // is printed.
  auto quiet = run({"--session", "s", "--transcript", t.string()});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "");
  // The rewritten transcript adds a boundary one second later, the smallest step that makes the
  // lesson due again.
  write_file(t, boundary_at(kT) + boundary_at(kT + 1));
  EXPECT_EQ(run({"--session", "s", "--transcript", t.string(), "--mark"}).out, kLessonLine);
  EXPECT_EQ(read_file(marker("s")), R"({"session":"s","taught_boundary_epoch":)" + std::to_string(kT + 1) + "}");
}

TEST(MailTeach, TheTranscriptComesFromTheFirstRegistryRowOfTheSession) {
  const fs::path t = tree() / "t.jsonl";
  // The boundary lies nine seconds after the marker written below, so only a lookup that reaches
  // this file finds the lesson due.
  write_file(t, boundary_at(kT + 9));
  auto row = [](std::string name, std::optional<std::string> sid, std::optional<std::string> hsid,
                std::string transcript) {
    jiv::state::RegistryEntry r;
    r.name = std::move(name);
    r.harness = "claude";
    r.session_id = std::move(sid);
    r.harness_session_id = std::move(hsid);
    r.transcript_path = std::move(transcript);
    r.cwd = "/w";
    r.status = jiv::state::AgentStatus::Live;
    r.log_path = "/logs/" + r.name;
    return r;
  };
  auto done = jiv::state::update_registry(jiv::paths::AgentsHome::from_env().registry_json(), [&](jiv::state::Registry& r) {
    // The first row matches neither id, the second matches by harness_session_id and the third by
    // session_id. Taking the third would lead to "/nowhere", which has no boundary, and the lesson
    // would not be due.
    r.agents = {row("other", "x", std::nullopt, "/nowhere"), row("a", std::nullopt, "s", t.string()),
                row("b", "s", std::nullopt, "/nowhere")};
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The marker is needed here: without one the lesson would be due even if no registry row were
  // found.
  write_file(marker("s"), R"({"taught_boundary_epoch":)" + std::to_string(kT) + "}");
  EXPECT_TRUE(teach::teach_if_due_at(home(), "s", std::nullopt, true));
  EXPECT_EQ(read_file(marker("s")), R"({"session":"s","taught_boundary_epoch":)" + std::to_string(kT + 9) + "}");
}

TEST(MailTeach, SelfAndIdsThatNameNoMarker) {
  // The scope object stays until the test ends, so the later runs see the same environment.
  jiv::testing::EnvScope env(no_agent());
  auto r = run({"--self", "--mark"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // With no session to resolve, the verb returns before the decision, so --mark has nothing to
  // record.
  EXPECT_FALSE(fs::exists(home() / "mail_teach"));
  // A given session wins over --self, which is then never resolved.
  r = run({"--self", "--session", "given", "--mark"});
  // No marker exists for "given" yet, so the lesson is due even without a transcript.
  EXPECT_EQ(r.out, kLessonLine);
  EXPECT_TRUE(fs::exists(marker("given")));
  // An id that could name a file elsewhere is taught but never recorded.
  for (const std::string id : {"a/b", "..", "."}) {
    EXPECT_EQ(run({"--session", id, "--mark"}).out, kLessonLine) << id;
    // The second run prints the lesson again because the marked run before it left no record.
    EXPECT_EQ(run({"--session", id}).out, kLessonLine) << id;
  }
  // The one file is the marker of "given"; the three other ids added nothing.
  EXPECT_EQ(jiv::testing::files_under(home() / "mail_teach").size(), 1u);
  // Joined into a path, "a/b" would have needed a directory "a" here.
  EXPECT_FALSE(fs::exists(home() / "mail_teach" / "a"));
  EXPECT_FALSE(fs::exists(home() / "mail_teach.json"));
}
