/*
 * Checks how the update check turns gathered evidence into its JSON report, from the guidance
 * sentence to the raw probe values. The report tests build on answering(), where nothing is wrong,
 * and change a few fields before calling readiness_report, so an expectation shows the effect of
 * just that change. Others feed text straight to the parsing helpers. The last test runs
 * update_readiness itself, with environment variables pointing it at scripts and files in the test
 * tree.
 */
#include "install/doctor_update/readiness.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::EnvScope;

// The two revisions differ, so answering() has an update pending; a test that wants none sets
// installed_rev to kSource. Guidance shows only the first eight digits, abcdef01.
const std::string kSource = "abcdef0123456789abcdef0123456789abcdef01";
const std::string kInstalled = "1111111122222222333333334444444455555555";

// A row without the stale member is not the same as one with false: in WireRules a v108 row is a
// bump without it and no bump with false. Wire and panes are Json so that null, text or a fraction
// can be passed too.
Json live_row(Json wire, Json panes, std::optional<bool> stale = std::nullopt) {
  Json row = {{"session", "s"}, {"state", "live"}, {"panes", panes}, {"wire_version", wire}};
  if (stale) row["stale"] = *stale;
  return row;
}

// Every probe answering, an update available, one live v109 shell of a server
// that is not stale, nothing older running.
ReadinessEvidence answering() {
  ReadinessEvidence e;
  e.installed_rev = kInstalled;
  e.checkout = fs::path("/src/jiv/cli");
  e.pin = Json{{"decision", "allow"}, {"path", "/src/jiv/cli"}};
  e.installed_version = "0.4.1";
  e.source_rev = kSource;
  e.source_wire = 109;
  e.live_rows = std::vector<Json>{live_row(109, 2, false)};
  // An empty list means the census ran and found nothing; an unset one means it failed, which adds
  // a degraded note.
  e.census = std::vector<Json>{};
  return e;
}

std::string guidance_of(const ReadinessEvidence& e) { return readiness_report(e)["guidance"].get<std::string>(); }

// Neighbouring cases often differ in one field, which shows what decides the sentence. With equal
// revisions, stale processes replace the up-to-date text; a refusal blocks only when the pin also
// has a path.
TEST(Readiness, GuidanceRules) {
  struct Case {
    const char* name;
    std::function<void(ReadinessEvidence&)> change;
    std::string want;
  };
  // Shell totals add up the panes of the live rows: 2 in answering(), 3 + 1 = 4 in the wire bump
  // case. When the mux list is unset the number is unknown and the sentence assumes a bump.
  const Case cases[] = {
      {"no marker and no pin",
       [](ReadinessEvidence& e) {
         e.installed_rev.reset();
         e.checkout.reset();
         e.pin.reset();
         e.pin_error = "jiv-agents: exit 2";
       },
       "no source checkout and no installed-rev marker; a release install refreshes with `uv tool upgrade jiv`"},
      {"pin guidance with no checkout and no marker",
       [](ReadinessEvidence& e) {
         e.installed_rev.reset();
         e.checkout.reset();
         e.pin = Json{{"decision", "allow"}, {"guidance", "install from a checkout first"}};
       },
       "install from a checkout first"},
      {"up to date",
       [](ReadinessEvidence& e) { e.installed_rev = kSource; },
       "up to date at abcdef01 - no update pending, 2 shell(s) unaffected"},
      {"refused pin with a path, its refusal",
       [](ReadinessEvidence& e) {
         e.pin = Json{{"decision", "refuse"}, {"path", "/src/jiv/cli"}, {"refusal", "dirty tree"}};
       },
       "update blocked: dirty tree"},
      {"refused pin with neither text",
       [](ReadinessEvidence& e) { e.pin = Json{{"decision", "refuse"}, {"path", "/src/jiv/cli"}}; },
       "update blocked: the resolved source failed the source-pin gate"},
      {"refuse without a path is not refused",
       [](ReadinessEvidence& e) { e.pin = Json{{"decision", "refuse"}, {"refusal", "dirty tree"}}; },
       "update ready abcdef01 - wire unchanged (v109) - detach, `jiv doctor update`, reattach; 2 shell(s) survive"},
      {"stale running processes",
       [](ReadinessEvidence& e) {
         e.installed_rev = kSource;
         // Three rows are stale, hence 3 older builds. Of these, the texts about cycling and
         // restarting count as cycled, giving 2, and "kept" does not. The fresh row is in neither
         // number, although its text says restarts.
         e.census = std::vector<Json>{{{"verdict", "stale"}, {"on_restart", "cycles; the next read respawns it"}},
                                      {{"verdict", "stale"}, {"on_restart", "kept"}},
                                      {{"verdict", "stale"}, {"on_restart", "restarts the daemon"}},
                                      {{"verdict", "fresh"}, {"on_restart", "restarts"}}};
       },
       "installed abcdef01 is current; 3 running process(es) are older builds - restart cycles 2"},
      {"wire bump",
       [](ReadinessEvidence& e) { e.live_rows = std::vector<Json>{live_row(108, 3, true), live_row(109, 1, false)}; },
       "update ready abcdef01 - WIRE BUMP v108/v109 -> v109 - `jiv doctor update && jiv agents restart --mux` ends 4 "
       "shell(s)"},
      {"mux list failed",
       [](ReadinessEvidence& e) { e.live_rows.reset(); },
       "update check degraded (jiv mux ls --json failed) - wire status unknown, treated as a wire bump; an unknown "
       "number of live shells at risk"},
      {"degraded with rows known and a bump",
       [](ReadinessEvidence& e) {
         e.census.reset();
         e.live_rows = std::vector<Json>{live_row(108, 3)};
       },
       "update check degraded (running-process census unavailable) - WIRE BUMP v108 -> v109; 3 live shell(s) at risk"},
      {"degraded with the wire unchanged",
       [](ReadinessEvidence& e) { e.census.reset(); },
       "update check degraded (running-process census unavailable) - wire unchanged; 2 live shell(s) at risk"},
      {"source rev unreadable",
       [](ReadinessEvidence& e) { e.source_rev.reset(); },
       "update check degraded (source rev unreadable) - wire unchanged; 2 live shell(s) at risk"},
  };
  for (const auto& c : cases) {
    ReadinessEvidence e = answering();
    c.change(e);
    EXPECT_EQ(guidance_of(e), c.want) << c.name;
  }
}

