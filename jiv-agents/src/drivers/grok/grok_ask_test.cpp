// The Grok one-shot: its input checks and the shipped contract's refusal, which
// comes after every input check and before anything is started.
#include "drivers/grok/grok_ask.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace state = jiv::state;
using namespace jiv::grok_ask;

namespace {

// The contract's own words, which build_argv passes on unchanged and dispatch_grok_once returns
// with exit code 2.
const std::string kContractRefusal =
    "harness capability contract: harness \"grok\" field \"resume_strategy\": lane \"headless_create\" is unsupported";

struct Fixture {
  // A grok on PATH that would record being started: none may be.
  t::EnvScope env{{{"PATH", (t::tree() / "bin").string()}}};
  // Members are built in the order they are declared, so env must stay above home: from_env() then
  // reads the environment that env has already set.
  jiv::paths::AgentsHome home = jiv::paths::AgentsHome::from_env();
  fs::path cwd = t::tree() / "work";
  fs::path started = t::tree() / "grok-started";
  Fixture() {
    fs::create_directories(cwd);
    t::write_file(t::tree() / "bin" / "grok", "#!/bin/sh\ntouch " + started.string() + "\necho reply\n");
    fs::permissions(t::tree() / "bin" / "grok", fs::perms::owner_all);
    // Seeds one row that can collide in two ways, by its name "taken" and by its alias "nick".
    auto r = state::update_registry_void(home.registry_json(), [&](state::Registry& reg) {
      auto e = state::RegistryEntry::make("sid-taken", state::Lineage::unproven("test"));
      e.name = "taken";
      e.aliases = {"nick"};
      e.cwd = cwd.string();
      e.harness = "claude";
      e.log_path = (t::tree() / "taken.log").string();
      e.created_at = "2026-01-01T00:00:00Z";
      reg.agents.push_back(e);
    });
    EXPECT_TRUE(r) << r.error().message();
  }
  OnceRequest req(const std::string& name, std::vector<std::string> pass = {}) const {
    OnceRequest r;
    r.name = name;
    r.prompt = "hi";
    r.cwd = cwd;
    r.passthrough = std::move(pass);
    return r;
  }
};

}  // namespace

TEST(GrokOnce, TheShippedContractRefusesAfterTheInputChecks) {
  Fixture f;
  struct Case {
    OnceRequest req;
    std::string err;
  };
  // Sets yolo and a permission mode together. The contract refuses before either is looked at, so
  // the expected text is the same as for the plain request.
  auto yolo = f.req("g3");
  yolo.yolo = true;
  yolo.permission_mode = "plan";
  // Some rows pin the order of the checks. "nick" also carries a refused "-c" yet expects the name
  // message, so the registry is consulted before the passthrough arguments. "g2" puts the harmless
  // "--sandbox" first, so the scan has to go on to the second argument, and the message must quote
  // that one.
  const Case cases[] = {
      {f.req("g1"), kContractRefusal},
      {yolo, kContractRefusal},
      {f.req("taken"), "agent 'taken' already exists; use 'jiv agents rm taken' first or pick another name"},
      {f.req("nick", {"-c"}), "agent 'nick' already exists; use 'jiv agents rm nick' first or pick another name"},
      {f.req("g2", {"--sandbox", "-c"}),
       "grok headless owns session identity; remove \"-c\" from harness arguments"},
      {f.req("a/b"), "agent name must not contain path separators or '..': 'a/b'"},
  };
  for (const auto& c : cases) {
    auto out = dispatch_grok_once(f.home, c.req);
    SCOPED_TRACE(c.req.name);
    EXPECT_EQ(out.exit_code, 2);
    // The expected texts are written without the line end that the outcome's stderr carries.
    EXPECT_EQ(out.stderr_text, c.err + "\n");
    EXPECT_EQ(out.stdout_text, "");
  }
  EXPECT_FALSE(fs::exists(f.started)) << "no run was started";
}

TEST(GrokOnce, PassthroughThatSetsWhatTheDriverOwnsIsRefused) {
  struct Case {
    const char* arg;
    const char* group;  ///< none: passes
  };
  // The last three rows are near misses that must pass: "-cx" is not the exact "-c", and
  // "--sandbox" only looks like "-s" with a value attached.
  const Case cases[] = {
      {"-s", "session identity"},       {"-sabc", "session identity"},   {"-r1", "session identity"},
      {"-c", "session identity"},       {"--resume=x", "session identity"}, {"--fork-session", "session identity"},
      {"-m", "model and effort"},       {"-mgrok", "model and effort"},  {"--model=grok-4", "model and effort"},
      {"--reasoning-effort", "model and effort"}, {"--always-approve", "permission posture"},
      {"--permission-mode=plan", "permission posture"}, {"-cx", nullptr}, {"--sandbox", nullptr}, {"-v", nullptr},
  };
  for (const auto& c : cases) {
    // The accepted "--ok" in front shows that one good argument does not end the scan.
    auto r = refused_passthrough({"--ok", c.arg});
    if (!c.group) {
      EXPECT_FALSE(r) << c.arg << ": " << r.value_or("");
      continue;
    }
    // A fatal check, because the next line dereferences r and an empty optional there would be
    // undefined behaviour.
    ASSERT_TRUE(r) << c.arg;
    EXPECT_EQ(*r, std::string("grok headless owns ") + c.group + "; remove \"" + c.arg + "\" from harness arguments");
  }
}

// The first case gives both settings and expects yolo to hide the mode.
TEST(GrokOnce, PostureLabel) {
  EXPECT_EQ(posture_label(true, std::string("plan")), "always-approve");
  EXPECT_EQ(posture_label(false, std::string("plan")), "permission-mode=plan");
  EXPECT_EQ(posture_label(false, std::nullopt), "default");
}
