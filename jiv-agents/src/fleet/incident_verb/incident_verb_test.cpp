/*
 * Runs the jiv-agents program as a child process and checks its exit code, its two output streams
 * and the record files it leaves. Fixtures such as the registry, the project config and the graph
 * are written to disk first, because the child can learn of them only there. Results are then read
 * back through the same path helpers the command uses. Each table row is one invocation, and rows
 * of a table may depend on records written by earlier rows.
 */
#include "fleet/incident_verb/incident_verb.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace fi = jiv::fleet_incident;
namespace t = jiv::testing;
namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

jiv::paths::AgentsHome home() { return jiv::paths::AgentsHome::from_env(); }

// Each call is a new process, so only files carry over from one call to the next. JIV_CONFIG is
// set for every call, although only the targeted test writes that config.
t::ProcResult verb(std::vector<std::string> words) {
  words.insert(words.begin(), {t::bin("jiv-agents").string(), "fleet-incident"});
  t::RunOptions o;
  o.cwd = t::tree();
  o.env["JIV_CONFIG"] = (t::tree() / "cfg" / "config.toml").string();
  return t::run(words, o);
}

// Starts the search at size - 2 to step over the final newline. For `{"a":1}` plus a newline the
// size is 8, so the search begins at 6, finds no earlier newline and parses the whole text. Text
// that does not parse gives a null value.
Json last_json(const std::string& out) {
  auto nl = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  auto j = jiv::json_text::parse(nl == std::string::npos ? out : out.substr(nl + 1));
  return j ? *j : Json();
}

Json file_json(const fs::path& p) {
  auto j = jiv::json_text::parse(t::read_file(p));
  return j ? *j : Json();
}

const std::string kUsage = "usage: jiv-agents fleet-incident stop --reason <text>";

}  // namespace

// The rows run in order against one global record. Refused rows sit between successful ones to
// show that they neither change the file nor use up a generation.
TEST(FleetIncidentVerb, GlobalStopsWriteTheirHoldsAndClearLiftsThem) {
  const fs::path global = fi::fleet_stop_path(home());
  const struct {
    std::vector<std::string> args;
    int code;
    std::string holds;  // of the file, joined; "-" for none
    // Serves two purposes: the exact stderr for a refused row, or the receipt's "admits" array as
    // compact JSON for a successful one.
    std::string err_or_receipt_admits;
  } cases[] = {
      {{"stop", "--reason", "drill"}, 0, "spawns,tests,merges,loops", "[]"},
      {{"stop", "--hold", "loops,spawns,loops", "--reason", "r"}, 0, "spawns,loops", R"(["tests","merges"])"},
      // A list naming nothing counts as no --hold.
      {{"stop", "--hold", " , ,", "--reason", "r"}, 0, "spawns,tests,merges,loops", "[]"},
      {{"stop", "--hold", "spawns,deploys", "--reason", "r"}, 2, "",
       "fleet-incident: unknown hold scope \"deploys\" (valid: spawns, tests, merges, loops)\n"},
      {{"stop"}, 1, "", "fleet-incident stop refused: a nonblank --reason is required\n"},
      {{"stop", "--reason"}, 2, "", "fleet-incident: --reason needs a value\n"},
      {{"stop", "--reason", "r", "--ttl", "1.5h"}, 2, "", "fleet-incident: invalid --ttl: \"1.5h\"\n"},
      {{"stop", "--reason", "r", "--session", "a", "--territory", "b"}, 2, "",
       "fleet-incident: choose one of --session or --territory\n"},
      {{"stop", "--reason", "r", "--force"}, 2, "", "fleet-incident: unrecognized argument \"--force\"\n"},
      {{"clear", "--reason", "r", "--hold", "tests"}, 2, "",
       "fleet-incident: clear lifts every scope; arm a reach with stop --hold\n"},
      {{"clear", "--reason", "r", "--ttl", "5m"}, 2, "", "fleet-incident: --ttl applies to stop only\n"},
      {{"clear", "--reason", "over"}, 0, "-", R"(["spawns","tests","merges","loops"])"},
  };
  // Counts successful writes only. The four rows with code 0 must yield 1, 2, 3 and 4, which also
  // requires that no global record exists at the start.
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    // An absent file is treated as empty text, so the comparison also catches a refusal that
    // creates a record.
    const std::string before = fs::exists(global) ? t::read_file(global) : "";
    auto r = verb(c.args);
    const std::string what = c.args.size() > 1 ? c.args[1] + " " + c.args.back() : c.args[0];
    ASSERT_EQ(r.exit_code, c.code) << what << ": " << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.err, c.err_or_receipt_admits) << what;
      EXPECT_EQ(fs::exists(global) ? t::read_file(global) : "", before) << what << ": the record is unchanged";
      continue;
    }
    const Json receipt = last_json(r.out);
    EXPECT_EQ(receipt["generation"], ++generation) << what;
    EXPECT_EQ(receipt["admits"].dump(), c.err_or_receipt_admits) << what;
    EXPECT_TRUE(receipt["expires_at"].is_null()) << what << ": a global stop has no expiry without --ttl";
    const Json file = file_json(global);
    // "-" tells an absent key from an empty array: the record of a clear carries no "holds" at
    // all.
    std::string holds = "-";
    if (file.contains("holds")) {
      holds.clear();
      for (const auto& s : file["holds"]) holds += (holds.empty() ? "" : ",") + s.get<std::string>();
    }
    EXPECT_EQ(holds, c.holds) << what;
    EXPECT_FALSE(file.contains("target")) << what;
  }
}