TEST(Readiness, TheNotesInTheirOrder) {
  ReadinessEvidence e;
  e.pin_error = "jiv-agents: timed out";
  e.live_rows.reset();
  const Json report = readiness_report(e);
  // With no checkout known, the unread revision and wire get no notes of their own; the note on
  // the missing checkout covers them.
  EXPECT_EQ(report["degraded"],
            "installed rev marker missing; source checkout not resolvable; source pin unresolved (jiv-agents: timed "
            "out); jiv mux ls --json failed; running-process census unavailable");
  EXPECT_EQ(report["update_ready"], false);
  // Unknown counts are null and not 0, so a failed mux list can be told from one without shells.
  EXPECT_TRUE(report["shells"].is_null());
  EXPECT_TRUE(report["sessions"].is_null());

  // A checkout whose revision and wire cannot be read adds both, after the pin.
  e = answering();
  e.source_rev.reset();
  e.source_wire.reset();
  EXPECT_EQ(readiness_report(e)["degraded"], "source rev unreadable; source PROTO_VERSION unreadable");
  EXPECT_TRUE(readiness_report(answering())["degraded"].is_null());
}

// The source's wire is 109 throughout the table. A row marked not stale may run an older wire
// without a bump, but not a newer one. Where stale is true or absent, 108 is a bump. A wire that
// is not a number is a bump even with stale false.
TEST(Readiness, WireRules) {
  struct Case {
    const char* name;
    std::vector<Json> rows;
    bool bump;
  };
  const Case cases[] = {
      {"same wire, not stale", {live_row(109, 1, false)}, false},
      {"older wire, not stale", {live_row(108, 1, false)}, false},
      {"newer wire, not stale", {live_row(110, 1, false)}, true},
      {"older wire, stale", {live_row(108, 1, true)}, true},
      {"older wire, no stale member", {live_row(108, 1)}, true},
      {"same wire, no stale member", {live_row(109, 1)}, false},
      {"null wire", {live_row(nullptr, 1, false)}, true},
      {"text wire", {live_row("109", 1, false)}, true},
      {"no live rows", {}, false},
  };
  for (const auto& c : cases) {
    ReadinessEvidence e = answering();
    e.live_rows = c.rows;
    EXPECT_EQ(readiness_report(e)["wire"]["bump"], c.bump) << c.name;
  }
  // Without the source's wire, every update counts as a bump; with it but no rows, none does.
  ReadinessEvidence e = answering();
  e.source_wire.reset();
  EXPECT_EQ(readiness_report(e)["wire"]["bump"], true);
  e = answering();
  // The flag stays false for an unread mux list, while the guidance for the same evidence speaks
  // of a bump; the two are decided separately.
  e.live_rows.reset();
  EXPECT_EQ(readiness_report(e)["wire"]["bump"], false);
}

