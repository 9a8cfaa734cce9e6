#include "registry/self/self_identity.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "os/census/census.h"
#include "home/paths/paths.h"
#include "registry/self/spawn_stamp.h"
#include "store/store_conn/store_conn.h"

namespace sc = jiv::spawn_context;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;

namespace {

// An empty optional becomes an explicit JSON null, so the key is still printed and the tests can
// compare it with nullptr.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The same binary, started by a test at the bottom of a process chain, answers as
// that chain's agent would and exits before any test runs.
const bool kProbeRan = [] {
  const char* mode = std::getenv("JIV_SELF_PROBE");
  // This initialiser runs before main, so an ordinary test run, which has no mode set, must leave
  // here at once and let gtest go on.
  if (!mode) return false;
  Json out = Json::object();
  // Any mode other than "identity" takes the stamping branch below.
  if (std::string(mode) == "identity") {
    auto id = sc::resolve_self_identity(sc::process_env_lookup(), jiv::paths::AgentsHome::from_env());
    out["session_id"] = opt(id.session_id);
    out["harness"] = opt(id.harness);
    out["basis"] = std::string(sc::basis_name(id.basis));
    // This is the variant that also accepts a working-directory guess, so a LiveRow identity
    // yields a proof here although stamping would not use it.
    auto proof = sc::ambient_parent_proof();
    out["proof"] = proof ? Json{{"harness", proof->harness}, {"session_id", proof->session_id}, {"cwd", proof->cwd}}
                         : Json(nullptr);
    out["handle"] = opt(jiv::identity::ambient_agent_handle());
  } else {
    // The parse needs this variable to be present; stamp_in sets it together with the mode.
    Json params = Json::parse(std::getenv("JIV_SELF_PROBE_PARAMS"));
    // The stamp edits the object in place, so success prints the whole of params and a refusal
    // prints only its text.
    auto r = sc::stamp_spawn_lineage(params);
    if (r)
      out["params"] = params;
    else
      out["refused"] = r.error().text;
  }
  std::fputs((out.dump() + "\n").c_str(), stdout);
  // _Exit does not flush stdio buffers, so without this call the answer could be lost and the
  // parent would read empty output.
  std::fflush(stdout);
  std::_Exit(0);
}();

// Every identity variable the machine running the tests may carry, removed.
std::map<std::string, std::optional<std::string>> clean_env() {
  std::map<std::string, std::optional<std::string>> e;
  for (const auto& row : sc::kSessionMarkers) e[row.variable] = std::nullopt;
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_SESSION_PID", "JIV_SESSION_HARNESS",
                        "JIV_SPAWN_ORIGIN", "JIV_SPAWN_OWNER"})
    e[v] = std::nullopt;
  return e;
}

struct Chain {
  std::string harness_name;                                 ///< the stand-in harness program's name
  std::map<std::string, std::string> harness_env;           ///< the harness process's own environment
  std::string inner_assignments;                            ///< set by the shell for the agent's command only
  std::map<std::string, std::optional<std::string>> extra;  ///< probe mode and the like
};

// harness stand-in -> shell -> this binary as the agent's command: a chain of three processes.
Json run_chain(const Chain& c) {
  fs::path bin = tree() / "bin";
  fs::create_directories(bin);
  fs::path harness = bin / c.harness_name;
  // Running /bin/sh through a link gives the process the link's name, which is how a plain shell
  // passes for "claude" or "codex". The link is reused when an earlier chain in the same tree made
  // it.
  if (!fs::exists(harness)) fs::create_symlink("/bin/sh", harness);
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path work = tree() / "work";
  fs::create_directories(work);
  jiv::testing::RunOptions o;
  // Later writes win: the removals come first, so a marker in harness_env replaces its removal,
  // and extra overrides harness_env on the same key.
  o.env = clean_env();
  for (const auto& [k, v] : c.harness_env) o.env[k] = v;
  for (const auto& [k, v] : c.extra) o.env[k] = v;
  // PWD is set along with the real working directory, so the probe does not inherit the test
  // runner's PWD and see two different directories.
  o.env["PWD"] = work.string();
  o.cwd = work;
  // The trailing "true" keeps the shell alive as a parent; a shell may otherwise replace itself
  // with its last command, and the chain would lose a process. The assignments stand unquoted in
  // front of the command, so their values must not contain blanks or quotes.
  std::string inner = c.inner_assignments + " '" + self.string() + "'; true";
  auto r = jiv::testing::run({harness.string(), "-c", "/bin/sh -c \"" + inner + "\"; true"}, o);
  // The exit code is that of the final "true", so it shows that the shells ran, not that the probe
  // succeeded. A probe that dies before printing leaves empty output, which is turned into JSON
  // null below and fails the comparisons with expected values.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Json::parse(r.out.empty() ? "null" : r.out);
}

