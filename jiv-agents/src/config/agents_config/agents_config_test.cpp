/*
 * Pins down how settings files are found, searched, merged and turned into scalars, and how the
 * state root follows from them. The tests write real files into a scratch tree and steer the
 * lookups through environment variables held by scope objects, so a test can change a variable for
 * one block. Most lookups get a project file and a global file that disagree, which shows which
 * one decided. Two broader tests compare the batch and partial readers with the plain ones, and
 * put things that are not regular files where a config belongs.
 */
#include "config/agents_config/agents_config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using namespace jiv::agents_config;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// The lookups reach this path through HOME, so the tests count on HOME being `home` inside the
// scratch tree.
fs::path global_file() { return tree() / "home" / ".jiv" / "config.toml"; }

// A project directory outside any repository, with its own `.jiv/config.toml`.
fs::path project(const std::string& toml) {
  // An empty text writes nothing, but it does not remove a file that an earlier call in the same
  // test left behind.
  fs::path p = tree() / "proj";
  fs::create_directories(p);
  if (!toml.empty()) write_file(p / ".jiv" / "config.toml", toml);
  return p;
}

// A `.git/HEAD` file is enough for the directory to count as a repository's main checkout, so no
// git command has to run.
fs::path main_checkout(const std::string& name) {
  fs::path r = tree() / name;
  write_file(r / ".git" / "HEAD", "ref: refs/heads/main\n");
  return r;
}

// The marker turns a missing or non-text value into a readable mismatch instead of a null
// dereference.
std::string text_of(const std::optional<ConfigValue>& v) {
  if (!v || !v->as_string()) return "<not text>";
  return *v->as_string();
}

}  // namespace

TEST(ConfigCandidates, ProjectCanonicalGlobalInOrder) {
  fs::path r = main_checkout("repo");
  fs::create_directories(r / "sub");
  auto c = config_candidates(r / "sub");
  // None of the three files is written here: candidates are named whether or not they exist, and
  // the reader passes over the absent ones.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], r / "sub" / ".jiv" / "config.toml");
  EXPECT_EQ(c[1], r / ".jiv" / "config.toml");
  EXPECT_EQ(c[2], global_file());
  // The canonical root itself is listed once.
  EXPECT_EQ(config_candidates(r).size(), 2u);
}

TEST(ConfigCandidates, NoCanonicalOnlyForExactlyOne) {
  fs::path r = main_checkout("repo");
  fs::create_directories(r / "sub");
  // With "1" the repository root drops out and `sub` and the global file remain. Other texts,
  // "true" included, leave the list at three.
  const std::pair<std::string, size_t> cases[] = {{"1", 2}, {"true", 3}, {"yes", 3}, {"", 3}};
  for (const auto& [v, n] : cases) {
    EnvScope env("JIV_NO_CANONICAL_CONFIG", v);
    EXPECT_EQ(config_candidates(r / "sub").size(), n) << v;
  }
}

TEST(ConfigCandidates, JivConfigIsTheOnlyFile) {
  fs::path p = project("");
  {
    // An empty variable counts as unset, leaving the project's own file and the global one.
    EnvScope env("JIV_CONFIG", "");
    EXPECT_EQ(config_candidates(p).size(), 2u);
  }
  // The named file is returned as given, still relative and without a check that it exists, and a
  // search ceiling that excludes it does not remove it.
  EnvScope env({{"JIV_CONFIG", "rel/only.toml"}, {"JIV_CONFIG_SEARCH_ROOT", "/nowhere"}});
  auto c = config_candidates(p);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], fs::path("rel/only.toml"));
}

TEST(ConfigCandidates, YamlWarningPrintedOncePerProcess) {
  fs::path y = tree() / "settings.yaml";
  write_file(y, "agents = { max_live = 3 }\n");  // still parsed as TOML
  // The warning is spent once for the whole process, so another test that named a YAML file here
  // earlier in the same run would leave the captured text empty.
  EnvScope env("JIV_CONFIG", y.string());
  ::testing::internal::CaptureStderr();
  auto first = config_lookup(tree(), {"agents", "max_live"});
  // This second pass over the candidates must add nothing to the captured text.
  config_candidates(tree());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string line = "jiv-agents: $JIV_CONFIG points at " + y.string() +
                     ", which this reader parses as TOML and cannot read; every config value falls back to its "
                     "built-in default. Point it at a config.toml, or unset it to use the migrated file.\n";
  EXPECT_EQ(err, line);
  EXPECT_EQ(first->as_integer(), 3);
}

