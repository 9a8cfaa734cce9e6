// The rubric report's dry and live shapes, the field probes against harness
// programs the tests put first on PATH, and the probe client's parsing, text
// forms and exit statuses.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/reader/client.h"
#include "harness/reader/field_probe.h"
#include "harness/reader/rubric_report.h"
#include "harness/reader/seams.h"
#include "harness/reader/testing/probe_env.h"

namespace jiv::harness_reader {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using testing::ProbeWorld;
using testing::write_script;

// Every test here runs with the temporary places of its own tree, also those
// that never write: the real state root and temporary directory stay untouched.
class TempPlaces : public ::testing::Test {
 protected:
  // Points the state root and the temporary directory into the test's own tree. The tmp directory
  // is then created, since setting TMPDIR does not make it exist.
  TempPlaces()
      : env_({{"JIV_HOME", (tree() / "home/.jiv").string()}, {"TMPDIR", (tree() / "tmp").string()}}) {
    fs::create_directories(tree() / "tmp");
  }

 private:
  // A member and not a local of the constructor, so that the settings last through the test body.
  EnvScope env_;
};
class RubricReport : public TempPlaces {};
class FieldProbes : public TempPlaces {};
class ProbeClient : public TempPlaces {};

std::vector<std::string> report_line_names(const Json& report) {
  std::vector<std::string> out;
  for (const auto& l : report["lines"]) out.push_back(l["line"].get<std::string>());
  return out;
}

// The walk follows insertion order, so comparing the result with a list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST_F(RubricReport, DryRunShowsTheFirstCreateFormAndSkipsEveryLine) {
  auto report = rubric_report("claude", false);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"harness", "live", "argv", "argv_detail", "lines"}));
  EXPECT_EQ(report["live"], false);
  // headless_create sorts before interactive_create.
  EXPECT_EQ(report["argv"], Json::array({"claude"}));
  // An empty argv_detail goes with a command that could be composed; when none can be, argv is
  // empty and the reason stands here.
  EXPECT_EQ(report["argv_detail"], "");
  ASSERT_EQ(report["lines"].size(), 10u);
  for (const auto& l : report["lines"]) {
    EXPECT_EQ(l["status"], "skip");
    EXPECT_EQ(l["detail"], "dry run for claude; no process spawned");
  }
  // A skipped line still carries the marker it would have looked for, so the dry run shows what a
  // live run checks.
  EXPECT_EQ(report["lines"][0]["marker"], "run nonce inside the isolated root");
  EXPECT_EQ(rubric_report("codex", false)["argv"], Json::array({"codex", "exec"}));
}

TEST_F(RubricReport, DryRunExplainsWhyNoArgvCanBeComposed) {
  auto packaged = harness_capabilities::HarnessContract::packaged();
  ASSERT_TRUE(packaged);
  // A row whose only usable form is a resume lane, which needs a session id, and
  // one with no usable form at all.
  auto contract = *packaged;
  // Leaves gemini with headless_resume as its one usable lane. The change is made to a copy, so
  // the packaged contract stays intact for the comparison at the end of the test.
  for (auto& [name, form] : contract.harness.at("gemini").resume_strategy.forms)
    if (name != "headless_resume") form.kind = "unsupported";
  for (auto& [name, form] : contract.harness.at("pi").resume_strategy.forms) form.kind = "unsupported";
  struct Case {
    std::string harness, reason;
  };
  for (const auto& c : std::vector<Case>{
           {"gemini",
            "harness capability contract: harness \"gemini\" field \"resume_strategy\": lane \"headless_resume\" needs a "
            "non-empty session id"},
           {"pi", "harness \"pi\" declares no create lane"},
           {"nope", "harness capability contract: unknown harness \"nope\" in capability contract"},
       }) {
    // Takes the contract as an argument, which is what lets the edited rows be tried without
    // touching the packaged table.
    auto report = dry_rubric_report(contract, c.harness);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"harness", "live", "argv", "argv_detail", "lines"}));
    EXPECT_EQ(report["argv"], Json::array());
    // One sentence serves twice: it is the argv_detail of the report and the detail of each of the
    // ten skipped lines.
    const std::string why = "unsupported: cannot compose pane argv (" + c.reason + ")";
    EXPECT_EQ(report["argv_detail"], why);
    ASSERT_EQ(report["lines"].size(), 10u);
    for (const auto& l : report["lines"]) {
      EXPECT_EQ(l["status"], "skip");
      EXPECT_EQ(l["detail"], why);
    }
  }
  // Ties the two entry points together: without the live flag, rubric_report must give the same
  // report as dry_rubric_report with the packaged contract.
  EXPECT_EQ(rubric_report("nope", false), dry_rubric_report(*packaged, "nope"));
}