// The chain is taken by value, so callers can reuse one chain for several runs without the probe
// mode staying in it.
Json identity_of(Chain c) {
  c.extra["JIV_SELF_PROBE"] = "identity";
  return run_chain(c);
}

// The rows share one directory and differ in name and session id: rows = 2 gives row-s0 and row-s1
// in the same cwd, which makes the directory ambiguous. They carry no pid, so the directory is the
// only thing that can link them to a caller.
void seed_live_row(const std::string& cwd, int rows) {
  Json agents = Json::array();
  for (int i = 0; i < rows; ++i)
    agents.push_back(Json{{"name", "pane" + std::to_string(i)},
                          {"cwd", cwd},
                          {"harness", "claude"},
                          {"harness_session_id", "row-s" + std::to_string(i)},
                          {"status", "live"},
                          {"substrate", "pane"}});
  jiv::testing::write_file(jiv::paths::AgentsHome::from_env().registry_json(),
                           Json{{"schema_version", 40}, {"agents", agents}}.dump());
}

}  // namespace

// Each case runs a full chain and checks session, harness and basis together, because the same
// session can be reached on different bases.
TEST(SelfIdentity, ChainsOfProcessesResolveThroughTheLadder) {
  const std::string S = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    const char* what;
    Chain chain;
    Json session, harness;
    const char* basis;
  };
  // In the fourth case the harness process holds "other" while only the command holds S. The pair
  // still names S, but the answer drops from Canonical to Ladder. The third case shows that
  // harness names compare by case: "Claude" disagrees with the marker's "claude", and no session
  // is settled.
  const Case cases[] = {
      {"no canonical pair: the hosting harness confirms its marker",
       {"claude", {{"CLAUDE_CODE_SESSION_ID", S}}, "", {}},
       S,
       "claude",
       "Ladder"},
      {"a pinned canonical pair",
       {"claude",
        {{"CLAUDE_CODE_SESSION_ID", S}, {"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", S}},
        "",
        {}},
       S,
       "claude",
       "Canonical"},
      {"a capital C conflicts with the marker's harness",
       {"claude", {{"CLAUDE_CODE_SESSION_ID", S}, {"JIV_HARNESS_NAME", "Claude"}}, "", {}},
       nullptr,
       nullptr,
       "Unsettled"},
      {"a canonical pair the harness process does not attest is not confirmed",
       {"claude",
        {{"CLAUDE_CODE_SESSION_ID", "other"}, {"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", S}},
        "CLAUDE_CODE_SESSION_ID=" + S,
        {}},
       S,
       "claude",
       "Ladder"},
      {"a Codex thread that inherited its parent's Claude marker",
       {"codex", {{"CLAUDE_CODE_SESSION_ID", S}, {"CODEX_THREAD_ID", "thread-7"}}, "", {}},
       "thread-7",
       "codex",
       "LadderMixed"},
      {"markers of a harness that does not host the caller",
       {"codex", {{"CLAUDE_CODE_SESSION_ID", S}}, "", {}},
       nullptr,
       nullptr,
       "Unsettled"},
      {"a session id without a harness name is unusable, whatever the markers",
       {"claude", {{"CLAUDE_CODE_SESSION_ID", S}, {"JIV_HARNESS_SESSION_ID", S}}, "", {}},
       nullptr,
       nullptr,
       "CanonicalMalformed"},
  };
  for (const auto& c : cases) {
    Json got = identity_of(c.chain);
    EXPECT_EQ(got["session_id"], c.session) << c.what;
    EXPECT_EQ(got["harness"], c.harness) << c.what;
    EXPECT_EQ(got["basis"], c.basis) << c.what;
    // Without a session there must be no parent proof at all; with one, the proof also carries the
    // directory the chain was started in.
    if (c.session.is_null()) {
      EXPECT_TRUE(got["proof"].is_null()) << c.what;
    } else {
      EXPECT_EQ(got["proof"],
                (Json{{"harness", c.harness}, {"session_id", c.session}, {"cwd", (tree() / "work").string()}}))
          << c.what;
    }
  }
  // The handle is the id's first group, lowercased.
  EXPECT_EQ(identity_of(cases[0].chain)["handle"], "3f2504e0");
}

