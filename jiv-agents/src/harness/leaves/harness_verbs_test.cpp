/*
 * Tests the verbs listing and the roster line through their stream-taking overloads, checking exit
 * codes, output and error text. Most listing tests go through one helper, which runs against a
 * made-up environment and a freshly loaded packaged contract that a test may alter first. Many
 * expected strings are spelled out with their exact spacing, so a change of wording, padding or
 * JSON separators shows up here. Several tests depend on the claude, codex and gemini rows of the
 * packaged contract.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "harness/leaves/harness_leaves.h"
#include "registry/identity/session_ambient.h"

namespace jiv::harness_verbs {
namespace {

namespace hc = harness_capabilities;

struct VerbsRun {
  int code;
  std::string out, err;
};

// The contract the listing reads: the packaged one, changed by `edit`.
using ContractEdit = std::function<void(hc::HarnessContract&)>;

// Runs the command once with captured streams. `env` is the whole environment the lookup sees;
// `edit` changes a contract loaded for this call, so no change carries over to another run.
VerbsRun verbs_run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   ContractEdit edit = {}) {
  // The machine running the tests may be inside a harness session itself.
  std::map<std::string, std::optional<std::string>> cleared;
  for (const auto& row : spawn_context::kSessionMarkers) cleared[row.variable] = std::nullopt;
  jiv::testing::EnvScope scope(cleared);
  std::ostringstream out, err;
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto contract = [&edit]() -> Result<hc::HarnessContract, hc::ContractError> {
    auto c = hc::HarnessContract::packaged();
    // Both checks matter: a failed load has no contract to change, and calling an empty
    // `std::function` throws.
    if (c && edit) edit(*c);
    return c;
  };
  int code = run_verbs(args, lookup, contract, out, err);
  return {code, out.str(), err.str()};
}

std::string usage_line() { return std::string(kUsage) + "\n"; }

TEST(VerbsListing, ArgumentsAreReadLeftToRight) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_first_line, err;
  };
  const std::string unknown_dash = "verbs: harness capability contract: unknown harness \"-\" in capability contract\n";
  // Swapped arguments show the order rules: a positional name after `--harness` is refused, while
  // `--harness` after a name replaces it, and help counts only if reached before an error.
  const Case cases[] = {
      {{"--harness", "codex", "claude"}, 2, "", "verbs: name one harness\n" + usage_line()},
      {{"claude", "--harness", "codex"}, 0, "codex native verbs (risk | verb | when):", ""},
      {{"--harness", "claude", "--harness", "codex"}, 0, "codex native verbs (risk | verb | when):", ""},
      {{"claude", "--harness"}, 2, "", "verbs: --harness needs a value\n" + usage_line()},
      {{"claude", "-x"}, 2, "", "verbs: unknown flag -x\n" + usage_line()},
      {{"claude", "gemini"}, 2, "", "verbs: name one harness\n" + usage_line()},
      {{"-"}, 2, "", unknown_dash},
      {{""}, 2, "", "verbs: harness capability contract: unknown harness \"\" in capability contract\n"},
      {{"-x", "--help"}, 2, "", "verbs: unknown flag -x\n" + usage_line()},
      {{"--help", "-x"}, 0, std::string(kUsage), ""},
      {{"-h"}, 0, std::string(kUsage), ""},
  };
  for (const auto& c : cases) {
    auto r = verbs_run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(r.code, c.code) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
    // Just the first line is compared, so the cases need not repeat a whole listing; with no line
    // feed `find` gives npos and `substr` takes everything.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.out_first_line) << joined;
    if (c.code == 2) {
      EXPECT_EQ(r.out, "") << joined;
    }
  }
}

TEST(VerbsListing, TextLinesAlignTheRiskAndTheMarker) {
  auto r = verbs_run({"claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The leading line feed pins the row's start, so the padding is checked exactly: 19 columns
  // leave one space before `context-destroying` and fifteen before `safe`.
  EXPECT_NE(r.out.find("\n context-destroying |  */resume | resume a stored conversation by id or name\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n               safe |   /status | show the session's status, model and account\n"),
            std::string::npos)
      << r.out;
  const std::string footer = "* raw mail (mail send --raw) refuses this verb without --ack-verb-risk\n";
  // Without this a shorter output would wrap the unsigned subtraction below and make `substr`
  // throw.
  ASSERT_GE(r.out.size(), footer.size());
  EXPECT_EQ(r.out.substr(r.out.size() - footer.size()), footer);
  // One line per native verb between the heading and the footer.
  auto row = hc::HarnessContract::packaged()->capabilities("claude")->get();
  // The 2 stands for heading and footer; a line feed inside a use_when text would break the count.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(row.native_verbs.size()) + 2);
}

