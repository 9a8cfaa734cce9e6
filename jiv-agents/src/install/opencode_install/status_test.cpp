#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/opencode_install/opencode_install.h"
#include "install/opencode_install/testing/opencode_home.h"

namespace fs = std::filesystem;

namespace jiv::opencode_install {
namespace {

using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;

// Keys come back in iteration order. The lists expected below are not alphabetical, so they hold
// only while Json keeps insertion order, and adding a field to a report in the middle fails these
// checks.
std::vector<std::string> key_order(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Level and text are joined into one string, such as "INFO opencode: ...", so a single vector
// comparison pins severity, wording, order and number of lines. A level or text that is not a
// string makes get throw and fails the test.
std::vector<std::string> doctor_texts(const Json& report) {
  std::vector<std::string> out;
  for (const auto& l : report["doctor_lines"]) out.push_back(l["level"].get<std::string>() + " " + l["text"].get<std::string>());
  return out;
}

// Writes the manifest directly, without an install, so its version, contract and file list can
// disagree with what is on disk. Calling it again replaces the previous manifest.
void set_manifest(const fs::path& cfg, const std::string& version, const std::string& contract,
                  std::map<std::string, std::string> files = {}) {
  write_file(manifest_path(cfg), manifest_text(Manifest{version, std::move(files), contract}));
}

TEST(OpencodeInstalledStatus, StatesFromFiles) {
  // Declared before any other EnvScope in the test, so the later scopes are undone first and this
  // one restores the original environment last.
  testing::OpencodeHome home(tree());
  const fs::path cfg = home.config();
  auto absent = installed_status();
  // With no manifest the report is cut to four keys: versions, binary_missing and contract_changed
  // are left out rather than set to null.
  EXPECT_EQ(key_order(absent), (std::vector<std::string>{"action", "status", "config_dir", "bridge_present"}));
  EXPECT_EQ(absent["status"], "absent");
  EXPECT_EQ(absent["bridge_present"], false);

  struct Case {
    std::string version, contract;
    std::map<std::string, std::string> files;
    std::optional<std::string> program_version;  // none: the program is missing
    std::string status;
    bool contract_changed;
  };
  // Written once before the loop, so bridge_present stays true for each case, including those
  // whose manifest does not list the file.
  write_file(cfg / "plugins/jivane.js", "x");
  // The source tree is at 1.3.0, so a 1.2.0 manifest is stale. A listed file that is gone gives
  // partial, even when the contract changed too. The digest "d" for an existing file still gives
  // installed, so this reader looks at presence, not content. Contract "1.x" against 2.1.0 counts
  // as changed, and so does "3.x" against 1.0.0, since the direction does not matter. An empty
  // contract or a missing program gives nothing to compare, so contract_changed stays false.
  const Case cases[] = {
      {"1.3.0", "1.x", {}, "1.14.0", "installed", false},
      {"1.3.0", "1.x", {{"plugins/jivane.js", "d"}}, "1.14.0", "installed", false},
      {"1.3.0", "1.x", {{"gone.md", "d"}}, "2.1.0", "partial", true},
      {"1.2.0", "1.x", {}, "1.14.0", "stale", false},
      {"1.3.0", "1.x", {}, "2.1.0", "stale", true},
      {"1.3.0", "", {}, "2.1.0", "installed", false},
      {"1.3.0", "3.x", {}, "1.0.0", "stale", true},
      {"1.3.0", "1.x", {}, std::nullopt, "installed", false},
      {"1.2.0", "1.x", {}, std::nullopt, "stale", false},
  };
  for (const auto& c : cases) {
    set_manifest(cfg, c.version, c.contract, c.files);
    EnvScope program({{"FAKE_OPENCODE_VERSION", c.program_version.value_or("")},
                      {"JIV_OPENCODE_BIN", c.program_version ? jiv::testing::fake_bin("opencode").string()
                                                             : (tree() / "missing-opencode").string()}});
    auto s = installed_status();
    EXPECT_EQ(key_order(s), (std::vector<std::string>{"action", "status", "config_dir", "version", "source_version",
                                                      "bridge_present", "binary_missing", "contract_changed"}));
    EXPECT_EQ(s["status"], c.status) << c.version << " " << c.contract;
    EXPECT_EQ(s["contract_changed"], c.contract_changed) << c.version << " " << c.contract;
    EXPECT_EQ(s["binary_missing"], !c.program_version.has_value());
    EXPECT_EQ(s["bridge_present"], true);
    EXPECT_EQ(s["source_version"], "1.3.0");
  }
  // A source whose version is not a string reads "unknown", which differs.
  write_file(home.src() / ".claude-plugin/plugin.json", "{\"version\": 13}");
  // The manifest is back at 1.3.0 and "1.x" fits the default 1.14.60, so the numeric source
  // version is the only thing left that can make this stale.
  set_manifest(cfg, "1.3.0", "1.x");
  EXPECT_EQ(installed_status()["status"], "stale");
  // A source tree that is not there gives null, which keeps it distinct from the "unknown" of a
  // tree whose version cannot be used.
  EnvScope no_source("JIV_REPO_ROOT", (tree() / "nowhere").string());
  EXPECT_EQ(installed_status()["source_version"], nullptr);
}

TEST(OpencodeStatusReport, NothingInstalledNothingReadable) {
  testing::OpencodeHome home(tree());
  EnvScope missing("JIV_OPENCODE_BIN", (tree() / "missing-opencode").string());
  auto r = status_json();
  // Unlike installed_status(), the full report keeps the same keys when nothing is installed, so a
  // consumer can index them without testing for presence.
  EXPECT_EQ(key_order(r), (std::vector<std::string>{"action", "status", "version", "source_version", "config_dir",
                                                    "config_dir_source", "opencode_bin", "bridge_present", "manifest",
                                                    "installed", "loaded", "missing", "stale_names", "drifted",
                                                    "plugin_array", "omo_config", "replaced_legacy_possible",
                                                    "doctor_lines"}));
  EXPECT_EQ(r["status"], "absent");
  // The string "unknown" means the catalog could not be read. An empty array would instead say
  // that it was read and held nothing of ours.
  EXPECT_EQ(r["loaded"].dump(), "{\"commands\":\"unknown\",\"agents\":\"unknown\",\"skills\":\"unknown\"}");
  EXPECT_EQ(r["manifest"], nullptr);
  EXPECT_EQ(doctor_texts(r),
            (std::vector<std::string>{
                "INFO opencode: jivane is not installed; run jiv config plugin install opencode",
                "INFO opencode: could not read opencode's catalogs; install state is from the manifest only"}));
}

TEST(OpencodeStatusReport, CatalogsAgainstTheManifest) {
  testing::OpencodeHome home(tree());
  const fs::path cfg = home.config();
  // A real install, so the manifest holds true digests and the drift check below has something to
  // compare with. ASSERT stops here, since the rest reads that manifest.
  ASSERT_TRUE(install(tree()));
  const std::string skills_dir = (cfg / "skills").string();
  // "jiv:old" carries the prefix but was not installed, so it must come out as stale. "plain" and
  // "jivx" are neither "jiv" nor start with "jiv:", so they must be left out of the report.
  home.catalog("config", R"({"command": {"jiv:plan": {}, "jiv:review": {}, "jiv:ship": {}, "jiv:old": {}, "plain": {}},
                             "agent": {"jiv": {}, "jiv:scout": {}, "jivx": {}}})");
  // Entries that must not upset the result: "ship" is reported from the sibling directory
  // skills-extra, "far" lies outside the configuration directory, and one name is a number. None
  // of them may appear as missing or stale.
  home.catalog("skill", "[{\"name\": \"plan\", \"location\": \"" + skills_dir + "/plan/SKILL.md\"}, {\"name\": \"ship\", "
                        "\"location\": \"" + (cfg / "skills-extra").string() + "/ship/SKILL.md\"}, {\"name\": \"far\", "
                        "\"location\": \"/elsewhere/skills/far/SKILL.md\"}, {\"name\": 3, \"location\": \"" + skills_dir + "/x\"}]");
  auto r = status_json();
  EXPECT_EQ(r["status"], "installed");
  EXPECT_EQ(r["missing"].dump(), "[]");
  EXPECT_EQ(r["stale_names"].dump(), "[\"jiv:old\"]");
  EXPECT_EQ(r["installed"].dump(),
            "{\"commands\":[\"jiv:plan\",\"jiv:review\",\"jiv:ship\"],\"agents\":[\"jiv\",\"jiv:scout\"],\"skills\":[\"plan\","
            "\"ship\"]}");
  // The tree has one command and two skills, yet three commands are installed, as each skill also
  // gets one. Nine files fit: one plugin, three commands, two agents and three skill files,
  // because plan has a nested one.
  EXPECT_EQ(r["manifest"]["files"], 9);
  EXPECT_EQ(doctor_texts(r), std::vector<std::string>{
                                 "OK opencode: jivane 1.3.0 installed: 3 command(s), 2 agent(s), 2 skill(s), all loaded"});

  // A command not loaded makes it partial; an edited file is drift, which leaves the state alone.
  home.catalog("config", R"({"command": {"jiv:plan": {}, "jiv:ship": {}}, "agent": {"jiv": {}, "jiv:scout": {}}})");
  write_file(cfg / "skills/plan/refs/deep.md", "edited");
  // A deleted file is not listed under drifted, which names files that are present with another
  // digest. The expected list below therefore holds deep.md alone.
  fs::remove(cfg / "skills/ship/SKILL.md");
  r = status_json();
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["drifted"].dump(), "[\"skills/plan/refs/deep.md\"]");
  EXPECT_EQ(doctor_texts(r),
            (std::vector<std::string>{"WARN opencode: " + (cfg / "skills/plan/refs/deep.md").string() +
                                          " changed since install (digest differs); re-run the install to restore it, "
                                          "or keep your edit",
                                      "WARN opencode: installed but not loaded: jiv:review"}));