// Walks through the outcomes of a live run: a refused root with no lines, a harness that cannot
// run with nine lines, and a full run with ten lines plus record and isolation. The inner blocks
// end each ProbeWorld before the next one is built.
TEST_F(RubricReport, LiveShapes) {
  {
    ProbeWorld world;
    auto refused = rubric_report("a/b", true);
    EXPECT_EQ(keys_of(refused), (std::vector<std::string>{"harness", "live", "refused", "lines"}));
    EXPECT_EQ(refused["lines"], Json::array());
    // Looks for a part of the message, so the rest of the refusal may change without breaking the
    // test.
    EXPECT_NE(refused["refused"].get<std::string>().find("the harness name is not one path component"), std::string::npos);
  }
  {
    ProbeWorld world;
    // Names a program that does not exist in the test's tree, which sends the run down the blocked
    // path. Being declared after the world, this setting is also undone before the world is
    // destroyed.
    EnvScope gone("JIV_PROBE_JIV", (tree() / "no-jiv").string());
    auto blocked = rubric_report("claude", true);
    EXPECT_EQ(keys_of(blocked), (std::vector<std::string>{"harness", "live", "lines"}));
    EXPECT_EQ(report_line_names(blocked),
              (std::vector<std::string>{"SPAWN", "IDENTITY", "CLAIM", "MAIL BOTH WAYS", "VIEW", "SURVIVE", "ROW MATCHES",
                                        "MANIFEST PINNED", "CLEANUP"}));
    // The list starts with SPAWN and has no ISOLATION line. run_live_rubric puts ISOLATION first
    // in its output, so this shape comes from a check made before the agent script starts.
    EXPECT_EQ(blocked["lines"][0]["status"], "fail");
    EXPECT_EQ(blocked["lines"][0]["marker"], "harness binary");
    EXPECT_EQ(blocked["lines"][0]["detail"], "claude binary is not on PATH");
    EXPECT_EQ(blocked["lines"][1]["detail"], "blocked by the missing harness binary");
    // Index 8 is CLEANUP, which is a skip with a shorter detail than the blocked lines before it.
    EXPECT_EQ(blocked["lines"][8]["detail"], "blocked");
    EXPECT_EQ(blocked["lines"][8]["status"], "skip");
    EXPECT_TRUE(world.scratch_roots().empty()) << "the scratch root is released";
  }
  {
    ProbeWorld world("version-crash");
    // Nine is the count of the blocked shape; a run that went ahead would have the ISOLATION line
    // too and give ten.
    EXPECT_EQ(rubric_report("claude", true)["lines"].size(), 9u) << "a program killed by a signal did not run normally";
  }
  // In this mode the version cannot be read, as the record below shows, and yet the run goes on to
  // its ten lines.
  ProbeWorld world("version-exit");
  world.all_clean("claude");
  auto normal = rubric_report("claude", true);
  EXPECT_EQ(keys_of(normal), (std::vector<std::string>{"harness", "live", "lines", "record", "isolation"}));
  EXPECT_EQ(normal["lines"].size(), 10u);
  EXPECT_EQ(json_text::compact_dumps(normal["record"]),
            R"({"harness":"claude","version_status":"unreadable","tier":"live","reader":"live rubric"})");
  EXPECT_EQ(json_text::compact_dumps(normal["isolation"]), R"({"positive_read":true,"real_root_absent":true})");
  EXPECT_TRUE(world.scratch_roots().empty()) << "the scratch root is removed afterwards";
}

TEST_F(RubricReport, AnUnreadableRealRootIsNull) {
  ProbeWorld world;
  world.all_clean("claude");
  // With these variables unset the real root cannot be read, so real_root_absent has no value and
  // is printed as null, not as false. The first line's detail then takes the unknown branch.
  EnvScope unset({{"JIV_STATE_DIR", std::nullopt}, {"JIV_HOME", std::nullopt}, {"HOME", std::nullopt}});
  auto report = rubric_report("claude", true);
  EXPECT_TRUE(report["isolation"]["real_root_absent"].is_null());
  EXPECT_NE(report["lines"][0]["detail"].get<std::string>().find("unknown (real root unreadable)"), std::string::npos);
}