TEST(Readiness, LiveWiresPanesAndSessions) {
  ReadinessEvidence e = answering();
  // Only the 3 is a usable pane count: -2, 1.5 and the text "7" add nothing, yet all four rows
  // count as sessions. Wire 4294967296 is one past the 32-bit range and is left out; the others
  // come back sorted, with 109 listed once.
  e.live_rows = std::vector<Json>{live_row(109, 3, true), live_row(108, -2, false), live_row(109, 1.5, false),
                                  live_row(4294967296LL, "7", false)};
  const Json report = readiness_report(e);
  EXPECT_EQ(report["wire"]["running"], (Json{108, 109}));
  EXPECT_EQ(report["shells"], 3);
  EXPECT_EQ(report["shells_ended"], 3);
  EXPECT_EQ(report["sessions"], 4);
  EXPECT_EQ(wire_label({108, 109}), "v108/v109");
  EXPECT_EQ(wire_label({}), "unknown");
}

// The keys are compared as a sequence, so adding, dropping or moving a member fails here. That
// needs a JSON type which keeps insertion order.
TEST(Readiness, KeyOrderOfTheReportAndItsProbes) {
  ReadinessEvidence e = answering();
  // A process that is not stale shows up under the probes but not in running.
  e.census = std::vector<Json>{{{"component", "daemon"}, {"verdict", "fresh"}}};
  e.cargo_agents = fs::path("/home/op/.cargo/bin/jiv-agents");
  std::vector<std::string> keys;
  const Json report = readiness_report(e);
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"update_ready", "source_pin", "last_update_event", "installed_rev",
                                            "installed_version", "source_prs_ahead", "source_rev", "python_tool",
                                            "wire", "shells", "shells_ended", "sessions", "changelog",
                                            "release_notes", "guidance", "degraded", "running", "running_stale",
                                            "probes"}));
  keys.clear();
  for (const auto& [k, v] : report["probes"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed_rev", "rust_subtree_rev", "source_rev", "source", "cargo_bin",
                                            "cargo_bin_path", "cargo_mux", "cargo_mux_path", "components",
                                            "running_components", "mux_server_stale"}));
  EXPECT_EQ(report["probes"]["cargo_bin"], true);
  EXPECT_EQ(report["probes"]["cargo_bin_path"], "/home/op/.cargo/bin/jiv-agents");
  EXPECT_EQ(report["probes"]["cargo_mux"], false);
  EXPECT_EQ(report["probes"]["running_components"].size(), 1u);
  EXPECT_EQ(report["running"], Json::array());
  // An empty census: no rows in the probes, an empty list of stale ones.
  const Json empty = readiness_report(answering());
  EXPECT_TRUE(empty["probes"]["running_components"].is_null());
  EXPECT_EQ(empty["running"], Json::array());
  EXPECT_EQ(empty["running_stale"], 0);
}

// Two programs count as the same install when they share a directory: the file names differ here,
// and the doubled slash makes no difference. An unset script gives same as false.
TEST(Readiness, PythonToolPlacement) {
  ReadinessEvidence e = answering();
  e.python_script = fs::path("/home/op/.local/bin/jiv-py");
  e.running_program = fs::path("/home/op/.local//bin/jiv");
  EXPECT_EQ(readiness_report(e)["python_tool"]["same"], true);
  e.running_program = fs::path("/opt/jiv/bin/jiv");
  EXPECT_EQ(readiness_report(e)["python_tool"]["same"], false);
  e.python_script.reset();
  const Json tool = readiness_report(e)["python_tool"];
  EXPECT_TRUE(tool["script"].is_null());
  EXPECT_EQ(tool["running"], "/opt/jiv/bin/jiv");
  EXPECT_EQ(tool["same"], false);
}

