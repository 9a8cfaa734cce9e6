/*
 * Tests both commands through their stream-taking forms, comparing exit code, output and error
 * text. Most cases run on the packaged contract with a scripted install probe and readiness check,
 * which record or echo what they were asked; a contract row can be edited first to force a given
 * loop participation. The last two tests use the real sources, to show that the standard wiring
 * reaches the real probe and readiness check.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "harness/capabilities/json_form.h"
#include "harness/leaves/harness_leaves.h"

namespace jiv::capability_leaves {
namespace {

namespace hc = harness_capabilities;
using plugin_install::LoopInstall;

struct LeafRun {
  int code;
  std::string out, err;
};

// Sources over the packaged contract with a fixed install probe answer and a
// recorded loop readiness check.
struct FixtureSources {
  LoopInstall probe_answer;
  // Unset means ready. When set, it becomes the start of the refusal text.
  std::optional<std::string> readiness;
  std::vector<std::string> probed;  // the harnesses the install probe was asked about
  // Holds the source path of the latest probe call only, while probed collects the harness of each
  // call.
  std::optional<std::filesystem::path> probed_src;
  // Runs on each contract read, before the command sees the contract; left empty, the packaged
  // rows stay as they are.
  std::function<void(hc::HarnessContract&)> edit;

  // The callbacks capture this fixture by pointer, so it must outlive the returned Sources. The
  // helpers below keep to that by using the Sources within a single call.
  Sources sources() {
    return Sources{
        [this]() -> Result<hc::HarnessContract, hc::ContractError> {
          auto c = hc::HarnessContract::packaged();
          // The edit changes this local result, and a failed read is passed on without being
          // edited.
          if (c && edit) edit(*c);
          return c;
        },
        [this](const std::string& harness, const std::optional<std::filesystem::path>& src) {
          probed.push_back(harness);
          probed_src = src;
          return probe_answer;
        },
        [this](std::string_view harness, std::string_view message) -> std::optional<std::string> {
          if (!readiness) return std::nullopt;
          // Harness and message are added to the text so that a test can see they arrived in the
          // right order, as in "not ready [pi|/target x]".
          return *readiness + " [" + std::string(harness) + "|" + std::string(message) + "]";
        },
    };
  }
};

// Uses a fresh fixture with no edit, so the contract is the packaged one and nothing carries over
// between runs.
LeafRun caps_run(std::vector<std::string> args) {
  FixtureSources f;
  std::ostringstream out, err;
  int code = run_capabilities(args, f.sources(), out, err);
  return {code, out.str(), err.str()};
}

// The caller owns the fixture, because it needs to look at the recorded probe calls after the run.
LeafRun family_run(FixtureSources& f, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = run_target_family(args, f.sources(), out, err);
  return {code, out.str(), err.str()};
}

// Walks the leaf by position, not by key, because the member order is part of what is promised:
// map_version, then harness, then the row's own members in their order.
TEST(CapabilityLeaves, TheLeafObjectLeadsWithTheMapVersionAndTheName) {
  auto contract = *hc::HarnessContract::packaged();
  auto leaf = capabilities_json("claude");
  ASSERT_TRUE(leaf) << leaf.error();
  auto it = leaf->begin();
  EXPECT_EQ(it.key(), "map_version");
  EXPECT_EQ(*it, contract.map_version);
  ++it;
  EXPECT_EQ(it.key(), "harness");
  EXPECT_EQ(*it, "claude");
  json_text::Json row = hc::to_json(contract.harness.at("claude"));
  ++it;
  for (auto r = row.begin(); r != row.end(); ++r, ++it) {
    // Guards the comparisons below: a leaf shorter than the row would otherwise make them read
    // past its end.
    ASSERT_NE(it, leaf->end());
    EXPECT_EQ(it.key(), r.key());
    EXPECT_EQ(*it, *r) << r.key();
  }
  // Both must end together, so extra members behind the row fail too.
  EXPECT_EQ(it, leaf->end());
}

TEST(CapabilityLeaves, PrettyAndCompactPrintTheSameObject) {
  auto pretty = caps_run({"claude"});
  auto compact = caps_run({"claude", "--json"});
  ASSERT_EQ(pretty.code, 0) << pretty.err;
  ASSERT_EQ(compact.code, 0) << compact.err;
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"map_version\": ")) << pretty.out.substr(0, 60);
  // The single newline is the one the command adds at the end, which shows that the compact form
  // itself has no line breaks.
  EXPECT_EQ(std::count(compact.out.begin(), compact.out.end(), '\n'), 1);
  EXPECT_EQ(json_text::parse(pretty.out), json_text::parse(compact.out));
  // Ties the printed text to the lookup function, so that the two output forms cannot agree on a
  // wrong object.
  EXPECT_EQ(json_text::parse(compact.out), *capabilities_json("claude"));
}

TEST(CapabilityLeaves, ArgumentRefusals) {
  auto contract = *hc::HarnessContract::packaged();
  // The list is built from the contract instead of written out, so a harness added there does not
  // break the expected texts.
  std::string names;
  for (const auto& [name, row] : contract.harness) names += (names.empty() ? "" : ", ") + name;
  const std::string one = "jiv agents capabilities: exactly one harness argument is required\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases also fix the order of checks. With claude -x codex the flag is reported although
  // there are two names. A lone empty name passes the count and fails only in the lookup, while an
  // empty name next to claude already fails the count.
  const Case cases[] = {
      {{}, one},
      {{"--json"}, one},
      {{"claude", "codex"}, one},
      {{"", "claude"}, one},
      {{"claude", "-x", "codex"}, "jiv agents capabilities: unknown flag \"-x\" (expected [--json|-J])\n"},
      {{"--pretty"}, "jiv agents capabilities: unknown flag \"--pretty\" (expected [--json|-J])\n"},
      {{"nobody"}, "jiv agents capabilities: unknown harness \"nobody\"; the packaged capability contract knows: " +
                       names + "\n"},
      {{""}, "jiv agents capabilities: unknown harness \"\"; the packaged capability contract knows: " + names + "\n"},
  };
  for (const auto& c : cases) {
    auto r = caps_run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    // A refusal must leave the output stream empty, so that a caller reading it never takes an
    // error for an answer.
    EXPECT_EQ(r.out, "");
  }
}

TEST(CapabilityLeaves, PositionalArgumentsKeepTheEmptyOne) {
  EXPECT_EQ(positional_arguments(std::vector<std::string>{"--json", "claude", "-x"}),
            std::vector<std::string>{"claude"});
  // A lone dash counts as a flag and is dropped, while the empty text stays at its place in front.
  EXPECT_EQ(positional_arguments(std::vector<std::string>{"", "-", "a", "-J", "b"}),
            (std::vector<std::string>{"", "a", "b"}));
}

TEST(CapabilityLeaves, AContractFailureNamesTheContractError) {
  Sources s = Sources::standard();
  // Only the contract source is replaced. The expected text has two prefixes before "broken": the
  // command's own, and one that comes from the error's message().
  s.contract = []() -> Result<hc::HarnessContract, hc::ContractError> { return Err(hc::ContractError{"broken"}); };
  auto leaf = capabilities_json("claude", s);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error(),
            "jiv agents capabilities: capability contract error: harness capability contract: broken");
}

TEST(TargetFamily, ArgumentRefusals) {
  const std::string p = "jiv agents target-family: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The form of the second use picks the wording: a repeated option with a separate value says
  // "takes exactly one value", one with "=" says "given twice", whichever form came first. An
  // empty --message= still counts as a second use. The short -m has no "=" form, so -m=a is an
  // unknown argument.
  const Case cases[] = {
      {{}, p + "--message is required\n"},
      {{"--harness", "claude"}, p + "--message is required\n"},
      {{"--message"}, p + "--message takes exactly one value\n"},
      {{"-m", "/target", "-m", "/target"}, p + "--message takes exactly one value\n"},
      {{"--message=/target", "--message"}, p + "--message takes exactly one value\n"},
      {{"--message=a", "--message=b"}, p + "--message given twice\n"},
      {{"-m", "a", "--message="}, p + "--message given twice\n"},
      {{"-m", "a", "--harness"}, p + "--harness takes exactly one value\n"},
      {{"--harness=x", "--harness", "y"}, p + "--harness takes exactly one value\n"},
      {{"--harness=x", "--harness=y"}, p + "--harness given twice\n"},
      {{"--extension-src"}, p + "--extension-src takes exactly one value\n"},
      {{"--extension-src=a", "--extension-src=b"}, p + "--extension-src given twice\n"},
      {{"-m", "a", "--json"}, p + "unknown argument \"--json\"\n"},
      {{"-m", "a", "--messages=b"}, p + "unknown argument \"--messages=b\"\n"},
      {{"-m=a"}, p + "unknown argument \"-m=a\"\n"},
  };
  for (const auto& c : cases) {
    FixtureSources f;
    auto r = family_run(f, c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(TargetFamily, WithoutAHarnessTheAnswerIsAWord) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A family command counts at the start of the message, so "please /target" is other. An empty
  // message is accepted as given and is also other.
  const Case cases[] = {
      {{"--message", "/target fix the build"}, "family\n"},
      {{"-m", "$jiv:target go"}, "family\n"},
      {{"--message=/jiv:target"}, "family\n"},
      {{"--message="}, "other\n"},
      {{"-m", "please /target"}, "other\n"},
      // The separate value is the next argument whatever it is.
      {{"-m", "--harness"}, "other\n"},
  };
  for (const auto& c : cases) {
    FixtureSources f;
    auto r = family_run(f, c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Without a harness there is nothing to probe, even for a family message.
    EXPECT_TRUE(f.probed.empty());
  }
}

// The family check comes before any harness lookup, so the refusal stays null and the probe is not
// asked.
TEST(TargetFamily, AMessageOutsideTheFamilyIsNeverRefused) {
  FixtureSources f;
  auto r = family_run(f, {"--harness", "gemini", "-m", "hello"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"family\":false,\"refusal\":null}\n");
  EXPECT_TRUE(f.probed.empty());
}

// The row of `harness` set to the given loop participation and extension.
std::function<void(hc::HarnessContract&)> loop_row(std::string harness, std::string participation,
                                                   std::string extension) {
  // Captures by copy because the function runs later, when the parameters are gone. The at() call
  // throws for a harness without a row, so a misspelt name cannot pass unnoticed.
  return [=](hc::HarnessContract& c) {
    auto& row = c.harness.at(harness);
    row.loop_participation = participation;
    row.loop_extension = extension;
  };
}

TEST(TargetFamily, TheRefusalFollowsTheLoopParticipation) {
  using K = LoopInstall::Kind;
  const std::string ext_tail =
      "). Run 'jiv config plugin install pi' to install it, then dispatch again - a loop whose stop gate is not "
      "installed would take '/target x' and never stop.\"}\n";
  const std::string ext_head =
      "{\"family\":true,\"refusal\":\"refused: harness 'pi' closes its loop through a jiv-installed extension "
      "that is absent or stale on this machine (";
  const std::string native_head =
      "{\"family\":true,\"refusal\":\"refused: harness 'pi' closes its loop through jivane's plugin hooks, and pi "
      "will not run them on this machine (";
  const std::string native_tail =
      "). Run 'jiv config plugin install pi', then dispatch again - a loop whose stop gate never runs would take "
      "'/target x' and never stop.\"}\n";
  const std::string unwritten =
      "its loop rides a harness-native extension jiv has not written yet and nothing invokes loop-check";
  // Builds the answer for the cases that end in the general refusal, where only the participation
  // and the reason differ.
  auto declares = [](const std::string& participation, const std::string& reason) {
    return "{\"family\":true,\"refusal\":\"refused: harness 'pi' declares loop_participation = '" + participation +
           "', so " + reason + " and the looping command '/target x' would never stop. Dispatch a one-shot instead.\"}\n";
  };
  struct Case {
    std::string what, participation, extension;
    LoopInstall probe;
    std::optional<std::string> readiness;
    std::string out;
    // Whether the install probe should be called at all; the general refusals are decided from the
    // row alone.
    bool asks_probe;
  };
  // The probe and readiness values are chosen to show which check decides. "native absent" also
  // sets a readiness refusal, yet expects the hooks text, so the probe comes first. The general
  // refusals carry a Current probe, which must not rescue them. NotApplicable refuses for an
  // extension but passes for native.
  const Case cases[] = {
      {"extension installed", "extension", "pi-loop", {K::Current, ""}, std::nullopt,
       "{\"family\":true,\"refusal\":null}\n", true},
      {"extension absent", "extension", "pi-loop", {K::Problem, "the extension is missing"}, std::nullopt,
       ext_head + "the extension is missing" + ext_tail, true},
      {"extension without probe", "extension", "pi-loop", {K::NotApplicable, ""}, std::nullopt,
       ext_head + "no install probe answered" + ext_tail, true},
      {"native absent", "native", "", {K::Problem, "hooks off"}, "not ready", native_head + "hooks off" + native_tail,
       true},
      {"native installed, readiness refuses", "native", "", {K::Current, ""}, "not ready",
       "{\"family\":true,\"refusal\":\"not ready [pi|/target x]\"}\n", true},
      {"native without probe, ready", "native", "", {K::NotApplicable, ""}, std::nullopt,
       "{\"family\":true,\"refusal\":null}\n", true},
      {"none", "none", "", {K::Current, ""}, std::nullopt,
       declares("none", "no lifecycle boundary invokes loop-check"), false},
      {"extension without a name", "extension", "", {K::Current, ""}, std::nullopt, declares("extension", unwritten),
       false},
      {"empty participation", "", "", {K::Current, ""}, std::nullopt, declares("", unwritten), false},
      {"other participation", "hooks", "x", {K::Current, ""}, std::nullopt, declares("hooks", unwritten), false},
  };
  for (const auto& c : cases) {
    FixtureSources f;
    f.probe_answer = c.probe;
    f.readiness = c.readiness;
    // The same harness, pi, is used throughout with its row rewritten, so only the participation
    // and extension vary and not the name in the texts.
    f.edit = loop_row("pi", c.participation, c.extension);
    auto r = family_run(f, {"--harness", "pi", "--message", "/target x", "--extension-src=/src/ext"});
    // The code is 0 for refused cases as well, since the refusal is part of the answer and not a
    // failed command.
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(!f.probed.empty(), c.asks_probe) << c.what;
    if (c.asks_probe) {
      EXPECT_EQ(f.probed, std::vector<std::string>{"pi"}) << c.what;
      // Shows that --extension-src reaches the probe unchanged as a path.
      EXPECT_EQ(f.probed_src, std::filesystem::path("/src/ext")) << c.what;
    }
  }
}

// The same unknown name ends the capabilities command with code 2, but here its error text becomes
// the refusal and the code stays 0.
TEST(TargetFamily, AnUnknownHarnessIsARefusalInsideTheAnswer) {
  FixtureSources f;
  auto r = family_run(f, {"-m", "/target x", "--harness=nobody"});
  EXPECT_EQ(r.code, 0);
  auto answer = json_text::parse(r.out);
  ASSERT_TRUE(answer) << r.out;
  EXPECT_EQ((*answer)["family"], true);
  // Taken from the lookup itself, so the test holds when the list of known names changes.
  EXPECT_EQ((*answer)["refusal"], capabilities_json("nobody").error());
}

TEST(TargetFamily, PiAsksTheRealInstallProbe) {
  // pi closes its loop through an extension that the install probe finds in its agent directory.
  const auto agent_dir = jiv::testing::tree() / "pi-agent";
  const auto src = jiv::testing::tree() / "pi-src" / "jivane.ts";
  jiv::testing::write_file(src, "export default {};\n");
  // Points the home and pi agent directories into the test tree, so a pi set-up on the machine
  // running the test cannot change the answer. It must be in place before the first run.
  jiv::testing::EnvScope scope({{"HOME", (jiv::testing::tree() / "home").string()},
                                {"PI_CODING_AGENT_DIR", agent_dir.string()}});
  std::vector<std::string> args = {"--harness", "pi", "-m", "/target x", "--extension-src", src.string()};
  std::ostringstream absent_out, err;
  ASSERT_EQ(run_target_family(args, Sources::standard(), absent_out, err), 0) << err.str();
  auto absent = json_text::parse(absent_out.str());
  ASSERT_TRUE(absent) << absent_out.str();
  const std::string refusal = (*absent)["refusal"].get<std::string>();
  // Checks only the stable start of the text and the advice, because the detail in brackets comes
  // from the real probe.
  EXPECT_TRUE(refusal.starts_with("refused: harness 'pi' closes its loop through a jiv-installed extension that is "
                                  "absent or stale on this machine (pi extension "))
      << refusal;
  EXPECT_NE(refusal.find("Run 'jiv config plugin install pi' to install it"), std::string::npos) << refusal;
  // Installs a file with the same text as the source. The arguments stay the same, so this file
  // alone turns the refusal into null.
  jiv::testing::write_file(agent_dir / "extensions" / "jivane.ts", "export default {};\n");
  std::ostringstream current_out;
  ASSERT_EQ(run_target_family(args, Sources::standard(), current_out, err), 0) << err.str();
  EXPECT_EQ(current_out.str(), "{\"family\":true,\"refusal\":null}\n");
}

TEST(TargetFamily, ClaudeGetsTheReadinessCheckOfTheRealSources) {
  // Claude loops natively and the install probe has no check for it, so the answer
  // is the loop readiness check's own.
  std::ostringstream out, err;
  std::vector<std::string> args = {"--harness", "claude", "-m", "/target x"};
  ASSERT_EQ(run_target_family(args, Sources::standard(), out, err), 0) << err.str();
  json_text::Json want = json_text::Json::object();
  want["family"] = true;
  // Asks the readiness check directly for the expected value, since its answer may depend on the
  // machine. The test holds whether it refuses or not, and proves only that the command passes the
  // answer through.
  auto refusal = Sources::standard().pre_launch("claude", "/target x");
  want["refusal"] = refusal ? json_text::Json(*refusal) : json_text::Json(nullptr);
  EXPECT_EQ(json_text::parse(out.str()), want);
}

}  // namespace
}  // namespace jiv::capability_leaves