// Two live runs of one harness started together keep to their own roots and agents.
TEST_F(RubricReport, TwoLiveRunsAtOnceUseTwoRootsAndBothClean) {
  ProbeWorld world;
  world.all_clean("claude");
  jiv::testing::RunOptions o;
  o.cwd = world.checkout();
  // Five minutes in milliseconds, a wide margin for two complete runs that compete for the same
  // machine.
  o.timeout_ms = 300000;
  // The programs' honesty sweep and manifest evaluation are the real ones: a fresh
  // checkout fails ROW MATCHES and the pin, which does not touch CLEANUP.
  const std::vector<std::string> argv = {jiv::testing::bin("jiv-agents").string(), "harness-probe", "rubric", "claude",
                                         "--live", "--json"};
  // Each thread writes its own result, and the shared argv and options are not changed while they
  // run, so no lock is needed. The results are read after both joins.
  jiv::testing::ProcResult a, b;
  std::thread ta([&] { a = jiv::testing::run(argv, o); });
  std::thread tb([&] { b = jiv::testing::run(argv, o); });
  ta.join();
  tb.join();
  std::set<std::string> agents, roots;
  for (const auto* r : {&a, &b}) {
    auto report = json_text::parse(r->out);
    ASSERT_TRUE(report) << r->out << r->err;
    ASSERT_EQ((*report)["lines"].size(), 10u) << r->out;
    // Index 9 is the last of the ten lines, CLEANUP.
    const auto& cleanup = (*report)["lines"][9];
    EXPECT_EQ(cleanup["status"], "pass") << cleanup["detail"];
    // The set gathers the CLEANUP details. Its size is checked to be 2 below, so two runs that
    // reported the same text would collapse into one entry and fail.
    agents.insert(cleanup["detail"].get<std::string>());
    EXPECT_EQ((*report)["lines"][1]["status"], "pass");
  }
  EXPECT_EQ(agents.size(), 2u);
  // Collects the state directory of each recorded call. With two runs the set must hold exactly
  // two values: one would mean a shared root, and a third would mean that a call strayed outside
  // both.
  for (const auto& call : world.calls()) roots.insert(call["env"]["JIV_STATE_DIR"].get<std::string>());
  EXPECT_EQ(roots.size(), 2u);
  EXPECT_TRUE(world.scratch_roots().empty());
}

// The real umbrella program without its front end: --version exits 2, so the run
// goes on, and a spawn of a harness missing from PATH leaves no row.
TEST_F(RubricReport, TheRealUmbrellaProgramWithAMissingHarnessFailsTheSpawn) {
  ProbeWorld world;
  jiv::testing::RunOptions o;
  o.cwd = world.checkout();
  o.timeout_ms = 300000;
  o.env["JIV_PROBE_JIV"] = jiv::testing::bin("jiv").string();
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_PY"] = std::nullopt;
  auto r = jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "harness-probe", "rubric", "codex", "--live", "--json"}, o);
  // Comes before the checks, because a failing ASSERT leaves the test at once and would skip the
  // stopping of processes.
  jiv::testing::end_processes_of(tree());
  // The failed SPAWN line is enough for exit status 1, although the program itself ran to its end
  // and printed a full report.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto report = json_text::parse(r.out);
  ASSERT_TRUE(report) << r.out << r.err;
  ASSERT_EQ(report_line_names(*report), (std::vector<std::string>{"ISOLATION", "SPAWN", "IDENTITY", "CLAIM", "MAIL BOTH WAYS",
                                                                  "VIEW", "SURVIVE", "ROW MATCHES", "MANIFEST PINNED",
                                                                  "CLEANUP"}));
  const auto& lines = (*report)["lines"];
  EXPECT_EQ(lines[0]["status"], "pass");
  EXPECT_EQ(lines[1]["status"], "fail");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // quoted spawn output that follows is left open.
  EXPECT_EQ(lines[1]["detail"].get<std::string>().rfind("registry row was not found; receipt was not used as proof (", 0), 0u);
  // Indices 2 to 6 are IDENTITY, CLAIM, MAIL BOTH WAYS, VIEW and SURVIVE, the lines that need a
  // running agent. Index 7, ROW MATCHES, is not checked here.
  for (size_t i = 2; i <= 6; ++i) EXPECT_EQ(lines[i]["detail"], "blocked by the failed spawn");
  EXPECT_EQ(lines[8]["status"], "fail");
  EXPECT_EQ(lines[9]["status"], "pass");
  EXPECT_TRUE(world.scratch_roots().empty());
  // The nonce belongs in the scratch root, so finding its file under the real root would mean that
  // the run had escaped its isolation.
  EXPECT_FALSE(fs::exists(world.real_root() / "probe-nonce"));
}

// --- Field probes ----------------------------------------------------------

