/*
 * Checks the configuration reference, the code that reads it and the listing command against each
 * other. The first tests pin the reference's key counts and defaults and compare them with what
 * the separate settings readers fall back to. Later ones write small TOML files under a test
 * directory and follow them through flattening, merging, lookup and printing. Tests that depend on
 * the working directory or environment variables change process-wide state through scope objects,
 * so those objects must stay alive until the last check that needs them.
 */
#include "install/config_defaults/config_defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config_daemon.h"
#include "config/agents_config/agents_guard_settings.h"
#include "config/agents_config/agents_limits.h"
#include "config/agents_config/agents_settings.h"
#include "install/config_defaults/toml_flat.h"
#include "mux/settings/config_lookup.h"

namespace jiv::config_defaults {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using testing::tree;
using testing::write_file;

// Moves the whole process to `dir` and back again. The old directory is saved in the initializer
// list, before the constructor body changes it. If the change throws, the destructor does not run,
// and nothing needs restoring.
class CwdScope {
 public:
  explicit CwdScope(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdScope() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// A missing key records a failure and yields an empty static row, so the test can go on without
// dereferencing end(). Otherwise the result points into `rows`, which must outlive it.
const Row& row_of(const std::vector<Row>& rows, std::string_view key) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; });
  EXPECT_NE(it, rows.end()) << key;
  static const Row none;
  return it == rows.end() ? none : *it;
}

// Turns the text of one TOML value into a Value. Text that does not parse fails the test but still
// gives an empty Value, so a loop over cases runs to its end.
Value val(std::string_view toml_text) {
  auto v = parse_value(toml_text);
  EXPECT_TRUE(v) << toml_text;
  return v ? *v : Value{};
}

TEST(ConfigReference, HoldsEveryKeyOnceWithItsUnsetLines) {
  const Example& ex = example_inventory();
  // The counts are exact: 239 keys with a default plus 55 unset ones make the 294 rows that the
  // listing tests expect. Adding or removing a reference key means changing these numbers and the
  // row and line counts further down.
  EXPECT_EQ(ex.defaults.size(), 239u);
  EXPECT_EQ(ex.unset.size(), 55u);
  std::set<std::string> all;
  for (const auto& [k, _] : ex.defaults) all.insert(k);
  // insert reports false for a key already present, so this catches a key that is both set and
  // unset as well as one listed twice as unset.
  for (const auto& k : ex.unset) EXPECT_TRUE(all.insert(k).second) << k << " is both set and unset";
  EXPECT_EQ(all.size(), 294u);
  // The empty table of principals leaves no key; table headers give dotted unset keys.
  EXPECT_FALSE(all.contains("approvals.authorized_principals"));
  // These names mix sections and nested tables, so they fail if the line scan loses track of the
  // current header.
  for (const char* k : {"mux.restore.policy", "paths.spaces_dir", "project.id", "backlog.id_prefix",
                        "store.remote_url", "mux.theme", "mux.prefix"})
    EXPECT_NE(std::find(ex.unset.begin(), ex.unset.end(), k), ex.unset.end()) << k;
  EXPECT_EQ(std::count_if(ex.unset.begin(), ex.unset.end(), [](const std::string& k) { return k.starts_with("paths."); }),
            18);
}