TEST(ConfigCandidates, MissingStartFallsBackToAgentsHome) {
  EnvScope env("JIV_AGENTS_HOME", "/h");
  write_file(tree() / "afile", "");
  // A start that is missing and a start that is a file are treated alike: neither is a directory
  // to search from.
  for (const fs::path& start : {tree() / "does-not-exist", tree() / "afile"}) {
    auto c = config_candidates(start);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], fs::path("/h/.jiv/config.toml"));
  }
}

TEST(ConfigCandidates, SearchCeiling) {
  fs::path r = main_checkout("repo");
  {
    // The test home lies beside the repository, not below it, so this ceiling removes the global
    // file and keeps the project's.
    EnvScope env("JIV_CONFIG_SEARCH_ROOT", r.string());
    auto c = config_candidates(r);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], r / ".jiv" / "config.toml");
    EXPECT_FALSE(within_search_ceiling(global_file()));
  }
  {
    // A list made only of empty entries sets no ceiling, so nothing is filtered out.
    EnvScope env("JIV_CONFIG_SEARCH_ROOT", ":");
    EXPECT_EQ(config_candidates(r).size(), 2u);
  }
  {
    // The empty entry between the two colons is ignored, and lying under one of the named roots is
    // enough.
    EnvScope env("JIV_CONFIG_SEARCH_ROOT", "/nowhere-jiv::" + (tree() / "home").string());
    EXPECT_TRUE(within_search_ceiling(global_file()));
    EXPECT_FALSE(within_search_ceiling(r / ".jiv" / "config.toml"));
  }
}

// A candidate that starts under the ceiling and climbs out of it is outside,
// even below a directory that does not exist yet.
TEST(ConfigCandidates, SearchCeilingComparesWhereThePathLeads) {
  fs::path r = main_checkout("repo");
  fs::create_directories(tree() / "elsewhere" / ".jiv");
  EnvScope env("JIV_CONFIG_SEARCH_ROOT", r.string());
  // `missing/..` leads back to the repository and stays inside, while the next path climbs one
  // level more and ends in `elsewhere`.
  EXPECT_TRUE(within_search_ceiling(r / "missing" / ".." / ".jiv" / "config.toml"));
  EXPECT_FALSE(within_search_ceiling(r / "missing" / ".." / ".." / "elsewhere" / ".jiv" / "config.toml"));
  EXPECT_FALSE(within_search_ceiling(r / ".." / "elsewhere" / ".jiv" / "config.toml"));
  // As text this path is under the ceiling, so only following the link shows that it leads
  // outside.
  fs::create_symlink(tree() / "elsewhere", r / "out");
  EXPECT_FALSE(within_search_ceiling(r / "out" / ".jiv" / "config.toml"));
}

TEST(ConfigCandidates, GlobalPathTable) {
  // The last component is replaced by `config.toml` whatever it is called, and a trailing slash
  // does not count as a component of its own.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/etc/x/settings.yaml", "/etc/x/config.toml"},
      {"/etc/x/dir", "/etc/x/config.toml"},
      {"/etc/x/dir/", "/etc/x/config.toml"},
  };
  for (const auto& [v, want] : cases) {
    EnvScope env("JIV_GLOBAL_SETTINGS_PATH", v);
    EXPECT_EQ(global_config_path(), fs::path(want));
  }
  // An empty setting falls back to the home directory, and without HOME there is no global file at
  // all.
  EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", ""}, {"HOME", std::nullopt}});
  EXPECT_EQ(global_config_path(), std::nullopt);
}