const std::string kHelpWithEffort = "usage: h [options]\n  --model <m>\n  --effort <level>  reasoning effort (low|medium|high)\n";

// A harness program on PATH: its --version and --help answers.
void harness_program(const std::string& name, const std::string& version, int version_exit, const std::string& help,
                     int help_exit = 0) {
  // The texts are pasted between single quotes in the script and so must not contain one. Printing
  // with a %s format keeps percent signs and backslashes as they are and adds no newline. A first
  // argument other than the two flags ends in status 64.
  write_script(tree() / "hbin" / name, "case \"$1\" in\n--version) printf '%s' '" + version + "'; exit " +
                                            std::to_string(version_exit) + ";;\n--help) printf '%s' '" + help +
                                            "'; exit " + std::to_string(help_exit) + ";;\nesac\nexit 64\n");
}

// Puts the test programs ahead of installed ones and keeps the system directories for the tools
// that scripts call. The result has to be bound to a variable, or the scope ends with the
// statement and the old PATH is back.
EnvScope harness_path() { return EnvScope("PATH", (tree() / "hbin").string() + ":/usr/bin:/bin"); }

// Returns a reference into the report, so the report has to outlive it; a caller that passes a
// temporary must copy the field within the same statement.
const Json& field_named(const Json& report, const std::string& field) {
  for (const auto& f : report["fields"])
    if (f["field"] == field) return f;
  throw std::runtime_error("no field " + field);
}

TEST_F(FieldProbes, VersionLineIsReadOnlyFromAZeroExit) {
  // Only the first line counts, and its outer blanks and the carriage return are dropped, which
  // leaves "2.1.0 (Claude Code)".
  harness_program("claude", " 2.1.0 (Claude Code) \r\nsecond line\n", 0, kHelpWithEffort);
  auto path = harness_path();
  auto read = probe_fields("claude", false, false);
  EXPECT_EQ(json_text::compact_dumps(read["record"]),
            R"x({"harness":"claude","version":"2.1.0 (Claude Code)","version_status":"read","tier":"declared","reader":"capability probe"})x");
  // The output still has a usable first line; the exit status of 1 alone makes the version
  // unreadable and drops its key from the record.
  harness_program("claude", " 2.1.0 \r\nsecond line\n", 1, kHelpWithEffort);
  EXPECT_EQ(json_text::compact_dumps(probe_fields("claude", false, false)["record"]),
            R"({"harness":"claude","version_status":"unreadable","tier":"declared","reader":"capability probe"})");
  // A zero exit is not enough either: a first line of nothing but blanks also counts as
  // unreadable.
  harness_program("claude", "   \n", 0, kHelpWithEffort);
  EXPECT_EQ(probe_fields("claude", false, false)["record"]["version_status"], "unreadable");
}

TEST_F(FieldProbes, NormalShapeHasEveryDeclarationInKeyOrder) {
  harness_program("claude", "1\n", 0, kHelpWithEffort);
  auto path = harness_path();
  auto report = probe_fields("claude", false, false);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"harness", "map_version", "fields", "stanza", "warnings", "record"}));
  EXPECT_TRUE(report["map_version"].is_number_unsigned());
  EXPECT_TRUE(report["stanza"].is_null());
  EXPECT_EQ(report["warnings"], Json::array());
  std::vector<std::string> keys;
  for (const auto& f : report["fields"]) keys.push_back(f["field"].get<std::string>());
  // Checks the order without listing the fields, so a new declaration does not break the test as
  // long as the keys stay sorted and features.acp remains first.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "features.acp");
  const auto& acp = field_named(report, "features.acp");
  EXPECT_EQ(acp["verdict"], "UNPROBEABLE");
  EXPECT_EQ(acp["kind"], "unprobeable");
  // A prefix test, because the reason after the colon is not pinned here.
  EXPECT_EQ(acp["detail"].get<std::string>().rfind("reader refused as blind:", 0), 0u);
  const auto& review = field_named(report, "features.review");
  EXPECT_EQ(review["verdict"], "UNKNOWN");
  EXPECT_EQ(review["detail"], "behavioral probe needs --live (a scratch session is spawned); read-only run spawns nothing");
  // The live flag changes only that detail, and spawns nothing.
  auto live = probe_fields("claude", true, false);
  EXPECT_EQ(field_named(live, "features.review")["detail"], "no vendor-store instrument implemented for this harness");
  // Compares the whole field object, so the live flag may alter neither the verdict nor the detail
  // nor the evidence of this probe.
  EXPECT_EQ(field_named(live, "model_switch_strategy"), field_named(report, "model_switch_strategy"));
}