TEST(FleetIncidentVerb, TargetedStopsAndTheirTargets) {
  jiv::state::RegistryEntry a, b;
  a.name = "a";
  a.short_id = "a";
  a.cwd = "/w";
  a.harness = "claude";
  a.harness_session_id = "sess-alpha-2";
  b = a;
  b.name = b.short_id = "b";
  // The two ids share the prefix "sess-alpha", and the entry added first has the higher suffix.
  // The refusal listing -1 before -2 therefore proves sorting rather than registry order.
  b.harness_session_id = "sess-alpha-1";
  ASSERT_TRUE(jiv::state::update_registry(home().registry_json(), [&](jiv::state::Registry& reg) {
                reg.agents = {a, b};
              }).has_value());
  t::write_file(t::tree() / "cfg" / "config.toml",
                "[work.workspaces.main]\nprojects = [{name=\"Alpha\",path=\"/a\"},{name=\"Beta\",path=\"/b\"}]\n");
  jiv::graph_store::Rows rows;
  // One epic per project gives the scopes "E1" and "Alpha,Beta" at least one node each; a
  // territory without nodes would be refused.
  for (auto [id, project] : {std::pair{"E1", "Alpha"}, std::pair{"B1", "Beta"}})
    rows.push_back({{"id", id}, {"title", id}, {"type", "epic"}, {"project", project}});
  jiv::graph_store::apply_defaults(rows, false);
  ASSERT_FALSE(jiv::graph_bench::write(jiv::org_board::scope::graph_json_path(), rows));

  // Appears in no registry entry, so the row using it shows that a UUID is accepted by its shape
  // alone.
  const std::string uuid = "0b9b9a3e-0000-4000-8000-00000000c0de";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string file;   // in fleet-stop.d, for a written record
    std::string holds;  // joined, or the whole stderr for a refusal
  } cases[] = {
      {{"--session", uuid}, 0, "session-" + uuid + ".json", "loops"},
      {{"--session", "sess-alpha-1"}, 0, "session-sess-alpha-1.json", "loops"},
      {{"--session", "sess-alpha"}, 2, "",
       "fleet-incident: session id \"sess-alpha\" is incomplete; matching full ids: sess-alpha-1, sess-alpha-2\n"},
      {{"--session", "nobody"}, 2, "",
       "fleet-incident: session id must be a full UUID or a full registered session id: \"nobody\"\n"},
      {{"--session", "../x"}, 2, "", "fleet-incident: unsafe session id \"../x\"\n"},
      {{"--session", uuid, "--hold", "spawns"}, 2, "",
       "fleet-incident: a session halt holds its loop; hold dispatch with --territory or no target\n"},
      {{"--territory", " Beta , Alpha"}, 0, "territory-Alpha+Beta.json", "spawns,loops"},
      {{"--territory", "E1", "--hold", "loops", "--ttl", "2h"}, 0, "territory-E1.json", "loops"},
      {{"--territory", "E1", "--hold", "tests"}, 2, "",
       "fleet-incident: tests and merges are machine doors; a targeted halt holds spawns or loops\n"},
      {{"--territory", "a/b"}, 2, "", "fleet-incident: unsafe territory scope \"a/b\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"stop", "--reason", "aimed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = verb(args);
    const std::string what = c.args[0] + " " + c.args[1];
    ASSERT_EQ(r.exit_code, c.code) << what << ": " << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.err, c.holds) << what;
      continue;
    }
    EXPECT_EQ(r.err, "") << what << ": a targeted stop runs no test-hold reconcile";
    const Json file = file_json(fi::targets_dir(home()) / c.file);
    std::string holds;
    for (const auto& s : file["holds"]) holds += (holds.empty() ? "" : ",") + s.get<std::string>();
    EXPECT_EQ(holds, c.holds) << what;
    // The stored target must equal what the file name reads back as. Readers treat a record that
    // disagrees with its name as unavailable.
    EXPECT_EQ(file["target"], *fi::target_from_path(c.file)) << what;
    auto expiry = jiv::time_text::parse_rfc3339(file["expires_at"].get<std::string>());
    ASSERT_TRUE(expiry) << what;
    const auto left = jiv::time_text::unix_secs_or_zero(*expiry) - jiv::time_text::now_epoch_secs();
    const std::uint64_t want = c.args.back() == "2h" ? 7200 : 3600;
    // The clock is read after the child has ended, so a second may have passed: with 3600 wanted,
    // 3599 passes and 3598 fails. The upper bound rejects an expiry that is set too far ahead.
    EXPECT_GE(left + 1, want) << what;
    EXPECT_LE(left, want) << what;
  }
  EXPECT_FALSE(fs::exists(fi::fleet_stop_path(home()))) << "no targeted stop touches the global record";

  // A clear rewrites the record with state "clear" and leaves the file in place.
  auto clear = verb({"clear", "--reason", "done", "--territory", "E1"});
  ASSERT_EQ(clear.exit_code, 0) << clear.err;
  EXPECT_EQ(file_json(fi::targets_dir(home()) / "territory-E1.json")["state"], "clear");
}