// Compares rendered texts, so a string appears without quotes, an empty array as nothing, and a
// key without a default as the word "unset".
TEST(ConfigReference, TellingDefaults) {
  auto rows = inventory(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  const std::pair<const char*, const char*> cases[] = {
      {"state_dir", "~/.jiv/"}, {"plans_dir", ".jiv/plans/"}, {"plans_filename", "%Y%m%d-{slug}-{node}.md"},
      {"schema_version", "1"}, {"done_probes", ""}, {"branch.prefix", "jiv"}, {"mux.attach_digest", "true"},
      {"mux.attach_digest_threshold_min", "10"}, {"mux.board_scope", "repo"}, {"mux.card_graph", "activity"},
      {"mux.shell_integration", "mux-panes"}, {"mux.load_readout", "simple"}, {"mux.status_row", "true"},
      {"mux.hover_focus", "true"}, {"mux.paint_background", "true"}, {"mux.notify_on_blocked", "true"},
      {"mux.notify_on_done", "false"}, {"mux.restore.hold_workers", "true"}, {"mux.prefix", "unset"},
      {"mux.theme", "unset"}, {"mux.restore.policy", "unset"}, {"split.opens", "pane"}, {"sideline.layout", "card"},
      {"agents.max_live", "3"}, {"agents.max_live_per_territory", "4"}, {"agents.pane_group_max", "4"},
      {"agents.first_check_minutes", "10"}, {"agents.max_load_per_cpu", "8"}, {"agents.min_free_gb", "4"},
      {"agents.max_swap_pct", "90"}, {"agents.max_fleet_cpu_share", "0.5"},
      {"process_admission.max_processes", "400"}, {"guards.preset", "standard"}, {"test.timeout_seconds", "1800"},
      {"resource_meter.enabled", "false"}, {"resource_meter.refresh_seconds", "5"},
      {"resource_meter.thresholds.cpu_busy_fraction", "0.9"}, {"resource_meter.thresholds.swap_used_gb", "1"},
      {"resource_meter.notifications.surfaces", "terminal"}, {"store.remote_url", "unset"},
      {"store.share_backlog", "false"}, {"backlog.id_hex_width", "8"}, {"inbox.unclaimed_ttl", "1800"},
      {"lead.checkin_interval", "55m"}, {"worktree.prune_done", "balanced"}, {"sandbox.on_unavailable", "refuse"},
  };
  // default_text is compared rather than value, though with no files given the two are equal.
  for (const auto& [key, shown] : cases) EXPECT_EQ(row_of(*rows, key).default_text, shown) << key;
  // The reference's own types of the telling floats, not only their texts.
  EXPECT_FALSE(differs("agents.max_load_per_cpu", val("8.0")));
  // Both sides render as "8", but the reference holds a float and this is an integer, so the type
  // tags differ.
  EXPECT_TRUE(differs("agents.max_load_per_cpu", val("8")));
  // An empty rendering could also come from an empty string; this shows that the default is an
  // empty array.
  EXPECT_FALSE(differs("done_probes", val("[]")));
}

// Each reader in the code that falls back to a default must fall back to the
// reference's value; a getter changed without the reference fails here.
TEST(ConfigReference, AgreesWithTheReadersDefaults) {
  // The scopes are named objects so that they last to the end of the test; an unnamed temporary
  // would be destroyed at its own semicolon.
  EnvScope no_search("JIV_CONFIG_SEARCH_ROOT", "");
  EnvScope no_budget("JIV_PLAN_DEFAULT_DIFF_BUDGET", "");
  EnvScope no_grace("JIV_AGENTS_RETIRE_GRACE_SECS", "");
  EnvScope no_interval("JIV_AGENTS_RETIRE_INTERVAL_SECS", "");
  EnvScope no_preset("JIV_GUARD_PRESET", "");
  // The directory exists but gets no config file, so the readers called with it have nothing there
  // to read and must fall back.
  const fs::path dir = tree() / "empty";
  fs::create_directories(dir);
  using namespace agents_config;
  namespace mc = mux_config;
  // Each of these two structs feeds several rows of the table, so it is fetched once.
  const auto cap = provider_cap_config(dir);
  const auto reap = state_reap_config(dir);
  // Spells a boolean the way render does, since the comparison below is between texts.
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Each row pairs a reference key with the reader's fallback, converted to the text that render
  // would give. Readers that return a bool or an enum are mapped back to the configuration word,
  // and the digest threshold is divided by 60 because the reader counts seconds and the key counts
  // minutes: 600 gives "10". A new row with a floating-point reader needs care, as
  // std::to_string(8.0) gives "8.000000" where render gives "8".
  const std::pair<const char*, std::string> cases[] = {
      {"agents.max_live", std::to_string(max_live(dir))},
      {"agents.max_live_per_territory", std::to_string(territory_max_live(dir))},
      {"auto_merge.enabled", b(auto_merge_enabled(dir))},
      {"auto_merge.merge_strategy", auto_merge_strategy(dir)},
      {"auto_merge.require_fresh_ci", b(auto_merge_require_fresh_ci(dir))},
      {"recovery.provider_outage_reset_grace_seconds", std::to_string(cap.provider_outage_reset_grace_seconds)},
      {"recovery.provider_outage_quorum", std::to_string(cap.quorum)},
      {"agents.state_reap.enabled", b(reap.enabled)},
      {"agents.state_reap.locks_retain_days", std::to_string(reap.locks_retain_days)},
      {"agents.state_reap.expired_claims_retain_days", std::to_string(reap.expired_claims_retain_days)},
      {"agents.state_reap.pr_status_cache_retain_days", std::to_string(reap.pr_status_cache_retain_days)},
      {"sandbox.on_unavailable", sandbox_on_unavailable(dir) ? "warn" : "refuse"},
      {"worktree.prune_done", worktree_prune_done(dir) ? "aggressive" : "balanced"},
      {"plan.default_diff_budget", std::to_string(default_diff_budget(dir))},
      {"auto_heal.enabled", b(auto_heal_enabled(dir))},
      {"active_backlog.enabled", b(active_backlog_enabled(dir))},
      {"agents.single_flight_ttl_seconds", std::to_string(single_flight_ttl(dir))},
      {"agents.single_flight_join_budget_seconds", std::to_string(single_flight_join_budget(dir))},
      {"agents.hold_escalate_after_s", std::to_string(hold_escalate_after(dir))},
      {"agents.retire_grace_s", std::to_string(retire_grace_secs(dir))},
      {"agents.retire_interval_s", std::to_string(retire_interval_s(dir, 900))},
      {"agents.reap_receipts.retain_days", std::to_string(reap_receipt_retain_days(dir))},
      {"agents.codex.headless_yolo", b(headless_yolo_enabled(dir, "codex"))},
      {"agents.gemini.headless_yolo", b(headless_yolo_enabled(dir, "gemini"))},
      {"mux.notify_on_done", b(notify_on_done_enabled(dir))},
      {"mux.notify_on_blocked", b(notify_on_blocked_enabled(dir))},
      {"recovery.startup_destructive", b(startup_destructive_recovery_enabled(dir))},
      {"guards.preset", std::string(guard_preset_word(guard_preset(dir)))},
      {"mux.card_graph", mc::card_graph(dir) == mc::CardGraph::Activity ? "activity" : "context"},
      {"split.opens", mc::split_opens(dir) == mc::SplitOpens::Pane ? "pane" : "portal"},
      {"mux.status_row", b(mc::status_row_enabled(dir))},
      {"mux.hover_focus", b(mc::hover_focus_enabled(dir))},
      {"mux.load_readout", mc::load_readout_detailed(dir) ? "detailed" : "simple"},
      {"resource_meter.enabled", b(mc::resource_meter_enabled(dir))},
      {"resource_meter.refresh_seconds", std::to_string(mc::resource_meter_refresh_secs(dir))},
      {"mux.attach_digest_threshold_min", std::to_string(mc::threshold_secs(dir) / 60)},
  };
  auto rows = inventory(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  for (const auto& [key, from_reader] : cases) EXPECT_EQ(row_of(*rows, key).default_text, from_reader) << key;
}

// A file that is absent and a file that is empty must both leave the defaults in force.
TEST(ConfigInventory, WithoutFilesEveryValueIsItsDefault) {
  const fs::path empty = tree() / "cfg" / "config.toml";
  write_file(empty, "");
  // Three cases: no paths at all, two paths to missing files, and an empty project file without a
  // global one.
  for (const auto& files : {std::pair<std::optional<fs::path>, std::optional<fs::path>>{},
                            {tree() / "no" / "config.toml", tree() / "none.toml"}, {std::nullopt, empty}}) {
    auto rows = inventory(files.first, files.second);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 294u);
    // The order is plain byte order of the dotted keys, as std::set gives it.
    EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(), [](const Row& a, const Row& b) { return a.key < b.key; }));
    for (const auto& r : *rows) {
      EXPECT_EQ(r.value, r.default_text) << r.key;
      EXPECT_EQ(r.source, "default") << r.key;
    }
    // A key without a default shows "unset" as its value too, with "default" as its source.
    EXPECT_EQ(row_of(*rows, "project.id").value, "unset");
  }
}

