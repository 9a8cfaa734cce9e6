// The org-vacancies verb (and its team-orphans spelling) as the built program
// answers it: the vacant roles of fixture spaces as one JSON array, the Claude
// stand-in's roster asked once and only when an outlived lead needs a verdict,
// and the flag refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path spaces() { return tree() / "spaces"; }
fs::path fakes() { return tree() / "fake"; }

ProcResult vacancies(const std::vector<std::string>& args, const char* verb = "org-vacancies") {
  std::vector<std::string> argv = {bin("jiv-agents").string(), verb};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
  o.env["CLAUDE_CONFIG_DIR"] = (tree() / "claude-config").string();
  o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
  o.env["JIV_FAKE_DIR"] = fakes().string();
  fs::create_directories(tree() / "work");
  o.cwd = tree() / "work";
  return run(argv, o);
}

// The front matter carries no grantor, which is why the expected entry has null there.
void manifest(const std::string& space, const std::string& scope, const std::string& session,
              const std::string& created) {
  write_file(spaces() / space / "leads" / (scope + ".md"),
             "---\njiv_id: j-" + space + "\nharness: claude\nharness_session_id: " + session +
                 "\ncreated_at: " + created + "\nrole_scope: " + scope + "\nrole_level: 1\n---\n");
}

// The directory is named by the first eight characters of the session id, such as bbbbbbbb. Ids
// that share those eight would overwrite each other's state.
void roster_job(const std::string& session, const std::string& state) {
  write_file(tree() / "claude-config" / "jobs" / session.substr(0, 8) / "state.json",
             json{{"state", state}, {"sessionId", session}}.dump());
}

int roster_runs() {
  std::istringstream calls(read_file(fakes() / "calls.jsonl"));
  int n = 0;
  for (std::string line; std::getline(calls, line);)
    if (json::parse(line)["argv"] == json::array({"agents", "--json", "--all"})) ++n;
  return n;
}

// Scopes keep the order of the output, so comparing them checks the order as well as the
// membership.
std::vector<std::string> listed_scopes(const std::string& out) {
  std::vector<std::string> scopes;
  for (const auto& r : json::parse(out)) scopes.push_back(r["scope"]);
  return scopes;
}

// Of four roles, api is fresh and listed, db is old and stopped, web is old but running, and ops
// is fresh but passed as held. That leaves api and web.
TEST(OrgVacanciesVerb, ListsFreshRolesAndOutlivedOnesWithoutADeathWitness) {
  const std::string fresh = time_text::rfc3339_seconds(time_text::now() - std::chrono::minutes(1));
  const std::string old = time_text::rfc3339_seconds(time_text::now() - std::chrono::hours(48));
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002",
                    c = "cccccccc-0000-4000-8000-000000000003", d = "dddddddd-0000-4000-8000-000000000004";
  manifest("s1", "api", a, fresh);
  manifest("s2", "db", b, old);   // stopped in the roster: not vacant
  manifest("s3", "web", c, old);  // running in the roster: listed
  manifest("s4", "ops", d, fresh);
  roster_job(b, "stopped");
  roster_job(c, "running");

  auto r = vacancies({"--root", spaces().string(), "--held", "ops", "-J"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listed_scopes(r.out), (std::vector<std::string>{"api", "web"}));
  // Whole objects are compared, so an extra or missing key fails while key order does not matter.
  EXPECT_EQ(json::parse(r.out)[0],
            json::parse("{\"scope\":\"api\",\"level\":1,\"grantor\":null,\"manifest_session\":\"" + a +
                        "\",\"manifest_path\":" + json((spaces() / "s1" / "leads" / "api.md").string()).dump() + "}"));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(roster_runs(), 1) << "one listing for the whole walk";

  // Nothing outlived, nothing to ask the roster.
  fs::remove_all(fakes());
  fs::remove_all(spaces() / "s2");
  fs::remove_all(spaces() / "s3");
  // Without the held flag ops comes back, which shows that the flag alone kept it out before.
  r = vacancies({"--root", spaces().string()}, "team-orphans");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed_scopes(r.out), (std::vector<std::string>{"api", "ops"}));
  EXPECT_EQ(roster_runs(), 0);
}

TEST(OrgVacanciesVerb, AnUnreadableRosterWitnessesNoDeath) {
  const std::string old = time_text::rfc3339_seconds(time_text::now() - std::chrono::hours(48));
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  manifest("s2", "db", b, old);
  roster_job(b, "stopped");
  // Apart from this setting, db stands as it did in the test above, where the stopped state kept
  // it out of the list.
  write_file(fakes() / "knobs" / "FAKE_CLAUDE_AGENTS_JSON", "not a listing");
  auto r = vacancies({"--root", spaces().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed_scopes(r.out), (std::vector<std::string>{"db"})) << "no proof of death lists the role";
  // The single call shows that the roster was asked and its answer set aside, not that the
  // question was skipped.
  EXPECT_EQ(roster_runs(), 1);
}

TEST(OrgVacanciesVerb, AnEmptyOrMissingRootIsAnEmptyArray) {
  // The second root exists but holds nothing, because vacancies() creates it just before the
  // program starts.
  for (const fs::path& root : {tree() / "missing", tree() / "work"}) {
    auto r = vacancies({"--root", root.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
  }
}

TEST(OrgVacanciesVerb, FlagRefusals) {
  const std::string usage = "jiv-agents org-vacancies: --root PATH [--held SCOPE]...\n";
  // A flag that lacks its value is reported as unknown and gets the usage line, while a missing
  // root gets only its own message. With only a held scope given, parsing succeeds and the check
  // for the root refuses.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "jiv-agents org-vacancies: --root is required\n"},
      {{"--held", "api"}, "jiv-agents org-vacancies: --root is required\n"},
      {{"--root", "x", "--bogus"}, "jiv-agents org-vacancies: unknown flag --bogus\n" + usage},
      {{"--root"}, "jiv-agents org-vacancies: unknown flag --root\n" + usage},
      {{"--root", "x", "--held"}, "jiv-agents org-vacancies: unknown flag --held\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = vacancies(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace jiv::testing