// Crosses two facts: whether the row declares a way to switch effort, and whether the help text
// shows an effort option. Equal answers agree and unequal ones disagree. The third case mentions
// reasoning effort in a plain sentence, which must not be taken for an option.
TEST_F(FieldProbes, ModelSwitchVerdictTable) {
  // The evidence is the whole help line without its two leading spaces.
  const std::string whole = "--effort <level>  reasoning effort (low|medium|high)";
  struct Case {
    std::string harness, help;
    std::string verdict, detail;
    bool evidence;
  };
  for (const auto& c : std::vector<Case>{
           {"claude", kHelpWithEffort, "AGREES",
            "the row (direct) and the declared surface (low|medium|high) agree (evidence: " + whole + ")", true},
           {"gemini", kHelpWithEffort, "DISAGREES",
            "the binary declares a reasoning-effort surface (low|medium|high) but the row says kind = unsupported "
            "(evidence: " + whole + ")",
            true},
           {"claude", "usage: no reasoning effort options are available in this build\n", "DISAGREES",
            "the row declares direct but the authority declares no reasoning-effort surface", false},
           {"gemini", "usage: plain\n", "AGREES", "no declared effort surface and the row says unsupported", false},
       }) {
    harness_program(c.harness, "1\n", 0, c.help);
    auto path = harness_path();
    // Copies the field. The report is a temporary that dies at the end of this statement, so a
    // reference here would dangle.
    auto f = field_named(probe_fields(c.harness, false, false), "model_switch_strategy");
    EXPECT_EQ(f["kind"], "declared");
    EXPECT_EQ(f["verdict"], c.verdict) << c.harness << c.help;
    EXPECT_EQ(f["detail"], c.detail);
    // The key must be absent, not empty, in the cases where the help text showed no effort option.
    EXPECT_EQ(f.contains("evidence"), c.evidence);
    if (c.evidence) {
      EXPECT_EQ(f["evidence"], whole);
    }
  }
}

TEST_F(FieldProbes, WriteProposesTheStanzaOnlyForDisagreements) {
  harness_program("gemini", "1\n", 0, kHelpWithEffort);
  auto path = harness_path();
  // The stanza is dated by the probe's clock: held at a known instant, no
  // midnight can fall between the test's day and the probe's.
  time_text::testing::FixedClock held{time_text::Clock::time_point(std::chrono::seconds(1772600767))};
  // 1772600767 seconds are 20516 whole days and 18367 seconds, so the held instant is 05:06:07 UTC
  // on the day written here.
  const std::string day = "2026-03-04";
  auto report = probe_fields("gemini", false, true);
  const std::string detail = field_named(report, "model_switch_strategy")["detail"];
  // Each line of the stanza starts with a hash sign, so pasting it changes nothing until someone
  // removes the marks. The text is compared whole and has no newline at its end.
  EXPECT_EQ(report["stanza"],
            "# capability probe: 1 disagreement(s) on gemini, measured " + day +
                "\n"
                "# DISAGREES: " + detail +
                "\n"
                "# The derived half is real (the --help surface above); the\n"
                "# status pair is the retask surface and stays UNMEASURED -\n"
                "# complete it from a live pane before relying on retask.\n"
                "# [harness.gemini.model_switch_strategy]\n"
                "# kind = \"direct\"\n"
                "# tokens = [\"--model {model}\", \"--effort {effort}\"]\n"
                "# effort_labels = {}\n"
                "# status_command = \"/status\"   # UNMEASURED\n"
                "# status_pattern = \"\"          # UNMEASURED");
  // A disagreement without evidence has no template.
  harness_program("claude", "1\n", 0, "plain\n");
  auto no_evidence = probe_fields("claude", false, true);
  // Cuts from the start of the last line to the end of the text, so the comparison also proves
  // that nothing follows it. The dated heading before it is ignored, which lets the test hold
  // whatever the day.
  EXPECT_EQ(no_evidence["stanza"].get<std::string>().substr(no_evidence["stanza"].get<std::string>().find("\n# no")),
            "\n# no stanza template for model_switch_strategy; correct it by hand");
  // Agreement: no stanza even when asked.
  harness_program("claude", "1\n", 0, kHelpWithEffort);
  EXPECT_TRUE(probe_fields("claude", false, true)["stanza"].is_null());
}