  // The skill catalog not an array: skills unknown; the config catalog unreadable: "catalogs unreadable".
  home.catalog("skill", "{\"not\": \"an array\"}");
  fs::remove(home.fake() / "answers/opencode-debug-config");
  // Puts back the exact bytes that make_jivane_tree wrote, so the digest matches again and the
  // drift warning disappears from the lines below.
  write_file(cfg / "skills/plan/refs/deep.md", "nested\n");
  r = status_json();
  EXPECT_EQ(r["loaded"]["skills"], "unknown");
  EXPECT_EQ(r["status"], "installed");
  EXPECT_EQ(doctor_texts(r),
            (std::vector<std::string>{
                "OK opencode: jivane 1.3.0 installed: 3 command(s), 2 agent(s), 2 skill(s), catalogs unreadable",
                "INFO opencode: could not read opencode's catalogs; install state is from the manifest only"}));

  // Any JSON value is a readable configuration catalog; an array names nothing loaded. Non-JSON is unreadable.
  home.catalog("config", "[1, 2]");
  r = status_json();
  // A readable catalog with no commands gives an empty list, so the installed names count as
  // missing and the state is partial. The unreadable one below gives "unknown", which proves
  // nothing missing, and the state returns to installed.
  EXPECT_EQ(r["loaded"]["commands"].dump(), "[]");
  EXPECT_EQ(r["status"], "partial");
  home.catalog("config", "not json");
  r = status_json();
  EXPECT_EQ(r["loaded"]["agents"], "unknown");
  EXPECT_EQ(r["status"], "installed");

