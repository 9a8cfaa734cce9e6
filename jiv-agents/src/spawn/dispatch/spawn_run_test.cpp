/*
 * Runs spawn requests inside the test process and checks what comes back: whether the request was
 * handled, its exit code, its printed text, and how often the grant and gate doors were asked. A
 * test first clears the caller's session variables, then installs its own doors, then calls the
 * spawn helper, which moves to the scratch tree and captures stdout and stderr around the run. The
 * doors, environment, current directory and descriptors 1 and 2 belong to the whole process, so
 * each is put back before the next test relies on it.
 */
#include "spawn/dispatch/spawn_run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/update.h"
#include "spawn/dispatch/spawn_payload.h"

namespace jiv::spawn_run {
namespace {

namespace fs = std::filesystem;

// Session variables of every harness, so the test's own environment names no caller.
const char* const kSessionVars[] = {
    "JIV_HARNESS_NAME",      "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID",     "CLAUDE_CODE_SESSION_ID",
    "CODEX_SESSION_ID",      "GEMINI_SESSION_ID",      "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID",
    "CLAUDECODE_SESSION_ID", "HERMES_SESSION_ID",      "TARGET_SESSION_ID",   "CODEX_COMPANION_SESSION_ID",
    "JIV_WORKER_ADD_DIRS",
};

// A null value asks for the variable to be unset, not set to empty. Tests that need a caller
// overwrite one entry before handing the map to the scope.
std::map<std::string, std::optional<std::string>> no_caller() {
  std::map<std::string, std::optional<std::string>> m;
  for (auto v : kSessionVars) m[v] = std::nullopt;
  return m;
}

// Captures what the spawn path prints on stdout and stderr.
class Capture {
 public:
  Capture() {
    // Text still buffered from before the capture has to go to the real streams now, or it would
    // turn up in the temporary files.
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(::fileno(out_), 1);
    ::dup2(::fileno(err_), 2);
  }
  ~Capture() { restore(); }
  // Puts the descriptors back and fills `out` and `err`, which stay empty until then. The
  // destructor calls it too, so the guard on `saved_out_` keeps a second call from closing the
  // files again.
  void restore() {
    if (saved_out_ < 0) return;
    // Flushed while descriptors 1 and 2 still point at the temporary files; any later and the last
    // captured text would reach the real output.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    out = slurp(out_);
    err = slurp(err_);
  }
  std::string out, err;