TEST_F(FieldProbes, AnAuthorityThatFailsIsUnknownWithItsStatusAndOutputStart) {
  // Two different letters make the place of the cut visible: the first 200 of these 300 characters
  // are 150 times a and 50 times b.
  const std::string long_text = std::string(150, 'a') + std::string(150, 'b');
  // The blanks around the text are trimmed before the cut; otherwise the two leading ones would
  // use up part of the 200 characters.
  harness_program("claude", "1\n", 0, "  " + long_text + "  ", 2);
  auto path = harness_path();
  auto f = field_named(probe_fields("claude", false, false), "model_switch_strategy");
  EXPECT_EQ(f["verdict"], "UNKNOWN");
  EXPECT_EQ(f["detail"], "authority exited 2: " + long_text.substr(0, 200));
  EXPECT_FALSE(f.contains("evidence"));
}

TEST_F(FieldProbes, AHangingAuthorityIsStoppedAtTheBound) {
  // The exec replaces the shell with the sleep, so no separate child is left holding the output
  // open when the process is stopped. The echo comes first to show that output printed before the
  // stop is kept.
  write_script(tree() / "hbin" / "claude",
               "case \"$1\" in\n--version) echo 1;;\n--help) echo started; exec sleep 120;;\nesac\n");
  auto path = harness_path();
  // Lowers the shared bound to one second, so the test does not wait for the usual limit or for
  // the 120-second sleep.
  seams().field_bound_secs = 1;
  auto f = field_named(probe_fields("claude", false, false), "model_switch_strategy");
  // Puts the defaults back before the checks, since seams() is shared state that later tests in
  // this process would see.
  seams() = ProbeSeams{};
  EXPECT_EQ(f["verdict"], "UNKNOWN");
  // A stopped program is reported with status -1, followed by what it had printed up to then.
  EXPECT_EQ(f["detail"], "authority exited -1: started");
}

TEST_F(FieldProbes, AMissingProgramIsUnreadableAndItsAuthorityCouldNotRun) {
  // This PATH has no directory from harness_path, so the program cannot be found and the start
  // itself fails.
  EnvScope path("PATH", (tree() / "empty").string());
  auto report = probe_fields("claude", false, false);
  EXPECT_EQ(report["record"]["version_status"], "unreadable");
  auto f = field_named(report, "model_switch_strategy");
  EXPECT_EQ(f["verdict"], "UNKNOWN");
  // The status is 127, the one shells use for a command that was not found. The system's own
  // reason follows the prefix and is not pinned.
  EXPECT_EQ(f["detail"].get<std::string>().rfind("authority exited 127: could not run claude: ", 0), 0u) << f["detail"];
}

TEST_F(FieldProbes, AnUnknownHarnessStillReportsItsVersion) {
  // The program runs and answers, but the contract has no row for it, so the version and the
  // fields fail or succeed independently.
  harness_program("newcomer", "0.9\n", 0, "");
  auto path = harness_path();
  auto report = probe_fields("newcomer", false, false);
  // The error key stands where map_version would be, and the other keys keep their places, so a
  // reader of the JSON can still rely on fields, stanza, warnings and record.
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"harness", "error", "fields", "stanza", "warnings", "record"}));
  EXPECT_EQ(report["error"], "unknown harness \"newcomer\" in capability contract");
  EXPECT_EQ(report["fields"], Json::array());
  EXPECT_EQ(report["record"]["version"], "0.9");
}

// --- The client -------------------------------------------------------------

struct ClientRun {
  int code;
  std::string out, err;
};

// Calls the client inside the test process with its own streams, so the exit status and the two
// outputs can be checked separately.
ClientRun client(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  int code = run_client(words, out, err);
  return {code, out.str(), err.str()};
}