// The declaration must start its line, so the indented one is not found. Values must fit 32 bits:
// 4294967295 passes, and one more gives nothing instead of wrapping to 0. A prefix written twice
// is stripped twice, which leaves 7.
TEST(Readiness, ProtoVersionLine) {
  const std::string p = "pub const PROTO_VERSION: u32 = ";
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"// wire\n" + p + "109;\n", 109},
      {"  " + p + "109;\n", std::nullopt},
      {p + "4294967296;\n", std::nullopt},
      {p + "4294967295;\n", 4294967295u},
      {p + p + "7;\n", 7},
      {p + ";\n" + p + "109;\n", std::nullopt},  // only the first matching line is tried
      {"const OTHER: u32 = 3;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proto_version_from(c.text), c.want) << c.text;
}

TEST(Readiness, ChangelogKeepsTenSubjects) {
  std::string log;
  // Each turn adds a subject ending in CR LF, an empty line and a line of blanks. Blank lines do
  // not use up the limit of ten, the CR is cut, and leading spaces stay.
  for (int i = 1; i <= 12; ++i) log += "  subject " + std::to_string(i) + "\r\n\n   \n";
  const auto subjects = changelog_subjects(log);
  ASSERT_EQ(subjects.size(), 10u);
  EXPECT_EQ(subjects.front(), "  subject 1");
  EXPECT_EQ(subjects.back(), "  subject 10");
}

TEST(Readiness, LiveRowsAndCensusRows) {
  const auto rows = live_rows_from(0, R"( [{"state":"live","session":"a"},{"state":"dead"},3,{"state":"live"}] )");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
  // A failed exit, a reply that is not a list and unparsable text all give no value, which differs
  // from a list without live rows.
  EXPECT_FALSE(live_rows_from(1, "[]").has_value());
  EXPECT_FALSE(live_rows_from(0, R"({"rows":[]})").has_value());
  EXPECT_FALSE(live_rows_from(0, "not json").has_value());
  // Only objects are kept, and an empty one still counts, so 2 of the 4 entries remain.
  EXPECT_EQ(running_components(Json::parse(R"([{"verdict":"stale"}, "x", 2, {}])")).size(), 2u);
  EXPECT_TRUE(running_components(Json::object()).empty());
}

// The whole probe run against the stand-ins: a git that never answers is cut at
// the report's bound and turned into its note.
TEST(Readiness, AHungGitTimesOutIntoANote) {
  const fs::path tools = testing::tree() / "hung-tools";
  // exec puts the sleep in place of the shell, so ending the process leaves no sleeping child
  // behind. The full path is needed because PATH below holds only this directory.
  testing::write_file(tools / "git", "#!/bin/sh\nexec /bin/sleep 120\n");
  fs::permissions(tools / "git", fs::perms::owner_all);
  const fs::path fake = testing::tree() / "fake";
  testing::write_file(fake / "answers/source-pin-resolve",
                      R"({"decision": "allow", "path": ")" + (testing::tree() / "repo/cli").string() + R"("})");
  testing::write_file(testing::tree() / "state/install/installed-rev", kInstalled + "\n");
  // PATH is cut down to the tools directory so that git can only be the script above. A nullopt
  // removes the variable, which keeps settings of the machine out of the test.
  EnvScope env({{"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
                {"JIV_FAKE_DIR", fake.string()},
                {"JIV_STATE_DIR", (testing::tree() / "state").string()},
                {"CARGO_HOME", (testing::tree() / "cargo").string()},
                {"PATH", tools.string()},
                {"FAKE_JIV_AGENTS_REAL", std::nullopt},
                {"CI", std::nullopt}});
  const Json report = update_readiness(std::nullopt, 1);
  // The marker and the pin do not depend on git, so both are still reported; without a source
  // revision update_ready stays false.
  EXPECT_EQ(report["installed_rev"], kInstalled);
  EXPECT_TRUE(report["source_rev"].is_null());
  EXPECT_TRUE(report["probes"]["rust_subtree_rev"].is_null());
  EXPECT_EQ(report["probes"]["source"], (testing::tree() / "repo/cli").string());
  EXPECT_EQ(report["degraded"],
            "source rev unreadable; source PROTO_VERSION unreadable; jiv mux ls --json failed; running-process census "
            "unavailable");
  EXPECT_EQ(report["update_ready"], false);
}

}  // namespace
}  // namespace jiv::doctor_update
