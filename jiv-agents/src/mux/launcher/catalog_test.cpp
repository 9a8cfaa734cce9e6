#include "mux/launcher/catalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "mux/launcher/launcher.h"

namespace jiv::client::agent_launcher {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A search path holding only the named stand-ins.
std::string path_with(const std::vector<std::string>& programs) {
  // The counter gives each call its own directory, so links made for one search path never show up
  // in another.
  static int made = 0;
  const fs::path dir = t::tree() / ("path-" + std::to_string(made++));
  fs::create_directories(dir);
  for (const auto& p : programs) fs::create_symlink(t::fake_bin(p), dir / p);
  return dir.string();
}

// Starts from the product's sources and swaps out the parts that would reach the real machine.
// Dropping the Codex cache keeps a developer's own model list out of the expected results.
CatalogSources sources(std::string table, std::string path) {
  CatalogSources s = default_sources();
  s.capability_toml = std::move(table);
  s.path_dirs = std::move(path);
  s.jiv = t::fake_bin("jiv").string();
  s.codex_cache.reset();
  return s;
}

// Deliberately uneven: the rows are out of order, one effort is a number, gemini must disappear,
// and each optional key is missing from at least one harness.
const std::string kTable = R"(
[harness.opencode]
models = ["x"]
[harness.codex]
efforts = ["low", 3, "high"]
models = ["gpt-a", "gpt-b"]
[harness.claude]
models = ["opus"]
permission_modes = ["plan"]
[harness.gemini]
models = ["g"]
)";

// No `JivStandIn` is needed, because the load returns before it starts any child.
TEST(Catalog, TableProblemsFailTheWholeCatalog) {
  struct Case {
    std::string table, failure;
  } cases[] = {
      {"[harness.gemini]\nmodels = [\"g\"]\n", "harness catalog: empty capability table"},
      {"[harness\nbroken", "harness catalog: capability table unparseable"},
      {"harness = 3\n", "harness catalog: no [harness] table"},
      {"[other]\n", "harness catalog: no [harness] table"},
  };
  for (const auto& c : cases) {
    auto out = load_catalog({}, sources(c.table, path_with({})));
    EXPECT_FALSE(out.ready) << c.table;
    EXPECT_EQ(out.failure, c.failure) << c.table;
  }
}

TEST(Catalog, HarnessesSortedInstalledFromPathAndOpencodeNotRunWhenMissing) {
  t::JivStandIn jiv;
  auto out = load_catalog({}, sources(kTable, path_with({"claude", "codex"})));
  ASSERT_TRUE(out.ready) << out.failure;
  std::vector<std::string> names;
  for (const auto& h : out.ready->harnesses) names.push_back(h.name);
  // The table names opencode first and includes gemini, so this covers both the sort and the skip.
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "opencode"}));
  const auto& codex = out.ready->harnesses[1];
  // The number 3 between the two strings is dropped, and the rest of the list survives.
  EXPECT_EQ(codex.efforts, (std::vector<std::string>{"low", "high"}));
  // The codex row has no such key, so the field is unset and not an empty list.
  EXPECT_FALSE(codex.permission_modes);
  EXPECT_EQ(codex.models.size(), 2u);
  EXPECT_TRUE(codex.installed);
  const auto& oc = out.ready->harnesses[2];
  EXPECT_FALSE(oc.installed);
  EXPECT_EQ(oc.reason(), "opencode: not installed");
  // The table's "x" is gone, because opencode's list comes only from running the program.
  EXPECT_TRUE(oc.models.empty());
  EXPECT_FALSE(oc.models_note);
  // The catalog cache was never fetched in this tree.
  ASSERT_TRUE(oc.catalog_note);
  // `rfind` from position 0 tests for a prefix, which leaves the detail inside the bracket
  // unchecked.
  EXPECT_EQ(oc.catalog_note->rfind("model catalog not fetched yet; reopen to retry (", 0), 0u);
  // opencode was never asked: its stand-in logs every call it gets.
  const std::string calls = t::read_file(t::tree() / "fake" / "calls.jsonl");
  // Shows that the log was written at all; without it, the missing opencode entry on the next line
  // would prove nothing.
  EXPECT_NE(calls.find("accounts.records"), std::string::npos);
  EXPECT_EQ(calls.find("\"opencode\""), std::string::npos);
}