TEST(FleetIncidentVerb, CheckAnswersByExitCode) {
  const fs::path global = fi::fleet_stop_path(home());
  // Has no "holds" key, so the default reach applies: spawns, tests and loops are held and merges
  // is admitted. This is narrower than `stop` without --hold, which writes all four scopes.
  const std::string defaults =
      R"({"version":1,"state":"stopped","generation":3,"changed_at":"2026-01-01T00:00:00Z","changed_by":"ops","reason":"drill"})";
  const struct {
    std::string record;  // "" for no file
    std::vector<std::string> args;
    int code;
    std::string json;  // the check document, "" when not asked
    std::string err;
  } cases[] = {
      {"", {}, 0, "", ""},
      {defaults, {}, 90, "", "fleet-stop: admission refused (generation 3, reason: drill)\n"},
      {defaults, {"--scope", "merges", "--json"}, 0,
       R"({"state":"clear","generation":3,"reason":"drill","scope":"merges","holds":[],"admits":["spawns","tests","merges","loops"]})",
       ""},
      {defaults, {"-J", "--scope", "loops"}, 90,
       R"({"state":"stopped","generation":3,"reason":"drill","scope":"loops","holds":["spawns","tests","loops"],"admits":["merges"]})",
       "fleet-stop: admission refused (generation 3, reason: drill)\n"},
      {"{", {"--json"}, 91, "", ""},
      {"", {"--scope"}, 2, "", "fleet-incident: --scope needs a value\n"},
      {"", {"--scope", "deploys"}, 2, "",
       "fleet-incident: unknown check scope \"deploys\" (valid: spawns, tests, merges, loops)\n"},
      {"", {"--verbose"}, 2, "", "fleet-incident: unrecognized argument \"--verbose\"\n"},
  };
  for (const auto& c : cases) {
    // Every row starts without a record, so an empty `record` really means no file, and that
    // counts as clear with exit 0.
    fs::remove(global);
    if (!c.record.empty()) t::write_file(global, c.record);
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = verb(args);
    EXPECT_EQ(r.exit_code, c.code) << c.record << " " << r.err;
    // The parser's wording ends up in both the document and the message, so this row checks single
    // fields and a prefix instead of whole texts.
    if (c.code == 91) {
      const Json doc = last_json(r.out);
      EXPECT_EQ(doc["state"], "unavailable");
      EXPECT_TRUE(doc["generation"].is_null());
      EXPECT_EQ(doc["holds"].dump(), R"(["spawns","tests","merges","loops"])");
      EXPECT_EQ(doc["admits"].dump(), "[]");
      EXPECT_EQ(r.err.rfind("fleet-stop-unavailable: incident state unreadable: unparseable: ", 0), 0u) << r.err;
      continue;
    }
    // Without --json stdout must stay empty, and with it the document must be the only line.
    EXPECT_EQ(r.out, c.json.empty() ? "" : c.json + "\n");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(FleetIncidentVerb, StatusShowsTheBreakerAndEveryTarget) {
  const fs::path global = fi::fleet_stop_path(home());
  // Left open on purpose: each file below adds its own state, holds and target and then closes the
  // object.
  const std::string record_start =
      R"({"version":1,"generation":2,"changed_at":"2026-01-01T00:00:00Z","changed_by":"ops","reason":"old drill",)";
  t::write_file(global, record_start + R"("state":"stopped","expires_at":"2020-01-01T00:00:00Z"})");
  // The text names session:b under a file name for session:a, which makes the target unavailable
  // although the record itself is well formed.
  t::write_file(fi::targets_dir(home()) / "session-a.json",
                record_start + R"("state":"stopped","holds":["loops"],"target":"session:b"})");
  t::write_file(fi::targets_dir(home()) / "session-c.json",
                record_start + R"("state":"stopped","holds":["loops"],"target":"session:c"})");
  auto human = verb({"status"});
  // Session c is still stopped at this point, so the 0 also shows that targets do not affect the
  // exit code.
  EXPECT_EQ(human.exit_code, 0) << "an expired stop is clear";
  EXPECT_EQ(human.out,
            "fleet incident: clear (generation 2)\nreason: old drill\nexpires 2020-01-01T00:00:00Z\n"
            "changed by ops at 2026-01-01T00:00:00Z\n"
            "target session:c: stopped (generation 2)\nholds: loops\nreason: old drill\n");
  EXPECT_EQ(human.err, "target session:a unavailable: target record " +
                           (fi::targets_dir(home()) / "session-a.json").string() + " does not match its filename\n");
  auto json = verb({"status", "-J"});
  EXPECT_EQ(json.exit_code, 0);
  const Json doc = last_json(json.out);
  EXPECT_EQ(doc["state"], "clear");
  EXPECT_EQ(doc["admits"].dump(), R"(["spawns","tests","merges","loops"])");
  ASSERT_EQ(doc["targets"].size(), 2u);
  // Targets appear in file name order, so index 0 is session-a. Its generation is null although
  // the file says 2, because a mismatched record is not passed on.
  EXPECT_EQ(doc["targets"][0]["status"], "unavailable");
  EXPECT_TRUE(doc["targets"][0]["generation"].is_null());
  EXPECT_EQ(doc["targets"][1]["status"], "stopped");
  EXPECT_EQ(doc["targets"][1]["holds"].dump(), R"(["loops"])");
  EXPECT_TRUE(doc["targets"][1]["detail"].is_null());

  t::write_file(global, "{");
  auto broken = verb({"status", "--json"});
  // An unreadable global record gives 1, whereas a bad argument below gives 2, so a script can
  // tell the two apart.
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(last_json(broken.out)["state"], "unavailable");
  auto extra = verb({"status", "--verbose"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "fleet-incident: unrecognized argument \"--verbose\"\n");
}

TEST(FleetIncidentVerb, UsageAndHelp) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"help"}, 0}, {{"--help"}, 0}, {{"stop", "--reason", "--help"}, 0}, {{"check", "-h"}, 0}, {{"restart"}, 2},
  };
  for (const auto& c : cases) {
    auto r = verb(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    // The usage text goes to stdout for the unknown subcommand as well, and only the exit code
    // separates a mistake from a request for help.
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(fi::fleet_stop_path(home()))) << "--help as a value writes nothing";
}