TEST(ConfigLookup, FirstFileWithThePathDecides) {
  fs::path p = project("[agents]\nmax_live = \"many\"\n");
  write_file(global_file(), "[agents]\nmax_live = 5\nbeat = 9\n");
  // Presence decides, not type: the project's text hides the global 5 even from a reader that
  // wants an integer.
  EXPECT_EQ(text_of(config_lookup(p, {"agents", "max_live"})), "many");
  EXPECT_EQ(resolve_agents_value(p, "max_live"), "many");
  EXPECT_EQ(config_lookup(p, {"agents", "beat"})->as_integer(), 9);
  EXPECT_EQ(config_lookup(p, {"agents", "nothing"}), std::nullopt);
  // Neither the project's text nor the global integer can be stepped into, so both files come up
  // empty.
  EXPECT_EQ(config_lookup(p, {"agents", "max_live", "deeper"}), std::nullopt);
  EXPECT_EQ(config_lookup_global({"agents", "max_live"})->as_integer(), 5);
  // An empty key gives nothing here, whereas for `config_value_deep` it stands for the whole
  // document.
  EXPECT_EQ(config_lookup_global({}), std::nullopt);
}

TEST(ConfigLookup, AgentsValueSkipsNonTablesAndNonScalars) {
  // An array at `agents` has no members, so the search goes on to the global file, whose "Fast "
  // comes back trimmed and in lower case.
  fs::path p = project("agents = [1, 2]\n");
  write_file(global_file(), "[agents]\nbeat = \"Fast \"\n");
  EXPECT_EQ(resolve_agents_value(p, "beat"), "fast");

  write_file(p / ".jiv" / "config.toml", "[agents]\nbeat = [\"x\"]\nwhen = 1979-05-27\n");
  // Unlike `config_lookup`, this reader skips a value with no scalar text: the array gives way to
  // the global "Fast ", and the date has nothing behind it.
  EXPECT_EQ(resolve_agents_value(p, "beat"), "fast");
  EXPECT_EQ(resolve_agents_value(p, "when"), std::nullopt);
}