// Each case writes both files and checks one full row: key, default, value in force and source.
TEST(ConfigInventory, SourcesAndValues) {
  const fs::path g = tree() / "g.toml", p = tree() / "p.toml";
  struct Case {
    const char* global;
    const char* project;
    const char* key;
    Row want;
  };
  // The third case sets the key in both files, and the project's "paper" beats the global "dark".
  // It also writes the key as `mux.theme` at the top level, which TOML reads the same as `theme`
  // under [mux]. The array case checks that ["terminal", "mail"] is shown as "terminal,mail", and
  // the last one that 2.5 replaces a default shown as 8.
  const Case cases[] = {
      {"", "[mux]\ntheme = \"paper\"\n", "mux.theme", {"mux.theme", "unset", "paper", "project"}},
      {"[mux]\ntheme = \"paper\"\n", "", "mux.theme", {"mux.theme", "unset", "paper", "global"}},
      {"[mux]\ntheme = \"dark\"\n", "mux.theme = \"paper\"\n", "mux.theme", {"mux.theme", "unset", "paper", "project"}},
      {"[agents]\nmax_live = 6\n", "", "agents.max_live", {"agents.max_live", "3", "6", "global"}},
      {"", "[resource_meter.notifications]\nsurfaces = [\"terminal\", \"mail\"]\n",
       "resource_meter.notifications.surfaces",
       {"resource_meter.notifications.surfaces", "terminal", "terminal,mail", "project"}},
      {"[mux.restore]\npolicy = \"idle\"\n", "", "mux.restore.policy", {"mux.restore.policy", "unset", "idle", "global"}},
      {"", "[agents]\nmax_load_per_cpu = 2.5\n", "agents.max_load_per_cpu",
       {"agents.max_load_per_cpu", "8", "2.5", "project"}},
  };
  for (const auto& c : cases) {
    // Both files are rewritten in every round, so a setting from the case before cannot leak into
    // this one.
    write_file(g, c.global);
    write_file(p, c.project);
    auto rows = inventory(g, p);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 294u) << c.key;
    EXPECT_EQ(row_of(*rows, c.key), c.want) << c.key;
  }
  // A key the reference does not know is not listed.
  write_file(p, "nonsense_key = 1\n[mux]\nnot_a_setting = true\n");
  // The global path is left out, so whatever the loop last wrote there plays no part.
  auto rows = inventory(std::nullopt, p);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 294u);
  // The unknown keys must not mark some known row as coming from the project either.
  for (const auto& r : *rows) EXPECT_EQ(r.source, "default") << r.key;
}

