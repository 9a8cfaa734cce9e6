/*
 * Drives the cost doctor in process and compares its lines, exit codes and health document with
 * fixed expectations. The fixture points the agents home and the configuration at paths under the
 * test tree and creates neither, so each test writes the files its case depends on. Those files
 * decide the outcome: the configuration switches the export on or off, a missing store gives the
 * "missing" state, and a cut-off registry makes the reader fail. Output goes to the process
 * streams, so the helpers capture them around each call.
 */
#include "doctor/cost/cost.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"

namespace jiv::doctor_cost {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using Words = std::vector<std::string>;

struct DoctorCost : ::testing::Test {
  fs::path agents = testing::tree() / "agents-home";
  fs::path config = testing::tree() / "config.toml";
  // Has to stay below the two paths: members are initialized in declaration order, and this one
  // reads both.
  EnvScope env{{{"JIV_AGENTS_HOME", agents.string()}, {"JIV_CONFIG", config.string()}}};

  // default_report returns nothing, so the captured standard error is the whole result; an empty
  // string means it stayed silent.
  std::string report(const Words& args) const {
    ::testing::internal::CaptureStderr();
    default_report(args);
    return ::testing::internal::GetCapturedStderr();
  }
};

// The inner scope unsets the variable with nullopt and moves HOME, so the fallback path is built
// below tree()/h. Only paths are compared; no directory has to exist.
TEST_F(DoctorCost, TheHomeIsTheAgentsHomeVariableElseUnderHome) {
  EXPECT_EQ(home(), agents);
  EnvScope unset{{{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", (testing::tree() / "h").string()}}};
  EXPECT_EQ(home(), testing::tree() / "h" / ".jiv" / "agents");
}

// Off is recognized without regard to case, and also as a bare false or 0. Blanks are not trimmed
// (" off " leaves the export on), and neither an unknown word nor an array switches it off.
TEST_F(DoctorCost, OnlyAFalseWordSwitchesTheClaudeExportOff) {
  struct Case {
    std::optional<std::string> value;  // the TOML value of telemetry.claude_otel
    bool off;
  } cases[] = {{std::nullopt, false}, {"\"off\"", true},  {"\"FALSE\"", true},   {"false", true},
               {"0", true},           {"\"No\"", true},   {"\" off \"", false},  {"\"maybe\"", false},
               {"true", false},       {"\"yes\"", false}, {"[\"off\"]", false}};
  // read_health takes no time argument, so the clock is fixed to make observed_at predictable; the
  // Z of the input comes back as +00:00.
  time_text::testing::FixedClock clock(*time_text::parse_rfc3339("2026-03-01T12:00:00Z"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The values carry their own TOML quotes, which lets one table hold strings, booleans, a
    // number and an array. The unset case keeps the table but leaves out the key.
    testing::write_file(config, c.value ? "[telemetry]\nclaude_otel = " + *c.value + "\n" : "[telemetry]\n");
    auto h = read_health();
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ((*h)["status"] == "off", c.off);
    EXPECT_EQ((*h)["observed_at"], "2026-03-01T12:00:00+00:00");
    // A switched-off export yields a short document of 3 members; every other value yields the
    // full 13, even when nothing has been received.
    EXPECT_EQ(h->size(), c.off ? 3u : 13u);
  }
}

// With --json the line stays plain text. The silent lists include a longer one, a wrong option and
// the right word in second place, so the match is on the whole list.
TEST_F(DoctorCost, TheBareDoctorAloneGetsTheHealthLine) {
  testing::write_file(config, "[telemetry]\nclaude_otel = \"off\"\n");
  EXPECT_EQ(report({"doctor"}), "jiv doctor: telemetry: off\n");
  EXPECT_EQ(report({"doctor", "--json"}), "jiv doctor: telemetry: off\n");
  for (const Words& other : {Words{}, Words{"doctor", "cost"}, Words{"doctor", "--json", "x"}, Words{"--json"},
                             Words{"doctor", "-J"}, Words{"agents", "doctor"}})
    EXPECT_EQ(report(other), "");

  // An empty configuration leaves the export on, and the agents home exists without a store, so
  // the line reports zeros and "(missing)" instead of "off".
  testing::write_file(config, "");
  fs::create_directories(agents);
  EXPECT_EQ(report({"doctor"}),
            "jiv doctor: telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 0 unknown "
            "(missing); check the receiver and restart an uninstrumented supervisor after its hosted sessions "
            "finish\n");
}

// The registry is cut off in the middle of an array. The line is expected to repeat the error text
// of read_health unchanged after its own prefix, so the parser's wording is not fixed here.
TEST_F(DoctorCost, AReadingFailureIsItsOwnLine) {
  testing::write_file(agents / "registry.json", "[1,");
  auto h = read_health();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().rfind("worker registry invalid: ", 0), 0u) << h.error();
  EXPECT_EQ(report({"doctor", "--json"}), "jiv doctor: telemetry READER FAILED: " + h.error() + "\n");
}

struct Ran {
  int code;
  std::string out, err;
};

// Both captures must be fetched before the next call, since GoogleTest allows one active capture
// per stream. Braced initializers run left to right, so standard error is fetched last.
Ran verb(const Words& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// The two words alone give a present but empty list, which differs from no match. The second word
// must match whole ("costs" does not), and one invalid UTF-8 byte refuses the entire list.
TEST_F(DoctorCost, ClassifyTakesTheTailAfterTheTwoWords) {
  EXPECT_EQ(classify(Words{"doctor", "cost"}), Words{});
  EXPECT_EQ(classify(Words{"doctor", "cost", "export", "--csv"}), (Words{"export", "--csv"}));
  EXPECT_FALSE(classify(Words{"doctor"}));
  EXPECT_FALSE(classify(Words{"doctor", "costs"}));
  EXPECT_FALSE(classify(Words{"doctor", "cost", "\xff"}));
}

// Exit codes grade the health: 0 when the export is off, 1 when the intake is missing, 2 when the
// reader fails. No words at all behave like a plain status.
TEST_F(DoctorCost, StatusExitsByTheHealth) {
  for (const char* off : {"\"off\"", "\"FALSE\""}) {
    testing::write_file(config, std::string("[telemetry]\nclaude_otel = ") + off + "\n");
    auto plain = verb({});
    EXPECT_EQ(plain.code, 0) << off;
    EXPECT_EQ(plain.out, "telemetry: off\n");
    auto json = verb({"status", "--json"});
    EXPECT_EQ(json.code, 0);
    ASSERT_TRUE(json.out.ends_with("}\n"));
    // One newline, together with the "}\n" ending, shows that the document is printed on a single
    // line.
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    EXPECT_TRUE(json.out.starts_with("{\"status\":\"off\",")) << json.out;
  }
  // Turns the export back on; with the loop's last setting the status would still be "off" and the
  // missing store would not show.
  testing::write_file(config, "");
  fs::create_directories(agents);  // no store: the intake is missing
  auto missing = verb({"status"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("(missing)"), std::string::npos) << missing.out;
  testing::write_file(agents / "registry.json", "[1,");
  auto broken = verb({"status"});
  EXPECT_EQ(broken.code, 2);
  EXPECT_TRUE(broken.err.starts_with("cost status: READER FAILED: worker registry invalid: ")) << broken.err;
}

// A missing store is no failure: the CSV header is still printed with exit code 0. The summary and
// the notice go to standard error, so piped output holds nothing but CSV.
TEST_F(DoctorCost, ExportWithoutAStore) {
  auto r = verb({"export", "--csv"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "day,session_id,model,skill_name,requests,unpriced_requests,cost_usd,input_tokens,output_tokens,"
            "cache_read_tokens,cache_creation_tokens\n");
  EXPECT_EQ(r.err, "cost export: 0 group(s) from " + (agents / "otel" / "otel.db").string() +
                       "\ncost export: no stored request costs are available\n");
}

TEST_F(DoctorCost, ExportIntoAFilePrintsOnlyTheSummary) {
  fs::path out = testing::tree() / "costs.csv";
  testing::write_file(out, "old content that is longer than the header line written over it, much longer indeed");
  auto r = verb({"export", "--csv", "--output", out.string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // Starting with the header rules out appending to the old text, and the single newline shows
  // that no data row follows.
  const std::string written = testing::read_file(out);
  EXPECT_TRUE(written.starts_with("day,session_id,"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_NE(r.err.find("0 group(s)"), std::string::npos);
  // The parent directories do not exist, so the file cannot be opened; that is exit code 2, not an
  // empty export.
  auto bad = verb({"export", "--output", (testing::tree() / "no" / "dir" / "x.csv").string()});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("cost export: ")) << bad.err;
}

// Help wins with exit code 0, usage on standard output and a silent standard error. Options belong
// to their verb: status refuses --csv and export refuses --json, each with exit code 2.
TEST_F(DoctorCost, ParseErrorsAndHelp) {
  struct Case {
    Words args;
    int code;
  } cases[] = {
      {{"--help"}, 0},           {{"status", "-h"}, 0},    {{"export", "--help"}, 0}, {{"bogus"}, 2},
      {{"status", "--csv"}, 2},  {{"export", "--json"}, 2}, {{"export", "--output"}, 2}, {{"status", "x"}, 2},
  };
  for (const auto& c : cases) {
    auto r = verb(c.args);
    // Indexing the first word requires each case to have at least one.
    EXPECT_EQ(r.code, c.code) << c.args[0];
    if (c.code == 0) {
      EXPECT_TRUE(r.out.find("Usage: jiv doctor cost") != std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with("jiv doctor cost: ")) << r.err;
    }
  }
}

}  // namespace
}  // namespace jiv::doctor_cost