TEST(VerbsListing, AVerbWithoutMetaIsSafeAndUnguarded) {
  auto drop_resume_meta = [](hc::HarnessContract& c) {
    auto& row = c.harness.at("claude");
    // Two verbs keep the expected output short enough to spell out: one loses its metadata, the
    // other keeps it for contrast.
    row.native_verbs = {"/resume", "/status"};
    row.native_verb_meta.erase("/resume");
  };
  auto text = verbs_run({"claude"}, {}, drop_resume_meta);
  EXPECT_EQ(text.out,
            "claude native verbs (risk | verb | when):\n"
            "               safe |   /resume | \n"
            "               safe |   /status | show the session's status, model and account\n"
            "* raw mail (mail send --raw) refuses this verb without --ack-verb-risk\n");
  auto json = verbs_run({"claude", "--json"}, {}, drop_resume_meta);
  EXPECT_EQ(json.out,
            "{\"harness\":\"claude\",\"verbs\":[{\"verb\":\"/resume\",\"risk\":\"\",\"use_when\":\"\",\"guarded\":false},"
            "{\"verb\":\"/status\",\"risk\":\"safe\",\"use_when\":\"show the session's status, model and "
            "account\",\"guarded\":false}]}\n");
}

TEST(VerbsListing, JsonGuardsEveryRiskButSafe) {
  auto r = verbs_run({"-J", "claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto listing = json_text::parse(r.out);
  ASSERT_TRUE(listing) << r.out;
  // Plain `auto` copies the row, which matters because the contract is a temporary that ends with
  // this statement.
  const auto row = hc::HarnessContract::packaged()->capabilities("claude")->get();
  ASSERT_EQ((*listing)["verbs"].size(), row.native_verbs.size());
  for (const auto& v : (*listing)["verbs"]) {
    const std::string verb = v["verb"];
    auto meta = row.native_verb_meta.find(verb);
    // Stops before the iterator is dereferenced; it also demands metadata for each packaged claude
    // verb.
    ASSERT_NE(meta, row.native_verb_meta.end()) << verb;
    EXPECT_EQ(v["guarded"].get<bool>(), meta->second.risk != hc::VerbRisk::Safe) << verb;
    if (verb == "/resume") {
      EXPECT_EQ(v["risk"], "context-destroying");
    }
  }
}

TEST(VerbsListing, ARowWithoutNativeVerbs) {
  // The gemini row is emptied here, so the test does not depend on the packaged contract having a
  // harness without verbs.
  auto no_verbs = [](hc::HarnessContract& c) { c.harness.at("gemini").native_verbs.clear(); };
  EXPECT_EQ(verbs_run({"gemini"}, {}, no_verbs).out, "gemini: no native verbs measured\n");
  EXPECT_EQ(verbs_run({"gemini", "--json"}, {}, no_verbs).out, "{\"harness\": \"gemini\", \"verbs\": []}\n");
}

TEST(VerbsListing, TheBareFormReadsTheSessionEnvironment) {
  auto none = verbs_run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "verbs: cannot tell your harness from this session's env; pass the harness by name (--harness <name>)\n");
  EXPECT_EQ(none.out, "");
  // A flag without a name is still the bare form, so the harness comes from the environment map.
  auto named = verbs_run({"--json"}, {{"JIV_HARNESS_NAME", "codex"}});
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_TRUE(named.out.starts_with("{\"harness\":\"codex\",")) << named.out;
}

TEST(VerbsListing, AnUnreadableContractIsReported) {
  std::ostringstream out, err;
  // Called directly because the helper has no way to make the contract fail. The name is given, so
  // the empty lookup plays no part.
  int code = run_verbs(
      std::vector<std::string>{"claude"}, [](const char*) { return std::optional<std::string>(); },
      []() -> Result<hc::HarnessContract, hc::ContractError> { return Err(hc::ContractError{"bad table"}); }, out,
      err);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.str(), "verbs: packaged capability table unreadable: harness capability contract: bad table\n");
  EXPECT_EQ(out.str(), "");
}

TEST(HarnessRoster, TheOneLineAndTheRefusal) {
  std::ostringstream out, err;
  EXPECT_EQ(harness_roster::run_harness_roster(std::vector<std::string>{}, out, err), 0);
  EXPECT_EQ(out.str(),
            "{\"known\": [\"claude\", \"codex\", \"gemini\", \"agy\", \"opencode\", \"pi\", \"hermes\", \"openclaw\", "
            "\"cursor-agent\", \"grok\", \"zcode\", \"jivane\"], \"providers\": [\"claude\", \"codex\", \"gemini\", "
            "\"agy\", \"opencode\", \"pi\", \"cursor-agent\", \"grok\", \"zcode\", \"jivane\"]}\n");
  EXPECT_EQ(err.str(), "");
  // Even `--json` is refused, and with two arguments just the first is quoted back.
  for (const auto& args : {std::vector<std::string>{"--json"}, std::vector<std::string>{"x", "y"}}) {
    std::ostringstream o, e;
    EXPECT_EQ(harness_roster::run_harness_roster(args, o, e), 2);
    EXPECT_EQ(e.str(), "jiv-agents: harness-roster takes no arguments (got: " + args.front() + ")\n");
    EXPECT_EQ(o.str(), "");
  }
}

}  // namespace
}  // namespace jiv::harness_verbs