// An error in either file fails the whole result; the rows that could have been built from the
// other file are not returned.
TEST(ConfigInventory, UnreadableOrBadFilesFailTheWholeListing) {
  const fs::path bad = tree() / "p" / "config.toml", good = tree() / "g" / "config.toml";
  // The header lacks its closing bracket, which makes the document a syntax error.
  write_file(bad, "[mux\ntheme = 1\n");
  write_file(good, "[agents]\nmax_live = 6\n");
  // The global file here is valid and read first, so the error has to come from the project file,
  // as the path in front of the message confirms.
  auto rows = inventory(good, bad);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().starts_with(bad.string() + ": not valid TOML (")) << rows.error();
  // The global file's error ends the listing before the project file is read.
  rows = inventory(bad, tree() / "dir");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().starts_with(bad.string() + ": ")) << rows.error();
  const fs::path dir = tree() / "dir" / "config.toml";
  // The directory itself is named config.toml. It can be opened for reading, but reading from it
  // fails, which reaches the error branch that a missing file does not.
  fs::create_directories(dir);
  rows = inventory(std::nullopt, dir);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().starts_with(dir.string() + ": cannot be read (")) << rows.error();
}

// Covers the display text only. The inline table renders as nothing, and the dates fall through to
// the TOML library's own text.
TEST(ConfigRender, Values) {
  const std::pair<const char*, const char*> cases[] = {
      {"8.0", "8"}, {"0.5", "0.5"}, {"1.0", "1"}, {"-3", "-3"}, {"true", "true"}, {"\"a b\"", "a b"},
      {"[]", ""}, {"[\"terminal\", \"mail\"]", "terminal,mail"}, {"[1, 2.5, false]", "1,2.5,false"},
      {"{ a = 1 }", ""}, {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"}, {"1979-05-27", "1979-05-27"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(val(in).rendered, out) << in;
  // The text is placed after "v = ", so the parser sees "v = = nope" and the syntax error comes
  // back as an error result instead of an exception.
  EXPECT_FALSE(parse_value("= nope"));
}

TEST(ConfigFlatten, NestedTablesBecomeDottedKeysAndEmptyTablesNothing) {
  // The document holds an empty table, `e`, and an array with a table inside, `y`. The first must
  // vanish, and the second must stay one value under a.b.y, without a key for z.
  const auto doc = toml::parse("top = 1\n[a]\nx = 2\ne = {}\n[a.b]\ny = [{ z = 1 }]\n");
  FlatMap out;
  flatten(doc, std::nullopt, out);
  std::vector<std::string> keys;
  for (const auto& [k, _] : out) keys.push_back(k);
  // The map sorts its keys, so a.b.y comes before a.x although the text has them the other way
  // round.
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b.y", "a.x", "top"}));
  FlatMap pre;
  // A given prefix is joined with a dot to every key, including those from nested tables.
  flatten(doc, std::string("root"), pre);
  EXPECT_TRUE(pre.contains("root.a.x"));
}

TEST(ConfigDiffers, UnsetEqualAndUnknownKeys) {
  struct Case {
    const char* key;
    const char* value;
    bool differs;
  };
  // The integer 3 equals the default of agents.max_live, while the string "3" differs by type
  // alone. backlog.id_prefix is unset in the reference and no.such.key is unknown to it, so both
  // differ whatever the value.
  const Case cases[] = {
      {"agents.max_live", "3", false},       {"agents.max_live", "6", true},
      {"agents.max_live", "\"3\"", true},    {"guards.preset", "\"standard\"", false},
      {"guards.preset", "\"strict\"", true}, {"backlog.id_prefix", "\"abc\"", true},
      {"no.such.key", "1", true},            {"resource_meter.notifications.surfaces", "[\"terminal\"]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(differs(c.key, val(c.value)), c.differs) << c.key << " " << c.value;
}

// Sets the two single-file queries side by side, because they answer differently for the same
// broken file.
TEST(ConfigFileReads, FileSetsAndFileValue) {
  const fs::path f = tree() / "c.toml", bad = tree() / "bad.toml", missing = tree() / "missing.toml";
  write_file(f, "[backlog]\nid_prefix = \"abc\"\n[agents]\nmax_live = 6\n");
  write_file(bad, "not toml [");
  EXPECT_TRUE(key_set::file_sets(f, "backlog.id_prefix"));
  EXPECT_TRUE(key_set::file_sets(f, "agents.max_live"));
  EXPECT_FALSE(key_set::file_sets(f, "agents.pane_group_max"));
  // A missing file sets nothing; only a file that is there but fails to read or parse counts as
  // setting the key.
  EXPECT_FALSE(key_set::file_sets(missing, "backlog.id_prefix"));
  EXPECT_TRUE(key_set::file_sets(bad, "backlog.id_prefix"));
  EXPECT_EQ(lookup::file_value(f, "backlog.id_prefix"), "abc");
  // The key is present, but its value is an integer, and file_value hands out strings only.
  EXPECT_EQ(lookup::file_value(f, "agents.max_live"), std::nullopt);
  EXPECT_EQ(lookup::file_value(bad, "backlog.id_prefix"), std::nullopt);
  EXPECT_EQ(lookup::file_value(missing, "backlog.id_prefix"), std::nullopt);
}

// Follows one key while the project file goes from missing to a string to an integer, with the
// global file unchanged throughout.
TEST(ConfigLookupKey, ProjectFirstFallingThroughANonTextValue) {
  const fs::path repo = tree() / "repo";
  // The .git entry marks where the upward walk from `sub` must stop.
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "sub");
  EnvScope root("JIV_REPO_ROOT", "");
  EnvScope state("JIV_STATE_DIR", (tree() / "state").string());
  write_file(tree() / "state" / "config.toml", "[mux]\nboard_scope = \"global-pick\"\n");
  // This comes after the directories are made, since entering a missing one would throw.
  CwdScope cwd(repo / "sub");
  EXPECT_EQ(project_config_path(), repo / ".jiv" / "config.toml");
  // There is no project file yet, so the global value answers.
  EXPECT_EQ(lookup_key("mux.board_scope"), "global-pick");
  write_file(repo / ".jiv" / "config.toml", "[mux]\nboard_scope = \"all\"\n");
  EXPECT_EQ(lookup_key("mux.board_scope"), "all");
  write_file(repo / ".jiv" / "config.toml", "[mux]\nboard_scope = 7\n");
  // The project's 7 is not a string, so the lookup goes on to the global file instead of returning
  // nothing.
  EXPECT_EQ(lookup_key("mux.board_scope"), "global-pick");
  EXPECT_EQ(lookup_key("mux.no_such"), std::nullopt);
  // With the variable set, the working directory no longer matters. The path is taken without
  // looking for a .git entry, and this test does not create the directory.
  EnvScope given("JIV_REPO_ROOT", (tree() / "elsewhere").string());
  EXPECT_EQ(project_config_path(), tree() / "elsewhere" / ".jiv" / "config.toml");
}

TEST(ConfigDefaultsVerb, Classify) {
  using W = std::vector<std::string>;
  // Accepted words come back in their given order, repeats included. A further word such as a key
  // name makes classify decline the whole command, as does --json without --defaults.
  const std::pair<W, std::optional<W>> cases[] = {
      {{"config", "get", "--defaults"}, W{"--defaults"}},
      {{"config", "get", "--json", "--defaults", "-J"}, W{"--json", "--defaults", "-J"}},
      {{"config", "get"}, std::nullopt},
      {{"config", "get", "--json"}, std::nullopt},
      {{"config", "get", "--defaults", "mux.theme"}, std::nullopt},
      {{"config", "set", "--defaults"}, std::nullopt},
      {{"config", "get", "--defaults", "--j\xff"}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(classify(args), want) << args.size();
}

struct Ran {
  int code;
  std::string out, err;
};

// Runs the command with both output streams captured. The braced initializer evaluates from left
// to right, but run must finish before it, so the code is stored first.
Ran run_words(const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run(words);
  Ran r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

TEST(ConfigDefaultsVerb, TableJsonUsageAndFailure) {
  const fs::path repo = tree() / "repo";
  fs::create_directories(repo / ".git");
  // Points the project path at this repository, so the working directory has no influence on the
  // listing.
  EnvScope root("JIV_REPO_ROOT", repo.string());
  EnvScope state("JIV_STATE_DIR", (tree() / "state").string());
  write_file(tree() / "state" / "config.toml", "[agents]\nmax_live = 6\n");

  auto table = run_words({"--defaults"});
  EXPECT_EQ(table.code, 0);
  EXPECT_EQ(table.err, "");
  // The padding follows the column widths: 3 + 41 = 44 for the key, 7 + 19 = 26 for the default
  // and 5 + 21 = 26 for the value, with one space between columns.
  const std::string header = std::string("key") + std::string(41, ' ') + " default" + std::string(19, ' ') +
                             " value" + std::string(21, ' ') + " source\n";
  ASSERT_TRUE(table.out.starts_with(header)) << table.out.substr(0, 200);
  // One header line plus 294 rows.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 295);
  // The key has 15 characters, hence 44 - 15 spaces. The leading newline ties the match to the
  // start of a line.
  const std::string live = "\nagents.max_live" + std::string(44 - 15, ' ') + " 3" + std::string(25, ' ') + " 6" +
                           std::string(25, ' ') + " global\n";
  EXPECT_NE(table.out.find(live), std::string::npos);
  // A text longer than its column pushes the later ones right, uncut.
  const std::string longest = "recovery.provider_outage_529_cross_session_window_seconds 300";
  // The key is 57 characters long, beyond its 44-character column, so only the separating space
  // stands before the default.
  EXPECT_NE(table.out.find("\n" + longest), std::string::npos);

  // Giving both spellings of the JSON flag has the same effect as giving one.
  auto json = run_words({"--defaults", "--json", "-J"});
  EXPECT_EQ(json.code, 0);
  // The ordered type keeps members as they were written; the default json type would sort them and
  // make the order check below meaningless.
  const auto doc = nlohmann::ordered_json::parse(json.out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 294u);
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"key\": ")) << json.out.substr(0, 40);
  EXPECT_TRUE(json.out.ends_with("]\n"));
  for (const auto& r : doc)
    if (r["key"] == "agents.max_live") {
      std::vector<std::string> members;
      for (auto it = r.begin(); it != r.end(); ++it) members.push_back(it.key());
      EXPECT_EQ(members, (std::vector<std::string>{"key", "default", "value", "source"}));
      // Values are JSON strings even when the setting is a number.
      EXPECT_EQ(r["value"], "6");
    }

  // The unknown word is refused before a config file is read.
  auto usage = run_words({"--defaults", "--all"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "usage: jiv config get --defaults [--json]\n");

  // The project file is broken only now, because the earlier listings had to succeed.
  write_file(repo / ".jiv" / "config.toml", "[mux\n");
  auto bad = run_words({"--defaults"});
  EXPECT_EQ(bad.code, 2);
  // No header or partial table may appear on stdout when a file fails.
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("jiv config get --defaults: " + (repo / ".jiv" / "config.toml").string() +
                                  ": not valid TOML ("))
      << bad.err;
}

}  // namespace
}  // namespace jiv::config_defaults