TEST(Catalog, OpencodeModelsAndAccountNotes) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> accounts_note, opencode_note;
    size_t opencode_models;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, 2},
      {{{"FAKE_JIV_ACCOUNTS_EXIT", "3"}, {"FAKE_JIV_ACCOUNTS_STDERR", "  no config \n"}},
       "account records unavailable: no config", std::nullopt, 2},
      {{{"FAKE_JIV_ACCOUNTS_EXIT", "0"}, {"FAKE_JIV_ACCOUNTS_STDOUT", "{nope"}},
       "account records response was unreadable", std::nullopt, 2},
      {{{"FAKE_JIV_ACCOUNTS_EXIT", "0"}, {"FAKE_JIV_ACCOUNTS_STDOUT", "[]"}},
       "account records response had no value list", std::nullopt, 2},
      {{{"FAKE_OPENCODE_EXIT", "1"}, {"FAKE_OPENCODE_STDERR", "boom\n"}}, std::nullopt, "opencode models failed: boom", 0},
  };
  // Every case must leave the catalog ready: a broken account or model source costs a note, not
  // the load.
  for (const auto& c : cases) {
    t::JivStandIn jiv(c.knobs);
    t::EnvScope oc(c.knobs);
    auto out = load_catalog({}, sources(kTable, path_with({"opencode", "claude", "codex"}) ));
    ASSERT_TRUE(out.ready);
    EXPECT_EQ(out.ready->accounts_note, c.accounts_note);
    // Index 2 is opencode in name order.
    const auto& h = out.ready->harnesses[2];
    EXPECT_EQ(h.models_note, c.opencode_note);
    // An assert, because the checks below read the first element.
    ASSERT_EQ(h.models.size(), c.opencode_models);
    if (c.opencode_models > 0) {
      EXPECT_EQ(h.models[0].id, "opencode/big-pickle");
      EXPECT_EQ(h.models[0].provider, std::optional<std::string>("opencode"));
    }
  }
}

// Covers three merge rules: a model already in the table is not added twice, a new one goes to the
// end, and a row is matched by its "harness" key. The gpt-d row uses "cli" instead and does not
// appear.
TEST(Catalog, AccountModelsMergeIntoTheirHarness) {
  t::JivStandIn jiv({{"FAKE_JIV_ACCOUNTS_EXIT", "0"},
                     {"FAKE_JIV_ACCOUNTS_STDOUT", R"({"value":[{"harness":"claude","id":"a","model":"opus"},{"harness":"claude","model":"zed"},)"
                                                  R"({"harness":"codex","model":"gpt-c"},{"cli":"codex","model":"gpt-d"}]})"}});
  auto out = load_catalog({}, sources(kTable, path_with({})));
  ASSERT_TRUE(out.ready);
  std::vector<std::string> claude, codex;
  for (const auto& m : out.ready->harnesses[0].models) claude.push_back(m.id);
  for (const auto& m : out.ready->harnesses[1].models) codex.push_back(m.id);
  EXPECT_EQ(claude, (std::vector<std::string>{"opus", "zed"}));
  EXPECT_EQ(codex, (std::vector<std::string>{"gpt-a", "gpt-b", "gpt-c"}));
}

// Replaces the real key test, so the outcome does not depend on which keys the machine running the
// tests has.
bool no_key(const std::string&, const std::optional<std::string>&) { return false; }

// Follows two sources into the claude harness. Routing offers opus and claude-x through anthropic:
// opus is already listed and is dropped, claude-x joins the list. The cached catalog offers glm
// through zai, which has no key here and so waits among the routed rows as held.
TEST(Catalog, ReachRowsJoinTheNativeListOrWaitBehindMore) {
  t::JivStandIn jiv({{"FAKE_JIV_ROUTING_EXIT", "0"},
                     {"FAKE_JIV_ROUTING_STDOUT", R"({"value":{"providers":{"anthropic":{"protocol":"anthropic",)"
                                                 R"("tier_models":{"big":"opus","fast":"anthropic/claude-x"}}}}})"}});
  auto s = sources(kTable, path_with({}));
  s.state_dir = t::tree() / "state";
  s.key_present = no_key;
  // With a cache file in place the catalog loads, which is why no catalog note is expected at the
  // end.
  t::write_file(s.state_dir / "cache" / "models-dev.json",
                R"({"zai":{"env":["Z"],"models":{"glm":{}}}})");
  auto out = load_catalog({}, s);
  ASSERT_TRUE(out.ready);
  const auto& claude = out.ready->harnesses[0];
  ASSERT_EQ(claude.name, "claude");
  std::vector<std::string> models, routed;
  // Each row is flattened to text with "-" for no provider, so one vector comparison checks
  // content and order together.
  for (const auto& m : claude.models) models.push_back(m.id + "|" + m.provider.value_or("-"));
  for (const auto& m : claude.routed_models) routed.push_back(m.id + "|" + m.provider.value_or("-") + "|" + (m.state.ready() ? "ready" : "held"));
  EXPECT_EQ(models, (std::vector<std::string>{"opus|-", "claude-x|anthropic"}))
      << "the native provider's ready rows join the list, less the model it already lists";
  EXPECT_EQ(routed, (std::vector<std::string>{"glm|zai|held"}));
  EXPECT_FALSE(claude.catalog_note);
}