TEST(ConfigLookup, MalformedProjectFileIsPassedOverSilently) {
  fs::path p = project("[agents\nmax_live = ");
  write_file(global_file(), "[agents]\nmax_live = 7\n");
  ::testing::internal::CaptureStderr();
  auto v = config_lookup(p, {"agents", "max_live"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_integer(), 7);
  // The bad bytes sit under a key nobody asks for, yet they rule out the whole file.
  write_file(p / ".jiv" / "config.toml", std::string("a = \"\xff\xfe\"\n"));  // not UTF-8
  EXPECT_EQ(config_lookup(p, {"agents", "max_live"})->as_integer(), 7);
}

TEST(ConfigLookup, SevenKindsStayApart) {
  auto doc = parse_document(
      "s = \"x\"\ni = 5\nf = 5.0\nb = true\nd = 1979-05-27T07:32:00Z\nld = 1979-05-27\na = [1]\n[t]\nk = 1\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->get("s")->is_string());
  EXPECT_TRUE(doc->get("i")->is_integer());
  // There is no conversion in either direction, so a reader that takes both kinds, such as the
  // daemon's threshold getter, has to ask for each.
  EXPECT_FALSE(doc->get("i")->as_float().has_value());
  EXPECT_TRUE(doc->get("f")->is_float());
  EXPECT_FALSE(doc->get("f")->as_integer().has_value());
  EXPECT_TRUE(doc->get("b")->is_bool());
  ASSERT_TRUE(doc->get("d")->is_datetime());
  EXPECT_EQ(doc->get("d")->as_datetime()->text, "1979-05-27T07:32:00Z");
  EXPECT_EQ(doc->get("ld")->as_datetime()->text, "1979-05-27");
  EXPECT_TRUE(doc->get("a")->is_array());
  EXPECT_TRUE(doc->get("t")->is_table());
  EXPECT_FALSE(parse_document("= nope").has_value());
}

TEST(ConfigMerge, DeepValueMoreSpecificWinsKeyByKey) {
  fs::path p = project("[review]\npeers = [\"a\"]\n[review.inner]\nx = 1\n");
  write_file(global_file(), "[review]\npeers = [\"b\", \"c\"]\nposture = \"strict\"\n[review.inner]\ny = 2\n");
  auto v = config_value_deep(p, {"review"});
  ASSERT_TRUE(v && v->is_table());
  // Arrays are not joined: the project's single element replaces the global two, while `inner` is
  // a table and gathers x and y from both files.
  ASSERT_EQ(v->get("peers")->as_array()->size(), 1u);
  EXPECT_EQ(*v->get("peers")->as_array()->at(0).as_string(), "a");
  EXPECT_EQ(*v->get("posture")->as_string(), "strict");
  EXPECT_EQ(v->get("inner")->get("x")->as_integer(), 1);
  EXPECT_EQ(v->get("inner")->get("y")->as_integer(), 2);
  // The empty path merges whole documents.
  auto all = config_value_deep(p, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all->get("review")->get("posture")->as_string(), "strict");
  EXPECT_EQ(config_value_deep(p, {"absent"}), std::nullopt);
}

// A reader of a few parts of the files gets, under each part, what the whole
// merged document holds there, also where one file's value on the way is not a
// table, and the single lookups answer as one lookup per key.
TEST(ConfigMerge, PartialReadsAnswerAsTheWholeDocument) {
  // The list mixes a whole table, a nested table, a scalar and a path that no case defines, since
  // each must come out as in the full merge.
  const std::vector<KeyPath> keep = {{"routing"}, {"agents", "profiles"}, {"state_dir"}, {"missing", "x"}};
  const std::vector<KeyPath> probes = {{"routing"},
                                       {"routing", "models"},
                                       {"agents", "profiles"},
                                       {"agents", "profiles", "p"},
                                       {"state_dir"},
                                       {"missing", "x"},
                                       {"agents"}};
  // Several pairs set a table in one file against a plain value at the same path in the other.
  // With `agents = "flat"` over a global `agents.profiles`, the merge holds only the text, so the
  // partial document must not let the global profiles show through. The single lookups differ
  // there: they go on to the global file and find them.
  struct Case {
    const char* project;
    const char* global;
  } cases[] = {
      {"[routing]\nprefer = \"a\"\n[agents.profiles.p]\nlanes = [\"x\"]\n",
       "state_dir = \"~/g\"\n[routing]\nprefer = \"b\"\nobjective = \"o\"\n[[routing.models]]\nname = \"m\"\n"
       "[agents.profiles.p]\non_low = \"skip\"\n[agents.profiles.q]\nx = 1\n[agents.defaults]\nh = 1\n"},
      {"agents = \"flat\"\nrouting = 3\n", "[agents.profiles.p]\nx = 1\n[routing]\na = 1\n"},
      {"[agents]\nprofiles = 4\n", "[agents.profiles.p]\nx = 1\n"},
      {"state_dir = { t = 1 }\n", "state_dir = \"~/s\"\n"},
      {"state_dir = \"~/p\"\n[other]\nbig = [1, 2]\n", "state_dir = { t = 1 }\n"},
      {"not toml [", "[agents]\nprofiles = { p = { y = 2 } }\nstate_dir = \"ignored\"\n"},
      {"", "[routing]\nr = 1\n"},
  };
  // A set JIV_STATE_DIR would win over the configured value and make the comparison at the end of
  // the loop pass without testing anything.
  EnvScope no_state("JIV_STATE_DIR", std::nullopt);
  for (const auto& c : cases) {
    // This call is here to create the directory; its text is overwritten at once, so that an empty
    // case still leaves an empty file.
    const fs::path p = project("x = 1\n");
    write_file(p / ".jiv" / "config.toml", c.project);
    write_file(global_file(), c.global);
    const auto whole = config_value_deep(p, {});
    const auto part = config_document_for(p, keep);
    ASSERT_EQ(whole.has_value(), part.has_value()) << c.project;
    const auto lookups = config_lookups(p, probes);
    ASSERT_EQ(lookups.size(), probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
      const KeyPath& probe = probes[i];
      const ConfigValue* w = whole ? &*whole : nullptr;
      const ConfigValue* q = part ? &*part : nullptr;
      for (const auto& k : probe) {
        w = w ? w->get(k) : nullptr;
        q = q ? q->get(k) : nullptr;
      }
      // In the first case the full merge also holds `agents.defaults`, which the partial document
      // drops, so comparing `agents` itself would fail.
      const bool kept = probe.size() >= 2 || probe[0] != "agents";  // "agents" itself is not kept whole
      if (kept) {
        ASSERT_EQ(w != nullptr, q != nullptr) << c.project << " at " << probe.back();
        if (w) {
          EXPECT_EQ(*w, *q) << c.project << " at " << probe.back();
        }
      }
      // The batch is held to the first-file rule, not to the merge, so every probe is compared
      // here, `agents` included.
      EXPECT_EQ(lookups[i], config_lookup(p, probe)) << c.project << " at " << probe.back();
    }
    // The merged value can stand in for a lookup because the project's value replaces the global
    // one whole unless both are tables, and no case has tables in both.
    const ConfigValue* configured = part ? part->get("state_dir") : nullptr;
    EXPECT_EQ(state_dir(p, configured), state_dir(p)) << c.project;
  }
}

TEST(ConfigMerge, DeepMergeRules) {
  ConfigValue base(ConfigTable{{"a", 1}, {"t", ConfigTable{{"x", 1}}}, {"arr", ConfigArray{1, 2}}});
  ConfigValue over(ConfigTable{{"b", 2}, {"t", ConfigTable{{"y", 2}}}, {"arr", ConfigArray{3}}});
  ConfigValue m = deep_merge_toml(base, over);
  EXPECT_EQ(m.get("a")->as_integer(), 1);
  EXPECT_EQ(m.get("b")->as_integer(), 2);
  EXPECT_EQ(m.get("t")->get("x")->as_integer(), 1);
  EXPECT_EQ(m.get("t")->get("y")->as_integer(), 2);
  EXPECT_EQ(*m.get("arr"), ConfigValue(ConfigArray{3}));
  // Key-by-key merging needs a table on both sides; if either side is something else, the overlay
  // is the result.
  EXPECT_EQ(deep_merge_toml(base, ConfigValue("s")), ConfigValue("s"));
  EXPECT_EQ(deep_merge_toml(ConfigValue(1), over), over);
}

TEST(ConfigMerge, TableMergedOneLevelDeep) {
  fs::path p = project("[auto_merge.grant]\na = 1\n");
  write_file(global_file(), "[auto_merge]\nenabled = true\n[auto_merge.grant]\nb = 2\n");
  auto t = config_table_merged(p, {"auto_merge"});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(t->at("grant").get("a")->as_integer(), 1);
  // The project's `grant` is taken whole, so the global `b` is lost, where the deep merge would
  // have kept it. `enabled` still comes through because the project does not set it.
  EXPECT_EQ(t->at("grant").get("b"), nullptr);
  EXPECT_EQ(t->at("enabled").as_bool(), true);
  write_file(p / ".jiv" / "config.toml", "auto_merge = 3\n");
  EXPECT_EQ(config_table_merged(p, {"auto_merge"})->size(), 2u);  // a non-table contributes nothing
  EXPECT_EQ(config_table_merged(p, {"nothing"}), std::nullopt);
}

TEST(ConfigScalars, TextForms) {
  // A float with a whole value has no decimal point in its text, so 3.0 reads like 3, and 1e20 is
  // written out in digits instead of with an exponent.
  const std::pair<ConfigValue, std::optional<std::string>> cases[] = {
      {ConfigValue("  MiXed Case\t"), "mixed case"},
      {ConfigValue("\xC3\x84"
                   "B\xC2\xA0"),
       "\xC3\x84"
       "b"},  // only A-Z lower-cased; NBSP trimmed
      {ConfigValue(int64_t{-42}), "-42"},
      {ConfigValue(3.0), "3"},
      {ConfigValue(2.5), "2.5"},
      {ConfigValue(0.1), "0.1"},
      {ConfigValue(1e20), "100000000000000000000"},
      {ConfigValue(true), "true"},
      {ConfigValue(false), "false"},
      {ConfigValue(ConfigDateTime{"1979-05-27"}), std::nullopt},
      {ConfigValue(ConfigArray{1}), std::nullopt},
      {ConfigValue(ConfigTable{}), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(scalar_to_string(v), want);
}

TEST(ConfigScalars, PositiveSecondsTable) {
  // The range is that of an unsigned 64-bit number: 18446744073709551615 is taken and one more
  // falls back to 99. A float counts when its value is whole, so 90.0 passes and 30.5 does not.
  const std::pair<std::string, uint64_t> cases[] = {
      {"\"+30\"", 30}, {"0", 99},
      {"-5", 99},      {"30.5", 99},
      {"\" \"", 99},   {"\"18446744073709551616\"", 99},
      {"true", 99},    {"90", 90},
      {"90.0", 90},    {"\"18446744073709551615\"", 18446744073709551615ull},
      {"\"3 0\"", 99},
  };
  for (const auto& [toml, want] : cases) {
    fs::path p = project("[agents]\nwait = " + toml + "\n");
    EXPECT_EQ(positive_seconds(p, "wait", 99), want) << toml;
  }
  // The last round's file is still in place, so the fallback comes from the key being absent, not
  // from a missing file.
  EXPECT_EQ(positive_seconds(project(""), "absent", 7), 7u);
}

TEST(StateRoot, ResolutionOrder) {
  fs::path p = project("state_dir = \"../shared-state\"\n");
  const fs::path home = tree() / "home";
  {
    // An empty variable counts as unset, so the project's relative value applies, joined to the
    // start directory.
    EnvScope env("JIV_STATE_DIR", "");
    EXPECT_EQ(state_dir(p), p / "../shared-state");  // not normalised
  }
  {
    // The state root has a start directory to resolve "state" against. The locks directory is
    // asked for without one, so its path stays relative.
    EnvScope env("JIV_STATE_DIR", "state");
    EXPECT_EQ(state_dir(p), p / "state");
    EXPECT_EQ(machine_locks_dir(), fs::path("state/locks"));
  }
  {
    EnvScope env("JIV_STATE_DIR", "~/alt");
    EXPECT_EQ(state_dir(p), home / "alt");
    // A set variable is final: when its "~/" cannot be resolved the answer is nothing, not the
    // next source.
    EnvScope no_home("HOME", std::nullopt);
    EXPECT_EQ(state_dir(p), std::nullopt);  // even though the project file sets state_dir
  }
  {
    EnvScope env("JIV_STATE_DIR", "/abs/root");
    EXPECT_EQ(state_dir(p), fs::path("/abs/root"));
    EXPECT_EQ(machine_locks_dir(), fs::path("/abs/root/locks"));
  }
  EnvScope env("JIV_STATE_DIR", std::nullopt);
  // A `state_dir` that is not a text is ignored, and the default under the home directory applies.
  write_file(p / ".jiv" / "config.toml", "state_dir = 5\n");
  EXPECT_EQ(state_dir(p), home / ".jiv");
  EXPECT_EQ(machine_locks_dir(), home / ".jiv" / "locks");
  write_file(p / ".jiv" / "config.toml", "state_dir = \"~/cfg\"\n");
  EXPECT_EQ(state_dir(p), home / "cfg");
  EnvScope no_home("HOME", std::nullopt);
  EXPECT_EQ(state_dir(p), std::nullopt);
  EXPECT_EQ(machine_locks_dir(), std::nullopt);
}

TEST(StateRoot, ResolveStatePathTable) {
  EnvScope env("HOME", "/Users/u");
  // Only a leading "~/" is expanded, so "~" and "~bob/x" are ordinary relative names. An empty
  // value joined to the base gives "/b/", which does not compare equal to "/b".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"~/x/y", "/Users/u/x/y"}, {"~", "/b/~"},         {"~bob/x", "/b/~bob/x"},
      {"/abs", "/abs"},          {"rel/d", "/b/rel/d"}, {"", "/b/"},
  };
  for (const auto& [v, want] : cases)
    EXPECT_EQ(resolve_state_path(v, "/b"), want ? std::optional<fs::path>(*want) : std::nullopt) << v;
}

// Any process of the user can put something other than a file where a project's
// config is expected. Each must be passed over like an unreadable file: a FIFO
// would block the reader, /dev/zero would never end, /dev/stdin would read the
// user's terminal (here a pipe holding a config of its own, which must not count).
TEST(ConfigLookup, AConfigThatIsNotARegularFileIsPassedOver) {
  fs::path p = project("");
  fs::path cfg = p / ".jiv" / "config.toml";
  fs::create_directories(cfg.parent_path());
  write_file(global_file(), "[agents]\nmax_live = 7\n");

  // The process's stdin is a pipe that holds a config of its own for the test.
  struct StdinFromPipe {
    // The real stdin is kept in a spare descriptor so that the destructor can put it back for the
    // tests that follow.
    int saved = ::dup(0);
    explicit StdinFromPipe(const std::string& text) {
      int fds[2];
      if (::pipe(fds) != 0) return;
      // The short text fits in the pipe's buffer, so writing before anyone reads does not block.
      // Closing the write end afterwards lets a reader reach the end instead of waiting.
      if (::write(fds[1], text.data(), text.size()) < 0) ADD_FAILURE() << "pipe write";
      ::close(fds[1]);
      ::dup2(fds[0], 0);
      ::close(fds[0]);
    }
    ~StdinFromPipe() {
      ::dup2(saved, 0);
      ::close(saved);
    }
  } stdin_pipe("[agents]\nmax_live = 99\n");

  struct Case {
    const char* what;
    std::function<void()> make;
    // The type seen after following links: the `/dev/stdin` link shows as a FIFO because stdin is
    // the pipe set up above.
    fs::file_type left;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cfg); }, fs::file_type::character},
      {"link to /dev/stdin", [&] { fs::create_symlink("/dev/stdin", cfg); }, fs::file_type::fifo},
      {"directory", [&] { fs::create_directories(cfg); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For a link this removes the link itself and not what it points to, which clears the place
    // for the next case.
    fs::remove_all(cfg);
    c.make();
    auto v = config_lookup(p, {"agents", "max_live"});
    // The global 7 must win each time; 99 would mean that stdin had been read as the project's
    // config.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_integer(), 7);
    EXPECT_EQ(resolve_agents_value(p, "max_live"), "7");
    EXPECT_EQ(config_value_deep(p, {"agents", "max_live"})->as_integer(), 7);
    EXPECT_EQ(fs::status(cfg).type(), c.left);  // the thing itself is left as it was
  }
}

TEST(ConfigDurations, OneGrammarForEveryDurationReader) {
  // The limit is the signed 64-bit range even though the result is unsigned. 106751991167300 days
  // times 86400 is 9223372036854720000, which leaves 55807 below the maximum, so one more day is
  // refused. A space before the unit, an upper-case unit and a unit without digits are refused as
  // well.
  const std::pair<ConfigValue, std::optional<uint64_t>> cases[] = {
      {int64_t{90}, 90},
      {"90", 90},
      {" 90 ", 90},
      {"+90", 90},
      {"\t1m\n", 60},
      {"2h", 7200},
      {"1d", 86400},
      {"45s", 45},
      {"+2m", 120},
      {int64_t{0}, std::nullopt},
      {int64_t{-5}, std::nullopt},
      {1.5, std::nullopt},
      {true, std::nullopt},
      {"0m", std::nullopt},
      {"-1h", std::nullopt},
      {"-90", std::nullopt},
      {"5 m", std::nullopt},
      {"5M", std::nullopt},
      {"m", std::nullopt},
      {"+m", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"1.5h", std::nullopt},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", std::nullopt},
      {"106751991167300d", 9223372036854720000ull},
      {"106751991167301d", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    const std::string* shown = value.as_string();
    EXPECT_EQ(parse_duration_to_seconds(value), want) << (shown ? *shown : "<not text>");
  }
}
