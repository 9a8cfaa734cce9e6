#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "fakes/codex_app_server.h"
#include "home/paths/paths.h"
#include "mail/inject/mail_inject_verb.h"
#include "registry/row/registry_doc.h"
#include "registry/state/registry_read.h"
#include "registry/state/update.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

const std::string kThread = "019a0000-0000-7000-8000-00000000c0de";

// A Codex row hosted in pane 7 of mux session s1.
void seed_codex_pane_row() {
  state::RegistryEntry r;
  r.name = "cx";
  r.harness = "codex";
  r.harness_session_id = kThread;
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.mux = state::MuxRef{"s1", 7};
  r.pid = 4242;
  ASSERT_OK(state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                   [&](state::Registry& reg) { reg.agents = {r}; }));
}

// A `jiv` whose pane read answers as FAKE_PANE says: "live" reads the line,
// "gone" fails the way a pane the server does not have fails.
fs::path pane_reader() {
  fs::path script = t::tree() / "jiv";
  t::write_file(script,
                "#!/bin/sh\necho \"$@\" >> \"$0.args\"\n"
                "case \"$FAKE_PANE\" in\n"
                "  live) exit 0;;\n"
                "  *) echo 'No such pane: 7' >&2; exit 1;;\n"
                "esac\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// An app-server that holds `kThread` loaded.
std::unique_ptr<fakes::FakeAppServer> app_server_with_thread() {
  auto server = std::make_unique<fakes::FakeAppServer>(t::tree() / "codex" / "app-server-control" /
                                                       "app-server-control.sock");
  server->set_script([](const std::string&, const std::string& method, const std::string& id) {
    using fakes::AppFrame;
    if (method == "initialize") return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{}})")};
    if (method == "thread/loaded/list")
      return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{"data":[")" + kThread + R"("]}})")};
    return std::vector<AppFrame>{AppFrame::of(R"({"id":)" + id + R"(,"result":{"thread":{"cwd":"/w"}}})")};
  });
  return server;
}

struct HealRun {
  int code = -1;
  std::string out;
  bool read_stdin = false;
};

HealRun run_heal(std::vector<std::string> extra) {
  HealRun r;
  VerbServices s;
  s.read_stdin = [&]() -> Result<std::string, std::string> {
    r.read_stdin = true;
    return std::string("$ ls");
  };
  std::vector<std::string> args{"--session", kThread, "--harness", "codex", "--lane-heal"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  r.code = run_mail_inject_with(args, s);
  std::cout.rdbuf(old);
  r.out = out.str();
  return r;
}

std::optional<state::MuxRef> row_mux() {
  auto reg = registry_read::load(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg && reg->agents.size() == 1);
  return reg && !reg->agents.empty() ? reg->agents[0].mux : std::nullopt;
}

}  // namespace

TEST(MailInjectLaneHeal, PrintsTheVerdictOfThePaneAndTheLoadedThreads) {
  t::EnvScope env{{{"CODEX_HOME", (t::tree() / "codex").string()},
                   {"JIV_BIN", pane_reader().string()},
                   {"XDG_CACHE_HOME", std::nullopt}}};
  seed_codex_pane_row();
  const std::string dead = R"("pane":{"session":"s1","pane_id":7}})";
  struct Case {
    const char* name;
    const char* pane;
    bool app_server;
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      // An app-server that cannot be asked proves nothing about the thread.
      {"no app-server", "gone", false, {}, R"({"verdict":"unmeasurable","reason":"no-daemon",)" + dead},
      {"live pane", "live", true, {}, R"({"verdict":"live-pane","reason":null,)" + dead},
      {"report only", "gone", true, {"--no-rebind"}, R"({"verdict":"dead-pane-loaded","reason":null,)" + dead},
  };
  for (const auto& c : cases) {
    t::EnvScope pane("FAKE_PANE", c.pane);
    auto server = c.app_server ? app_server_with_thread() : nullptr;
    auto r = run_heal(c.extra);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.want + "\n") << c.name;
    EXPECT_FALSE(r.read_stdin) << c.name;
    EXPECT_EQ(row_mux(), (state::MuxRef{"s1", 7})) << c.name;
  }
  EXPECT_NE(t::read_file(t::tree() / "jiv.args").find("mux pane read --server s1 --lines 1 7"), std::string::npos);

  // Rebinding is the default: the row leaves its dead pane for the thread.
  t::EnvScope pane("FAKE_PANE", "gone");
  auto server = app_server_with_thread();
  auto r = run_heal({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"verdict\":\"rebound-thread\",\"reason\":null,\"pane\":null}\n");
  EXPECT_FALSE(row_mux());
}

}  // namespace jiv::mail_inject