 private:
  // The duplicated descriptor shares its offset with `f`, which therefore stands at the end after
  // the writes; without the rewind nothing would be read. Closing `f` also deletes the temporary
  // file.
  static std::string slurp(FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  FILE *out_, *err_;
  int saved_out_ = -1, saved_err_ = -1;
};

// A gate that admits must be paid back, so tests compare `releases` with `gates` instead of
// looking at either alone.
struct GateLog {
  int grants = 0, gates = 0, releases = 0;
  std::string grant_substrate;
  GateRequest last;
};

// Doors that admit, recording what they were asked.
class AdmittingGate {
 public:
  // The doors keep a pointer to this object, so it must stay in place and outlive every spawn made
  // through them.
  AdmittingGate() {
    gate_doors().state_root_grant = [this](const std::string&, const std::string& substrate,
                                           const std::vector<std::string>&) -> std::optional<int> {
      ++log.grants;
      log.grant_substrate = substrate;
      return std::nullopt;
    };
    gate_doors().run_gate = [this](const fs::path&, const fs::path&,
                                   const GateRequest& req) -> std::variant<GateGuard, GateRefusal> {
      ++log.gates;
      log.last = req;
      return GateGuard([this] { ++log.releases; });
    };
  }
  // Default doors replace the lambdas before `log` goes away, so a later test cannot call into a
  // dead object.
  ~AdmittingGate() { gate_doors() = GateDoors{}; }
  GateLog log;
};

struct Spawned {
  bool handled;
  int code;
  std::string out, err;
};

// The home is resolved from the environment at the time of the call, so the environment scope must
// already be in place.
Spawned spawn(const json_text::Json& params, const std::string& name = "w1") {
  auto home = paths::AgentsHome::from_env();
  // Outside any repository, so the spawn stays where it is asked from.
  const fs::path before = fs::current_path();
  fs::current_path(jiv::testing::tree());
  Capture cap;
  auto [handled, code] = maybe_run_spawn(home, params, name);
  // Restored by hand because the returned texts are filled in here; the destructor would run after
  // they had been copied.
  cap.restore();
  fs::current_path(before);
  return {handled, code, cap.out, cap.err};
}

TEST(MaybeRunSpawn, AGrokSpawnIsRefusedWithTheContractsReasonAndGivesItsAdmissionBack) {
  jiv::testing::EnvScope env(no_caller());
  AdmittingGate gate;
  auto r = spawn({{"provider", "grok"}, {"substrate", "headless"}, {"message", "hi"}});
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "harness capability contract: harness \"grok\" field \"resume_strategy\": lane \"headless_create\" is "
            "unsupported\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(gate.log.releases, gate.log.gates) << "whatever the gate admitted is given back";
}

// A declined spawn has `handled` false and code 0. The headless rows for pi and cursor-agent pass
// the gate and are declined afterwards, so they too must give the admission back.
TEST(MaybeRunSpawn, ThreadLanesDeclinesAndRefusals) {
  jiv::testing::EnvScope env(no_caller());
  struct Case {
    const char* provider;
    const char* substrate;
    bool handled;
    int code;
    int gates;
  };
  const Case cases[] = {
      {"gemini", "thread", true, 2, 1}, {"jivane", "thread", true, 2, 1},          {"pi", "thread", true, 2, 1},
      {"codex", "thread", false, 0, 0},  // the daemon runs Codex threads and gates them itself
      {"pi", "headless", false, 0, 1},  {"cursor-agent", "headless", false, 0, 1},
  };
  for (const auto& c : cases) {
    // A new gate for each case starts the counts at zero and clears the recorded substrate, so
    // codex/thread also proves that the grant door was asked although the gate was not.
    AdmittingGate gate;
    auto r = spawn({{"provider", c.provider}, {"substrate", c.substrate}});
    EXPECT_EQ(r.handled, c.handled) << c.provider << " " << c.substrate;
    EXPECT_EQ(r.code, c.code) << c.provider << " " << c.substrate;
    EXPECT_EQ(gate.log.gates, c.gates) << c.provider << " " << c.substrate;
    EXPECT_EQ(gate.log.releases, gate.log.gates) << c.provider << " " << c.substrate;
    EXPECT_EQ(gate.log.grant_substrate, std::string(c.substrate)) << "the grant gate sees the public word";
  }
  AdmittingGate gate;
  auto r = spawn({{"provider", "gemini"}, {"substrate", "thread"}});
  EXPECT_NE(r.err.find("gemini"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(MaybeRunSpawn, ProviderComesFromTheCallersSession) {
  struct Case {
    std::optional<std::string> caller;
    std::string provider;
  };
  const Case cases[] = {
      {"codex", "codex"}, {"gemini", "gemini"}, {"agy", "agy"}, {"pi", "claude"}, {std::nullopt, "claude"}};
  for (const auto& c : cases) {
    auto vars = no_caller();
    // With empty parameters the provider can only come from this variable. A pi caller gets
    // claude, the same answer as no caller at all.
    vars["JIV_HARNESS_NAME"] = c.caller;
    jiv::testing::EnvScope env(vars);
    EXPECT_EQ(spawn_provider(json_text::Json::object()), c.provider) << c.caller.value_or("<none>");
  }
}

TEST(MaybeRunSpawn, DefaultSubstrateFollowsTheResolvedProvider) {
  auto vars = no_caller();
  vars["JIV_HARNESS_NAME"] = "gemini";
  jiv::testing::EnvScope env(vars);
  // A Gemini caller's provider-less spawn is a pane spawn, not a Codex thread.
  EXPECT_EQ(spawn_substrate(json_text::Json::object()), "pane");
  EXPECT_EQ(spawn_substrate({{"provider", "claude"}}), "bg");
  // The request says "thread" but the resolved word is "bg", which is why the grant door's view of
  // the public word is checked separately.
  EXPECT_EQ(spawn_substrate({{"substrate", "thread"}, {"provider", "gemini"}}), "bg");
  EXPECT_EQ(spawn_substrate({{"substrate", "headless"}}), "headless");
}

TEST(MaybeRunSpawn, AnExistingNameIsRefusedBeforeAnyGate) {
  jiv::testing::EnvScope env(no_caller());
  auto home = paths::AgentsHome::from_env();
  // The row must be stored before the spawn, since the refusal rests on finding the name in the
  // registry.
  ASSERT_OK(state::update_registry_void(home.registry_json(), [](state::Registry& reg) {
    state::RegistryEntry row;
    row.name = "it's";
    row.cwd = "/w";
    row.harness = "codex";
    row.harness_session_id = "s-1";
    reg.agents.push_back(row);
  }));
  AdmittingGate gate;
  auto r = spawn({{"provider", "gemini"}, {"substrate", "headless"}}, "it's");
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "agent \"it's\" already exists; use 'jiv agents rm it's' first or pick another name\n");
  EXPECT_EQ(gate.log.grants + gate.log.gates, 0);
}

TEST(MaybeRunSpawn, FlagRefusalsComeBeforeTheGate) {
  jiv::testing::EnvScope env(no_caller());
  AdmittingGate gate;
  auto r = spawn({{"provider", "gemini"}, {"substrate", "headless"}, {"add_dir", "/x"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "--add-dir is not supported for harness 'gemini'; drop it or use a harness that maps it\n");
  EXPECT_EQ(gate.log.gates, 0);
  // One grant and no gate place the flag check between the two doors. The count carries over to
  // the next spawn, where an unchanged 1 means no further grant.
  EXPECT_EQ(gate.log.grants, 1);
  r = spawn({{"provider", "nobody"}, {"substrate", "headless"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("unknown provider 'nobody'; supported: claude, codex,", 0), 0u) << r.err;
  EXPECT_EQ(gate.log.grants, 1) << "an unknown provider asks no grant";
}

TEST(MaybeRunSpawn, GateRefusalPrintsItsReceiptOnlyWithJson) {
  jiv::testing::EnvScope env(no_caller());
  int grants = 0;
  gate_doors().state_root_grant = [&](const std::string&, const std::string&, const std::vector<std::string>&) {
    ++grants;
    return std::optional<int>();
  };
  gate_doors().run_gate = [](const fs::path&, const fs::path&,
                             const GateRequest& req) -> std::variant<GateGuard, GateRefusal> {
    EXPECT_TRUE(req.force);
    // The request carries the string "yes", which is not a JSON true, so the flag reads as false.
    EXPECT_FALSE(req.no_wait);
    EXPECT_EQ(req.substrate, "headless");
    return GateRefusal{7, json_text::Json{{"status", "refused"}, {"reason", "full"}}};
  };
  auto r = spawn(
      {{"provider", "gemini"}, {"substrate", "headless"}, {"force", true}, {"no_wait", "yes"}, {"json_out", true}});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "{\"status\":\"refused\",\"reason\":\"full\"}\n");
  // `force` is repeated because the same door lambda checks it again; without `json_out` the code
  // 7 stays but no receipt is printed.
  r = spawn({{"provider", "gemini"}, {"substrate", "headless"}, {"force", true}});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "");
  // The grant door refers to a local of this test, so the doors are reset before that local goes
  // out of scope.
  gate_doors() = GateDoors{};
}

TEST(SpawnPayload, RelayBlockIsAddedOnce) {
  using spawn_payload::enrich_spawn_payload;
  const std::string block(spawn_payload::kRelayCompressionBlock);
  EXPECT_EQ(enrich_spawn_payload(""), "");
  EXPECT_EQ(enrich_spawn_payload("fix it"), "fix it\n\n" + block);
  // Enriching twice equals enriching once, so a payload passed along by several layers does not
  // grow.
  EXPECT_EQ(enrich_spawn_payload(enrich_spawn_payload("fix it")), "fix it\n\n" + block);
  EXPECT_EQ(block.rfind("<jiv_relay_compression>\nKeep reports and handoffs at 80 words", 0), 0u);
  const std::string tail = "return a path or link.\n</jiv_relay_compression>";
  EXPECT_EQ(block.substr(block.size() - tail.size()), tail);
}

}  // namespace
}  // namespace jiv::spawn_run