TEST_F(ProbeClient, UsageErrorsExitTwoBeforeAnyProbeWork) {
  ProbeWorld world;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first word is taken as the mode even if it looks like a flag, and the number of harness
  // arguments is checked before the mode: "bogus" alone gets the count message, while "Fields"
  // with one harness gets the unknown-mode message. A known flag such as --json is not counted as
  // a harness, but the unknown --frobnicate is.
  for (const auto& c : std::vector<Case>{
           {{}, "harness-probe: expected `fields` or `rubric` as the first argument\n"},
           {{"rubric"}, "harness-probe rubric: exactly one harness argument is required\n"},
           {{"rubric", "claude", "codex"}, "harness-probe rubric: exactly one harness argument is required\n"},
           {{"fields", "--json"}, "harness-probe fields: exactly one harness argument is required\n"},
           {{"rubric", "claude", "--frobnicate"}, "harness-probe rubric: exactly one harness argument is required\n"},
           {{"bogus"}, "harness-probe bogus: exactly one harness argument is required\n"},
           {{"Fields", "claude"}, "harness-probe: unknown mode \"Fields\" (expected `fields` or `rubric`)\n"},
           {{"--json", "claude"}, "harness-probe: unknown mode \"--json\" (expected `fields` or `rubric`)\n"},
           {{"--json", "rubric", "claude"}, "harness-probe --json: exactly one harness argument is required\n"},
       }) {
    auto r = client(c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A usage error has to be found before the scratch root is made or a program is started.
  EXPECT_TRUE(world.calls().empty()) << "no child was started";
  EXPECT_TRUE(world.scratch_roots().empty());
}

TEST_F(ProbeClient, DryRubricInTextAndJson) {
  auto text = client({"rubric", "nope"});
  EXPECT_EQ(text.code, 0);
  const std::string why =
      "unsupported: cannot compose pane argv (harness capability contract: unknown harness \"nope\" in capability contract)";
  EXPECT_EQ(text.out.rfind("jiv doctor harness nope (dry run)\nSKIP ISOLATION: marker=run nonce inside the isolated root (" +
                               why + ")\n",
                           0),
            0u)
      << text.out;
  // Takes the text from the last heading to the end of the output, so it must be the final line.
  EXPECT_EQ(text.out.substr(text.out.rfind("argv would run: ")), "argv would run: unavailable (" + why + ")\n");
  auto composed = client({"rubric", "codex"});
  EXPECT_EQ(composed.out.substr(composed.out.rfind("argv would run: ")), "argv would run: codex exec\n");
  // Either spelling is accepted, the flag may stand before or after the harness, and giving it
  // twice does no harm.
  for (auto flag : {"-J", "--json"}) {
    auto json = client({"rubric", flag, "claude", "--json"});
    EXPECT_EQ(json.code, 0);
    // The printed JSON is the library report itself, indented by two, with one newline added.
    EXPECT_EQ(json.out, json_text::indented_dumps(rubric_report("claude", false), 2, false) + "\n");
  }
}

TEST_F(ProbeClient, FieldsExitOneOnlyOnADisagreement) {
  harness_program("gemini", "1\n", 0, kHelpWithEffort);
  auto path = harness_path();
  auto r = client({"fields", "gemini", "--write"});
  // The exit status follows the disagreement and is 1 although the probe itself worked.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("probe gemini (map_version ", 0), 0u);
  EXPECT_NE(r.out.find("\nUNPROBEABLE features.acp: reader refused as blind"), std::string::npos) << r.out;
  // The verdict is padded to 11 characters, the length of UNPROBEABLE, and one space follows:
  // UNKNOWN has 7 letters and so gets 4 + 1 = 5 spaces.
  EXPECT_NE(r.out.find("\nUNKNOWN     features.attach: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDISAGREES   model_switch_strategy: the binary declares"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\n# capability probe: 1 disagreement(s) on gemini, measured "), std::string::npos) << r.out;
  const std::string last = "\n# status_pattern = \"\"          # UNMEASURED\n";
  // Compares the tail of the output, which proves that the stanza comes last and gets exactly one
  // newline.
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  EXPECT_EQ(client({"fields", "gemini", "-J"}).code, 1);
  harness_program("gemini", "1\n", 0, "plain\n");
  EXPECT_EQ(client({"fields", "gemini"}).code, 0);
  // A harness that is not in the contract is no disagreement, so the status stays 0; the refusal
  // goes to the error stream and the normal output stays empty.
  auto unknown = client({"fields", "newcomer"});
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "probe refused: unknown harness \"newcomer\" in capability contract\n");
}

TEST_F(ProbeClient, LiveRubricTextAndItsExitStatus) {
  {
    ProbeWorld world;
    // The two dots are refused as a harness name. A refusal has no failing line, so the exit
    // status is 0 and the message is found on the error stream alone.
    auto refused = client({"rubric", "..", "--live"});
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("jiv doctor harness ..: refused: cannot establish an isolated state root at ", 0), 0u)
        << refused.err;
  }
  ProbeWorld world;
  world.all_clean("claude");
  auto pass = client({"rubric", "claude", "--live"});
  EXPECT_EQ(pass.code, 0) << pass.out;
  EXPECT_EQ(pass.out.rfind("jiv doctor harness claude (live)\nPASS ISOLATION: marker=run nonce inside the isolated root ("
                           "nonce read back inside the isolated root and absent from the real state root)\n",
                           0),
            0u)
      << pass.out;
  // A live report has no composed command to show, so the closing line of the dry form must be
  // missing.
  EXPECT_EQ(pass.out.find("argv would run"), std::string::npos);
  // Changes the sweep's answer for the second run, so that one line fails while the world is
  // otherwise set up as before.
  world.sweep("{}", 1);
  auto fail = client({"rubric", "claude", "--live", "--json"});
  EXPECT_EQ(fail.code, 1);
  EXPECT_NE(fail.out.find("\"detail\": \"sweep=finding; freshness=fresh\""), std::string::npos) << fail.out;
}

TEST_F(ProbeClient, TextFormsReadTheReportAsStoredAndTheExitFollowsExactWords) {
  struct Case {
    std::string report;
    bool fields;
    int code;
    std::string out;
  };
  // Exit status 1 depends on exact words, while the text form is more lenient: "FAIL" and "fail"
  // print alike, but only the lower-case one gives 1, and "Disagrees" gives 0. Missing or wrongly
  // typed values fall back to a question mark or an empty text, a missing live key prints as a dry
  // run, a negative map_version prints as 0, and the number in argv is passed over, which leaves
  // "a b".
  for (const auto& c : std::vector<Case>{
           {R"({"live": true, "lines": [{"line": "SPAWN", "status": "FAIL", "marker": "m", "detail": "d"}]})", false, 0,
            "jiv doctor harness h (live)\nFAIL SPAWN: marker=m (d)\n"},
           {R"({"live": true, "lines": [{"line": "SPAWN", "status": "fail", "marker": "m", "detail": "d"}]})", false, 1,
            "jiv doctor harness h (live)\nFAIL SPAWN: marker=m (d)\n"},
           {R"({"lines": [{"status": 3}, 7], "argv": [1, "a", "b"], "argv_detail": ""})", false, 0,
            "jiv doctor harness h (dry run)\n?    ?: marker= ()\n?    ?: marker= ()\nargv would run: a b\n"},
           {R"({"live": false, "lines": [], "argv": []})", false, 0, "jiv doctor harness h (dry run)\nargv would run: unavailable\n"},
           {R"({"map_version": -1, "fields": [{"verdict": "DISAGREES"}, {"field": "f", "verdict": "disagrees", "detail": "x"}]})",
            true, 1, "probe h (map_version 0)\nDISAGREES   ?: \ndisagrees   f: x\n"},
           {R"({"map_version": 3, "fields": [{"field": "f", "verdict": "Disagrees"}], "stanza": "# s"})", true, 0,
            "probe h (map_version 3)\nDisagrees   f: \n\n# s\n"},
       }) {
    // Runs each case in both forms to show that the exit status does not depend on the output
    // format and that JSON passes the report through unrepaired.
    for (bool json : {false, true}) {
      std::ostringstream out, err;
      auto report = json_text::parse(c.report);
      ASSERT_TRUE(report) << c.report;
      EXPECT_EQ(print_report(*report, c.fields, "h", json, out, err), c.code) << c.report;
      if (!json) {
        EXPECT_EQ(out.str(), c.out);
      } else {
        EXPECT_EQ(out.str(), json_text::indented_dumps(*report, 2, false) + "\n");
      }
      EXPECT_EQ(err.str(), "");
    }
  }
}

TEST_F(ProbeClient, TransportDoorsRouteTheThreeVerbs) {
  std::ostringstream captured_err;
  // Redirects std::cerr into the string stream, because transport_doors takes no stream arguments.
  auto* saved = std::cerr.rdbuf(captured_err.rdbuf());
  // No arguments and an unknown verb both give 2 without a message: the captured text at the end
  // has lines for the other three calls alone.
  const int empty = transport_doors({});
  const int other = transport_doors({"harness-roster"});
  const int probe = transport_doors({"harness-probe"});
  const std::string no_repo = (jiv::testing::tree() / "no-repo").string();
  // The given root does not exist, so the check stops at reading the capability table.
  const int matrix = transport_doors({"harness-matrix", "--check", "--root", no_repo});
  const int beat = transport_doors({"harness-beat", "--harness"});
  // The old buffer must return before captured_err is destroyed, or std::cerr would write through
  // a dangling pointer. The results are stored first and checked afterwards, so no check runs
  // while the stream is redirected.
  std::cerr.rdbuf(saved);
  EXPECT_EQ(empty, 2);
  EXPECT_EQ(other, 2);
  EXPECT_EQ(probe, 2);
  EXPECT_EQ(matrix, 2);
  EXPECT_EQ(beat, 2);
  EXPECT_EQ(captured_err.str(),
            "harness-probe: expected `fields` or `rubric` as the first argument\n"
            "jiv doctor harness-matrix: cannot read the capability table: No such file or directory\n"
            "jiv-agents: usage: harness-beat [--harness <name>]\n");
}

}  // namespace
}  // namespace jiv::harness_reader