// An Unsettled identity can still carry a session id and a harness, so callers have to look at the
// basis and not only at whether a session is present.
TEST(SelfIdentity, AMarkerNoHarnessAncestorAttestsNamesTheCallerButProvesNothingUntilTheRegistryDoes) {
  const std::string S = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const Chain unattested{"sh-tool", {{"CLAUDE_CODE_SESSION_ID", S}}, "", {}};
  Json got = identity_of(unattested);
  EXPECT_EQ(got["session_id"], S);
  EXPECT_EQ(got["harness"], "claude");
  EXPECT_EQ(got["basis"], "Unsettled");

  // A live row of that session whose recorded process is one of the caller's
  // ancestors (this test's own process) proves it; a row of another process does not.
  auto seed = [&](std::uint32_t pid, std::optional<std::uint64_t> start) {
    // The row's cwd is deliberately not the chain's, so the directory cannot link the two and only
    // the recorded process can prove the session.
    Json row{{"name", "ann"}, {"cwd", "/elsewhere"}, {"harness", "claude"}, {"harness_session_id", S},
             {"status", "live"}, {"substrate", "pane"}, {"pid", pid}};
    if (start) row["pid_start_time"] = *start;
    jiv::testing::write_file(jiv::paths::AgentsHome::from_env().registry_json(),
                             Json{{"schema_version", 40}, {"agents", Json::array({row})}}.dump());
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto started = jiv::census::start_time_micros(self);
  // The value is dereferenced below, so the test has to stop here if the start time cannot be
  // read.
  ASSERT_TRUE(started);
  seed(self, started);
  EXPECT_EQ(identity_of(unattested)["basis"], "Ladder");
  // Start times are in microseconds, so this row is five seconds off. A matching pid alone must
  // not count, because the system reuses pids.
  seed(self, *started + 5'000'000);  // the pid, but another process's start
  EXPECT_EQ(identity_of(unattested)["basis"], "Unsettled");
  jiv::testing::ChildProcesses children;
  // The sleeper is a child of this test and so a sibling of the chain. With no start time
  // recorded, the row can fail only because its process is not an ancestor.
  seed(static_cast<std::uint32_t>(children.sleeper()), std::nullopt);  // alive, but beside the chain
  EXPECT_EQ(identity_of(unattested)["basis"], "Unsettled");
}

TEST(SelfIdentity, TheLiveRowOfTheDirectoryCompletesOnlyAnIdentityWithoutEvidence) {
  const std::string work = (tree() / "work").string();
  fs::create_directories(work);
  seed_live_row(work, 1);
  Json got = identity_of({"sh-tool", {}, "", {}});
  EXPECT_EQ(got["basis"], "LiveRow");
  EXPECT_EQ(got["session_id"], "row-s0");
  // ambient_parent_proof passes the guess on, whereas proven_parent_proof, which the stamp uses,
  // does not.
  EXPECT_EQ(got["proof"], (Json{{"harness", "claude"}, {"session_id", "row-s0"}, {"cwd", work}}));

  // A malformed canonical pair is never completed from the registry.
  got = identity_of({"sh-tool", {{"JIV_HARNESS_SESSION_ID", "x"}}, "", {}});
  EXPECT_EQ(got["basis"], "CanonicalMalformed");
  EXPECT_TRUE(got["proof"].is_null());

  // Two live panes in one directory name nobody.
  seed_live_row(work, 2);
  got = identity_of({"sh-tool", {}, "", {}});
  EXPECT_EQ(got["basis"], "NoEvidence");
  EXPECT_TRUE(got["proof"].is_null());
}

// The two loops together cover all seven bases; a new Basis value has to be added to one of them.
TEST(SelfIdentity, AWorkingDirectoryGuessIsNoProvenBasis) {
  for (auto b : {sc::Basis::Unsettled, sc::Basis::NoEvidence, sc::Basis::CanonicalMalformed, sc::Basis::LiveRow})
    EXPECT_FALSE(sc::is_proven(b)) << sc::basis_name(b);
  for (auto b : {sc::Basis::Ladder, sc::Basis::LadderMixed, sc::Basis::Canonical})
    EXPECT_TRUE(sc::is_proven(b)) << sc::basis_name(b);
}

namespace {

// The carrier replaces whatever the chain had in extra, and the parameters travel to the probe as
// JSON text in its environment.
Json stamp_in(Chain c, const Json& params, std::map<std::string, std::optional<std::string>> carrier) {
  c.extra = std::move(carrier);
  c.extra["JIV_SELF_PROBE"] = "stamp";
  c.extra["JIV_SELF_PROBE_PARAMS"] = params.dump();
  return run_chain(c);
}

// Every journaled line of the agents home, in order, joined.
std::string journal_text() {
  // A journal that cannot be opened or queried gives an empty string, so callers see a failed
  // search and not an error.
  std::string out;
  auto c = jiv::store_conn::open_read(jiv::paths::AgentsHome::from_env().path() / "events.db");
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  if (!st) return out;
  while (true) {
    // A failed step and the end of the rows both end the loop, keeping the lines read so far.
    auto more = st->step();
    if (!more || !*more) break;
    out += st->col_text(0);
    out += '\n';
  }
  return out;
}

}  // namespace

TEST(SpawnLineage, TheProvenSessionIsStampedAsParentAndOwner) {
  const std::string S = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string cwd = (tree() / "work").string();
  Chain in_session{"claude", {{"CLAUDE_CODE_SESSION_ID", S}}, "", {}};
  Json parent{{"harness", "claude"}, {"session_id", S}, {"cwd", cwd}};
  Json origin{{"kind", "session"}, {"parent", parent}, {"invocation", nullptr}};
  Json owner{{"kind", "session"}, {"harness", "claude"}, {"session_id", S}, {"cwd", cwd}};

  // Keys already there keep their places; no role covers the node, so the session owns the agent.
  Json got = stamp_in(in_session, Json{{"owner", 1}, {"name", "w"}, {"node", " n-1 "}, {"origin", 2}}, {});
  // ordered_json compares key order as well, so this checks that the placeholders 1 and 2 were
  // replaced where they stood. The node keeps its blanks, since trimming applies only to the id
  // used for the role lookup.
  EXPECT_EQ(got["params"], (Json{{"owner", owner}, {"name", "w"}, {"node", " n-1 "}, {"origin", origin}}));

  // An exported empty origin with an owner: the owner is carried, the origin derived.
  Json mission{{"kind", "mission"}, {"project", "p"}, {"mission", "m"}};
  got = stamp_in(in_session, Json{{"name", "w"}},
                 {{"JIV_SPAWN_ORIGIN", ""}, {"JIV_SPAWN_OWNER", R"({"kind":"mission","project":"p","mission":"m"})"}});
  // Keys that were absent are appended, origin before owner.
  EXPECT_EQ(got["params"], (Json{{"name", "w"}, {"origin", origin}, {"owner", mission}}));

  // Outside any provable session nothing is stamped, and an unreadable owner is not even read.
  Chain outside{"sh-tool", {}, "", {}};
  {
    // The live row of the directory is a guess, not evidence: it makes nobody parent or owner.
    seed_live_row(cwd, 1);
    EXPECT_EQ(identity_of(outside)["basis"], "LiveRow");
    // The node changes nothing here: without a proven parent the stamp returns before it looks for
    // a covering role.
    EXPECT_EQ(stamp_in(outside, Json{{"name", "w"}, {"node", "n-1"}}, {})["params"],
              (Json{{"name", "w"}, {"node", "n-1"}}));
  }
  EXPECT_EQ(stamp_in(outside, Json{{"name", "w"}}, {})["params"], (Json{{"name", "w"}}));
  EXPECT_EQ(stamp_in(outside, Json{{"name", "w"}}, {{"JIV_SPAWN_OWNER", "not json"}})["params"], (Json{{"name", "w"}}));
  // The same text that passed unread outside a session is refused here, because a proven parent
  // makes the stamp read the owner.
  got = stamp_in(in_session, Json{{"name", "w"}}, {{"JIV_SPAWN_OWNER", "not json"}});
  // rfind with position 0 can match only at the start, so a result of 0 means the refusal begins
  // with this prefix.
  EXPECT_EQ(got["refused"].get<std::string>().rfind("JIV_SPAWN_OWNER is malformed (", 0), 0u) << got.dump();
}

TEST(SpawnLineage, ACarrierIsBelievedOnlyAsFarAsTheAncestryBacksIt) {
  const std::string S = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string cwd = (tree() / "work").string();
  Chain in_session{"claude", {{"CLAUDE_CODE_SESSION_ID", S}}, "", {}};
  const std::string shell_origin =
      R"({"kind":"non_session","source":{"kind":"shell","exe":"zsh","tty":"/dev/ttys1","pid":1}})";
  const std::string operator_owner = R"({"kind":"operator","tty":"/dev/ttys1"})";
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> carrier;
    const char* refusal_prefix;
  };
  // An empty origin still counts as exported, so the first case fails for want of an owner, while
  // the single blank in the second is not empty and goes to the parser. The last two read
  // correctly but claim more than the chain proves.
  const Case cases[] = {
      {"an origin without an owner",
       {{"JIV_SPAWN_ORIGIN", ""}},
       "JIV_SPAWN_ORIGIN and JIV_SPAWN_OWNER must be exported together"},
      {"an origin that does not read",
       {{"JIV_SPAWN_ORIGIN", " "}, {"JIV_SPAWN_OWNER", operator_owner}},
       "JIV_SPAWN_ORIGIN is malformed ("},
      {"a non-session origin the daemon did not launch",
       {{"JIV_SPAWN_ORIGIN", shell_origin}, {"JIV_SPAWN_OWNER", operator_owner}},
       "JIV_SPAWN_ORIGIN names a non-session origin, but the process ancestry does not show the daemon launched"},
      {"a session origin naming another parent than the proven one",
       {{"JIV_SPAWN_ORIGIN",
         R"({"kind":"session","parent":{"harness":"claude","session_id":"11111111-1111-4111-8111-111111111111","cwd":"/w"}})"},
        {"JIV_SPAWN_OWNER", operator_owner}},
       "JIV_SPAWN_ORIGIN names parent session claude 11111111-1111-4111-8111-111111111111 but the process ancestry "
       "proves claude "},
  };
  for (const auto& c : cases) {
    Json got = stamp_in(in_session, Json{{"name", "w"}}, c.carrier);
    // The lines below read the refusal as a string, which would throw if the stamp had gone
    // through.
    ASSERT_TRUE(got["refused"].is_string()) << c.what << " " << got.dump();
    EXPECT_EQ(got["refused"].get<std::string>().rfind(c.refusal_prefix, 0), 0u) << c.what << " " << got.dump();
    // The journal holds the text inside a JSON line, where quotes are escaped, so only its first
    // 40 characters are searched for.
    EXPECT_NE(journal_text().find(got["refused"].get<std::string>().substr(0, 40)), std::string::npos) << c.what;
  }
  EXPECT_NE(journal_text().find("\"agent_spawn_refused\""), std::string::npos);

  // A carrier that agrees with the proof is stamped as the records read back: unknown keys stay behind.
  Json got = stamp_in(in_session, Json{{"name", "w"}},
                      {{"JIV_SPAWN_ORIGIN", R"({"zz":1,"kind":"session","parent":{"harness":"claude","session_id":")" +
                                                S + R"(","cwd":"/w"},"invocation":null})"},
                       {"JIV_SPAWN_OWNER", R"({"kind":"mission","project":"p","mission":"m","extra":true})"}});
  // The parent keeps the carrier's "/w" although the probe runs in the work directory: harness and
  // session id have to agree with the proof, the cwd does not.
  Json origin{{"kind", "session"},
              {"parent", {{"harness", "claude"}, {"session_id", S}, {"cwd", "/w"}}},
              {"invocation", nullptr}};
  EXPECT_EQ(
      got["params"],
      (Json{{"name", "w"}, {"origin", origin}, {"owner", {{"kind", "mission"}, {"project", "p"}, {"mission", "m"}}}}))
      << got.dump();
}
