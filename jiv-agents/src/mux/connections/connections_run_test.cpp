#include "mux/connections/connections_run.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::connections_view {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

// The jiv stand-in with its fixtures and call log in the test's tree.
struct FakeJiv {
  // The same directory goes to the child through JIV_FAKE_DIR, which stays set as long as this
  // object lives. A test therefore needs its FakeJiv before it runs anything.
  fs::path dir = t::tree() / "fake";
  t::EnvScope env;
  std::string program = t::fake_bin("jiv").string();
  FakeJiv() : env("JIV_FAKE_DIR", (t::tree() / "fake").string()) { fs::create_directories(dir / "answers"); }
  void fixture(const std::string& name, const std::string& text) { t::write_file(dir / "answers" / name, text); }
  std::string calls() const { return fs::exists(dir / "calls.jsonl") ? t::read_file(dir / "calls.jsonl") : ""; }
};

// Collects the outcomes in the order sent: index 0 is phase one and index 1, when there is one,
// phase two.
std::vector<ReadOutcome> read_all(const std::string& program) {
  std::vector<ReadOutcome> out;
  run_read(program, [&](ReadOutcome o) { out.push_back(std::move(o)); });
  return out;
}

TEST(ConnectionsRun, ReadPhases) {
  FakeJiv f;
  f.fixture("accounts-list-json", R"([{"id":"work","harness":"claude","auth":"managed","active":true}])");
  f.fixture("accounts-combos", R"([{"name":"day","members":["work"]}])");
  f.fixture("accounts-list", "* work  claude  managed  identity=Ann (a@x)\n");
  auto got = read_all(f.program);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Loaded>(got[0]));
  EXPECT_EQ(std::get<Loaded>(got[0]).accounts[0].id, "work");
  EXPECT_EQ(std::get<Loaded>(got[0]).combos[0].name, "day");
  ASSERT_TRUE(std::holds_alternative<Identities>(got[1]));
  EXPECT_EQ(std::get<Identities>(got[1]).pairs[0].second, "Ann (a@x)");
  {
    // No identity column: the phase fails, the table stands.
    fs::remove(f.dir / "answers" / "accounts-list");
    // Without its answer file the plain listing yields no identities, yet two outcomes still
    // arrive, since phase one had already loaded.
    got = read_all(f.program);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<IdentitiesFailed>(got[1]));
  }
  {
    t::EnvScope exit("FAKE_JIV_COMBOS_EXIT", "3");
    got = read_all(f.program);
    ASSERT_EQ(got.size(), 1u);  // a failed phase one ends the read
    EXPECT_EQ(std::get<Failed>(got[0]).message, "combos list: exit 3");
  }
  {
    // The 20 s delay is far past the 1500 ms listing limit, so the run is cut off and phase one
    // fails.
    t::EnvScope hang("FAKE_JIV_ACCOUNT_LIST_DELAY_MS", "20000");
    got = read_all(f.program);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<Failed>(got[0]).message, "accounts list: timed out");
  }
  // A program that does not exist comes back as an error value, as a timeout or a bad exit does.
  EXPECT_EQ(read_json((t::tree() / "no-such-jiv").string(), {"x"}, 100ms).has_value(), false);
}

TEST(ConnectionsRun, VerbsAndTheirNotices) {
  FakeJiv f;
  ActionResult ok = run_verb_env(f.program, {"config", "accounts", "use", "home"}, {}, std::nullopt);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "config accounts use home ok");
  {
    // The notice quotes just the last line with text, trimmed: "first" and the blank lines at the
    // end are dropped.
    t::EnvScope fail({{"FAKE_JIV_ACCOUNT_VERB_EXIT", "1"}, {"FAKE_JIV_ACCOUNT_VERB_STDERR", "first\nno such account  \n\n"}});
    const ActionResult bad = run_verb_env(f.program, {"config", "accounts", "remove", "x"}, {}, std::nullopt);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "config accounts remove x failed: no such account");
  }
  // The key reaches the verb on stdin and never its notice or arguments.
  const ActionResult add = run_verb_env(
      f.program, {"config", "accounts", "add", "glm", "--env", "ANTHROPIC_API_KEY"}, {{"EXTRA", "1"}}, "sk-secret");
  EXPECT_EQ(add.message, "config accounts add glm --env ANTHROPIC_API_KEY ok");
  const std::string calls = f.calls();
  EXPECT_NE(calls.find("sk-secret"), std::string::npos);  // the stand-in logged what stdin brought
  EXPECT_EQ(calls.find("\"sk-secret\",") , std::string::npos);
  EXPECT_EQ(verb_text({"--env", "ANTHROPIC_API_KEY=sk-1"}), "--env ANTHROPIC_API_KEY=***");
  EXPECT_EQ(stderr_tail("\r\n  \n"), "(no error output)");
  const ActionResult none = run_verb_env((t::tree() / "no-such-jiv").string(), {"config"}, {}, std::nullopt);
  // rfind at position 0 is a prefix test; the system's own wording after it may vary.
  EXPECT_EQ(none.message.rfind("config: spawn failed: ", 0), 0u) << none.message;
}

}  // namespace
}  // namespace jiv::connections_view