// Covers the ways a policy read can end, apart from a timeout: the default reply, first line only
// with blanks trimmed, blank output, failure without a message, and failure with one.
TEST(Catalog, PolicyReadsOfADirectory) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    PolicyRead policy;
  } cases[] = {
      {{}, {true, "auto"}},
      {{{"FAKE_JIV_POLICY_EXIT", "0"}, {"FAKE_JIV_POLICY_STDOUT", "  never \nmore"}}, {true, "never"}},
      {{{"FAKE_JIV_POLICY_EXIT", "0"}, {"FAKE_JIV_POLICY_STDOUT", " \t \n"}}, {false, "policy verb printed nothing"}},
      {{{"FAKE_JIV_POLICY_EXIT", "2"}}, {false, "policy verb failed"}},
      {{{"FAKE_JIV_POLICY_EXIT", "2"}, {"FAKE_JIV_POLICY_STDERR", " not a repo \nsecond"}}, {false, "not a repo"}},
  };
  for (const auto& c : cases) {
    t::JivStandIn jiv(c.knobs);
    // An empty search path is enough, since a probe uses only the `jiv` program from its sources.
    auto f = probe_project_facts(t::tree().string(), sources(kTable, ""),
                                 std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(f.policy, c.policy);
    EXPECT_EQ(f.path, t::tree().string());
  }
}

TEST(Catalog, SlowPolicyPastTheDeadlineReadsAsTimedOut) {
  t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_POLICY_HANG", "1"}});
  auto s = sources(kTable, path_with({}));
  // Short, because the load waits for the hanging child until this runs out.
  s.budget = std::chrono::milliseconds(300);
  auto out = load_catalog({t::tree().string()}, s);
  ASSERT_TRUE(out.ready);
  ASSERT_EQ(out.ready->projects.size(), 1u);
  EXPECT_EQ(out.ready->projects[0].policy, (PolicyRead{false, "policy read timed out"}));
}

// A source that hangs to the deadline must not hold back the others: had any
// waited for it, its turn would come with no time left and read as timed out.
TEST(Catalog, OneHangingSourceLeavesTheOthersRead) {
  // The two flags say which source should still be read while the other one hangs.
  struct Case {
    const char* hanging;
    bool accounts_read, policy_read;
  } cases[] = {
      {"FAKE_JIV_ACCOUNTS_HANG", false, true},
      {"FAKE_JIV_POLICY_HANG", true, false},
  };
  for (const auto& c : cases) {
    t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{
        {c.hanging, "1"},
        {"FAKE_JIV_ACCOUNTS_EXIT", "0"},
        {"FAKE_JIV_ACCOUNTS_STDOUT", R"({"value":[{"harness":"claude","model":"zed"}]})"}});
    auto s = sources(kTable, path_with({}));
    s.budget = std::chrono::seconds(2);
    // Two directories, so a hanging policy read is checked in more than one probe. The second does
    // not exist, yet it still gets an entry in its place.
    auto out = load_catalog({t::tree().string(), (t::tree() / "absent").string()}, s);
    ASSERT_TRUE(out.ready) << c.hanging;
    EXPECT_EQ(out.ready->accounts_note == std::nullopt, c.accounts_read) << c.hanging;
    ASSERT_EQ(out.ready->projects.size(), 2u);
    for (const auto& p : out.ready->projects) {
      EXPECT_EQ(p.policy.ok, c.policy_read) << c.hanging << " " << p.path;
      EXPECT_EQ(p.policy.text, c.policy_read ? "auto" : "policy read timed out") << c.hanging;
    }
    EXPECT_EQ(out.ready->projects[1].path, (t::tree() / "absent").string());
  }
}

TEST(Catalog, BranchesOfAGitDirectory) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    // The identity is passed on the command line, so the commit works on a machine with no git
    // user configured.
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    args[0] = "/usr/bin/git";
    // An assert inside a lambda leaves the lambda only; the test body carries on after a failure
    // here.
    ASSERT_EQ(t::run(args).exit_code, 0);
  };
  // Naming the branch keeps the result independent of the machine's default branch setting.
  git({"init", "-q", "-b", "trunk"});
  // Git needs a commit before a second branch can be made or any branch ref is listed.
  git({"commit", "-q", "--allow-empty", "-m", "one"});
  git({"branch", "side"});
  t::JivStandIn jiv;
  auto f = probe_project_facts(repo.string(), sources(kTable, ""), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(f.branch, std::optional<std::string>("trunk"));
  EXPECT_EQ(f.branches.size(), 2u);
  // Git fails in a directory that does not exist, which must leave both fields empty and not raise
  // an error.
  auto none = probe_project_facts((t::tree() / "absent").string(), sources(kTable, ""),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(none.branch);
  EXPECT_TRUE(none.branches.empty());
}

}  // namespace
}  // namespace jiv::client::agent_launcher