  // Stale source and a changed contract.
  write_file(home.src() / ".claude-plugin/plugin.json", "{\"version\": \"1.4.0\"}");
  // Both causes are present at once: source 1.4.0 against the installed 1.3.0, and program major 2
  // against a 1.x rendering. Each must produce its own warning, version first.
  EnvScope v2("FAKE_OPENCODE_VERSION", "2.1.0");
  r = status_json();
  EXPECT_EQ(r["status"], "stale");
  auto lines = doctor_texts(r);
  // Guards the two index reads. Later lines are not compared, because the configuration catalog is
  // still the non-JSON text from the step above.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN opencode: installed at jivane 1.3.0, source is 1.4.0; re-run jiv config plugin install opencode");
  EXPECT_EQ(lines[1], "WARN opencode: agents were rendered for opencode 1.x, opencode now reports 2.1.0; re-run jiv "
                      "config plugin install opencode");
}

TEST(OpencodeStatusReport, LegacyBridgeAuditAndOutsidePlugin) {
  testing::OpencodeHome home(tree());
  const fs::path cfg = home.config();
  home.catalog("config", R"({"command": {"jiv:plan": {}}, "agent": {}})");
  home.catalog("skill", "[]");
  // A bridge file with no manifest beside it is what makes replaced_legacy_possible true.
  write_file(cfg / "plugins/jivane.js", "// jivane opencode plugin\nold\n");
  // The plugin is spelled three ways over these files: plain, under its other name, and with a
  // version suffix. The audit must give them one kind, "oh-my-openagent", and treat "jiv@1"
  // separately.
  write_file(cfg / "opencode.json", "{\"plugin\": [\"oh-my-opencode\", \"jiv@1\"]}");
  write_file(cfg / "tui.json", "{\"plugin\": [\"oh-my-openagent\"]}");
  write_file(cfg / "config.json", "{\"plugin\": [\"oh-my-opencode@2\"]}");
  write_file(cfg / "oh-my-openagent.json", "{}");
  fs::create_directories(tree() / "proj/.git");
  const fs::path was = fs::current_path();
  // The audit starts from the working directory, so the call is made inside a project holding no
  // configuration of its own. The directory is put back before the checks, so a failing one cannot
  // leave it changed.
  fs::current_path(tree() / "proj");
  auto r = status_json();
  fs::current_path(was);
  EXPECT_EQ(r["replaced_legacy_possible"], true);
  EXPECT_EQ(r["stale_names"].dump(), "[\"jiv:plan\"]");
  // One entry from config.json, two from opencode.json and one from tui.json. In that file order,
  // index 1 is the first entry of opencode.json.
  EXPECT_EQ(r["plugin_array"].size(), 4u);
  EXPECT_EQ(r["plugin_array"][1].dump(),
            "{\"file\":\"" + (cfg / "opencode.json").string() + "\",\"entry\":\"oh-my-opencode\",\"kind\":\"oh-my-openagent\",\"project\":false}");
  // The three files are merged into one warning joined by " and ", not one line each. Both
  // catalogs were readable, so no line about unreadable catalogs follows, and the stale name adds
  // none either.
  EXPECT_EQ(doctor_texts(r),
            (std::vector<std::string>{
                "WARN opencode: only the pre-manifest stop bridge is installed (" + (cfg / "plugins/jivane.js").string() +
                    "); jiv config plugin install opencode replaces it and keeps a backup",
                "WARN opencode: oh-my-openagent is still in the plugin array of " + (cfg / "config.json").string() +
                    " and " + (cfg / "opencode.json").string() + " and " + (cfg / "tui.json").string() +
                    "; jiv: commands load twice and its task tool shadows jivane's; run jiv config plugin install "
                    "opencode to disable it, or delete the entry",
                "WARN opencode: " + (cfg / "opencode.json").string() +
                    " lists \"jiv@1\"; an unrelated npm package (not jivane); jivane loads as a local plugin file; run "
                    "the install to remove it",
                "INFO opencode: " + (cfg / "oh-my-openagent.json").string() +
                    " keeps oh-my-openagent's settings; inert while no omo plugin loads, jivane never edits it"}));
}

}  // namespace
}  // namespace jiv::opencode_install
