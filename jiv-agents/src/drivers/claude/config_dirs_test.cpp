/*
 * Checks directory lookup, the control key and account parsing, then the ClaudeHome paths and job
 * listings that build on the same layout. Environment-dependent cases set their variables through
 * EnvScope objects held in blocks, so each group of expectations sees its own values. File cases
 * write real files under a test tree, and several tests go on changing that tree between
 * expectations, so the order of their steps matters. The listing test fills in a snapshot by hand
 * and asks ClaudeHome about one job id.
 */
#include "drivers/claude/config_dirs.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_home.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_roster;
using jiv::claude_ask::ClaudeHome;
using jiv::claude_ask::JobListing;

TEST(ClaudeConfigDirs, DefaultAndDaemonDirs) {
  {
    t::EnvScope e({{"CLAUDE_DIR_OVERRIDE", std::nullopt}, {"HOME", "/u"}, {"JIV_CLAUDE_DAEMON_DIR", std::nullopt}});
    EXPECT_EQ(config_dir(), "/u/.claude");
    EXPECT_EQ(daemon_dir_in(fs::path("/c")), "/c/daemon");
    EXPECT_EQ(daemon_dir_in(std::nullopt), "/u/.claude/daemon");
  }
  {
    // An empty override still counts as present, so config_dir returns an empty path and does not
    // fall back to HOME.
    t::EnvScope e({{"CLAUDE_DIR_OVERRIDE", ""}, {"HOME", "/u"}, {"JIV_CLAUDE_DAEMON_DIR", std::nullopt}});
    EXPECT_EQ(config_dir(), "");
    EXPECT_EQ(daemon_dir_in(std::nullopt), "/u/.claude/daemon");  // the override is not consulted
  }
  {
    // With the daemon variable set, both the passed configuration directory and the missing HOME
    // are irrelevant to daemon_dir_in.
    t::EnvScope e({{"CLAUDE_DIR_OVERRIDE", std::nullopt}, {"HOME", std::nullopt}, {"JIV_CLAUDE_DAEMON_DIR", "/d"}});
    EXPECT_EQ(config_dir(), "./.claude");
    EXPECT_EQ(daemon_dir_in(fs::path("/c")), "/d");
    EXPECT_EQ(daemon_dir_in(std::nullopt), "/d");
  }
}

TEST(ClaudeConfigDirs, ControlKey) {
  auto dir = t::tree() / "daemon";
  // Nothing has created the directory yet, so this covers a missing parent as well as a missing
  // key file.
  EXPECT_EQ(read_control_key_in(dir), std::nullopt);
  t::write_file(dir / "control.key", "k-123\n");
  EXPECT_EQ(read_control_key_in(dir), "k-123");
  t::write_file(dir / "control.key", " \n\t");
  EXPECT_EQ(read_control_key_in(dir), std::nullopt);
  // These two bytes can't occur in UTF-8, so the key is refused before any trimming.
  t::write_file(dir / "control.key", "\xff\xfe");
  EXPECT_EQ(read_control_key_in(dir), std::nullopt);
}

TEST(ClaudeConfigDirs, AccountRecordsOfOneFile) {
  const std::optional<fs::path> home = fs::path("/u");
  struct Case {
    std::string toml;
    std::optional<fs::path> home;
    std::vector<AccountDir> want;
  };
  // Each case pairs one file's text with a home and the exact pairs expected, in record order. The
  // second repeats the first without a home, which turns one account into none. The repeated id
  // 'ok' appears twice in the result because the parser does not remove duplicates;
  // isolated_account_dirs does that later.
  const Case cases[] = {
      {"[[accounts.records]]\nid='work'\nconfig_dir='~/alt'\n", home, {{"work", "/u/alt"}}},
      {"[[accounts.records]]\nid='work'\nconfig_dir='~/alt'\n", std::nullopt, {}},
      {"[[accounts.records]]\nid='t'\nconfig_dir='~'\n", home, {{"t", "~"}}},
      {"[[accounts.records]]\nid='s'\nconfig_dir=' /x '\n", home, {{"s", " /x "}}},
      // accounts wins over providers; an accounts table without records yields nothing.
      {"[[accounts.records]]\nid='a'\nconfig_dir='/a'\n[[providers.records]]\nid='p'\nconfig_dir='/p'\n",
       home,
       {{"a", "/a"}}},
      {"[accounts]\nx=1\n[[providers.records]]\nid='p'\nconfig_dir='/p'\n", home, {}},
      {"[[providers.records]]\nid='p'\nconfig_dir='/p'\n", home, {{"p", "/p"}}},
      // Bad records are skipped; the rest of the file still counts.
      {"accounts.records=['bare', {id='', config_dir='/e'}, {id='b', config_dir='  '}, {id='n', config_dir=3}, "
       "{id='ok', config_dir='/ok'}, {id='ok', config_dir='/again'}]\n",
       home,
       {{"ok", "/ok"}, {"ok", "/again"}}},
      {"not [ toml", home, {}},
  };
  // The TOML text is streamed into the failure message, since the loop would otherwise not show
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(parse_isolated_config_dirs(c.toml, c.home), c.want) << c.toml;
}

TEST(ClaudeConfigDirs, FilesInOrderFirstNameWins) {
  auto root = t::tree();
  auto proj = root / "proj";
  auto home = root / "home";
  t::write_file(proj / ".jiv" / "config.toml", "[[accounts.records]]\nid='work'\nconfig_dir='/proj-work'\n");
  // This file is reached through JIV_GLOBAL_SETTINGS_PATH, which names settings.yaml in the same
  // directory. Only the parent of that path is used, so settings.yaml itself need not exist.
  t::write_file(
      root / "etc" / "config.toml",
      "[[accounts.records]]\nid='g'\nconfig_dir='/g'\n[[accounts.records]]\nid='work'\nconfig_dir='/g-work'\n");
  t::write_file(home / ".jiv" / "config.toml",
                "[[accounts.records]]\nid='work'\nconfig_dir='~/w'\n"
                "[[accounts.records]]\nid='h'\nconfig_dir='~/h'\n");
  t::EnvScope e({{"HOME", home.string()}, {"JIV_GLOBAL_SETTINGS_PATH", (root / "etc" / "settings.yaml").string()}});
  auto old = fs::current_path();
  // The project file is looked up from the working directory, which belongs to the whole process.
  // It is put back right after the call so that later tests do not run from inside this tree.
  fs::current_path(proj);
  auto got = isolated_account_dirs();
  fs::current_path(old);
  // 'work' is named by three files and keeps the project's directory. The global file then adds
  // only 'g' and the home file only 'h', whose "~/h" expands against HOME.
  EXPECT_EQ(got, (std::vector<AccountDir>{{"work", "/proj-work"}, {"g", "/g"}, {"h", home / "h"}}));

  // A broken project file is passed over; the others are still read.
  t::write_file(proj / ".jiv" / "config.toml", "accounts = [ {");
  fs::current_path(proj);
  got = isolated_account_dirs();
  fs::current_path(old);
  // With the project file contributing nothing, 'work' takes the global directory. It also moves
  // behind 'g', because the result follows file order and then record order.
  EXPECT_EQ(got, (std::vector<AccountDir>{{"g", "/g"}, {"work", "/g-work"}, {"h", home / "h"}}));
}

TEST(ClaudeHome, PathsFromTheEnvironment) {
  auto root = t::tree();
  auto home = root / "h";
  t::write_file(home / ".jiv" / "config.toml",
                "[[accounts.records]]\nid='a'\nconfig_dir='" + (root / "a").string() + "'\n");
  {
    t::EnvScope e({{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", "/c"}, {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
    auto h = ClaudeHome::from_env();
    // The order is the default directory under HOME, then CLAUDE_CONFIG_DIR, then the isolated
    // account read from the home configuration file.
    EXPECT_EQ(h.project_dirs(),
              (std::vector<fs::path>{home / ".claude" / "projects", "/c/projects", root / "a" / "projects"}));
  }
  {
    t::EnvScope e({{"HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", ""}});
    auto h = ClaudeHome::from_env();
    EXPECT_EQ(h.projects_dir(), "./.claude/projects");
    // An empty CLAUDE_CONFIG_DIR adds no directory, unlike the empty CLAUDE_DIR_OVERRIDE above,
    // which is taken as a path.
    EXPECT_TRUE(h.config_dirs.empty());
  }
  // An empty HOME differs from an absent one: joining onto an empty path gives ".claude/projects",
  // without the "./" of the previous block.
  t::EnvScope e("HOME", "");
  EXPECT_EQ(ClaudeHome::from_env().projects_dir(), ".claude/projects");
}

TEST(ClaudeHome, SessionsDirsAndRecords) {
  auto root = t::tree();
  ClaudeHome h;
  h.home = root / "h";
  // The default directory named twice, and a link to it: listed once when it exists.
  fs::create_directories(h.home / ".claude" / "sessions");
  fs::create_symlink(h.home / ".claude", root / "link");
  // Of these five entries, the first two resolve to the default directory and collapse into it.
  // The other three do not exist at this point, yet each is still listed, so a missing directory
  // is neither dropped nor merged with another missing one.
  h.config_dirs = {h.home / ".claude", root / "link", root / "gone1", root / "gone2", root / "other"};
  EXPECT_EQ(h.sessions_dirs(), (std::vector<fs::path>{h.home / ".claude" / "sessions", root / "gone1" / "sessions",
                                                      root / "gone2" / "sessions", root / "other" / "sessions"}));
  auto s1 = h.home / ".claude" / "sessions";
  t::write_file(s1 / "b.json", "{}");
  t::write_file(s1 / "a.json", "{}");
  t::write_file(s1 / "a.txt", "{}");
  // The suffix match is case-sensitive, so this file is left out, as are a.txt and the bare
  // ".json" with nothing before the suffix.
  t::write_file(s1 / "A.JSON", "{}");
  t::write_file(s1 / ".json", "{}");
  // A directory with a matching name is expected in the result too: records are picked by name,
  // not by file type.
  fs::create_directories(s1 / "c.json");
  t::write_file(root / "other" / "sessions" / "0.json", "{}");
  // Names are sorted within one directory, but the directories keep their own order. That is why
  // 0.json comes last although it would sort first overall.
  EXPECT_EQ(h.session_records(), (std::vector<fs::path>{s1 / "a.json", s1 / "b.json", s1 / "c.json",
                                                        root / "other" / "sessions" / "0.json"}));
}

TEST(ClaudeHome, JobsDirAndRoster) {
  auto root = t::tree();
  ClaudeHome h;
  h.home = root / "h";
  h.config_dirs = {root / "a"};
  // The job directory exists nowhere yet, so the answer falls back to the default directory. The
  // next two steps create it under the account and then under the default, showing that an
  // existing one is preferred and that the default wins when both exist.
  EXPECT_EQ(h.jobs_dir_for("ab12cd34"), h.home / ".claude" / "jobs" / "ab12cd34");
  fs::create_directories(root / "a" / "jobs" / "ab12cd34");
  EXPECT_EQ(h.jobs_dir_for("ab12cd34"), root / "a" / "jobs" / "ab12cd34");
  fs::create_directories(h.home / ".claude" / "jobs" / "ab12cd34");
  EXPECT_EQ(h.jobs_dir_for("ab12cd34"), h.home / ".claude" / "jobs" / "ab12cd34");
  {
    t::EnvScope e("JIV_CLAUDE_DAEMON_DIR", "/d");
    EXPECT_EQ(h.daemon_roster_path(), "/d/roster.json");
  }
  {
    t::EnvScope e("JIV_CLAUDE_DAEMON_DIR", "");
    // An empty variable is still taken as the directory, which leaves a path relative to the
    // working directory.
    EXPECT_EQ(h.daemon_roster_path(), "roster.json");
  }
  t::EnvScope e("JIV_CLAUDE_DAEMON_DIR", std::nullopt);
  // The fallback starts from h.home, and the extra entry in config_dirs has no influence on it.
  EXPECT_EQ(h.daemon_roster_path(), h.home / ".claude" / "daemon" / "roster.json");
}

TEST(ClaudeHome, ListedJobFromAHeldListing) {
  // Builds a ClaudeHome that already holds a snapshot, so listed_job can be tested against chosen
  // rows, warnings and the unknown flag.
  auto listing = [](std::vector<ClaudeAgentRow> rows, std::vector<std::string> warnings, bool unknown) {
    ClaudeAgentsSnapshot s;
    s.rows = std::move(rows);
    s.warnings = std::move(warnings);
    s.unknown = unknown;
    ClaudeHome h;
    h.listing = s;
    return h;
  };
  auto running = listing({ClaudeAgentRow::make("ab12cd34", "Running")}, {}, false).listed_job("ab12cd34", {});
  ASSERT_TRUE(std::holds_alternative<JobListing::Listed>(running.v));
  // The row was made with "Running"; the state comes back in lower case.
  EXPECT_EQ(std::get<JobListing::Listed>(running.v).state, "running");
  EXPECT_TRUE(running.is_running());
  for (const char* done : {"done", "failed", "stopped"})
    EXPECT_FALSE(listing({ClaudeAgentRow::make("ab12cd34", done)}, {}, false).listed_job("ab12cd34", {}).is_running());
  // A row without a state is listed but does not count as running.
  EXPECT_FALSE(
      listing({ClaudeAgentRow::make("ab12cd34", std::nullopt)}, {}, false).listed_job("ab12cd34", {}).is_running());

  auto other = std::vector<ClaudeAgentRow>{ClaudeAgentRow::make("ffff0000", "running")};
  EXPECT_TRUE(std::holds_alternative<JobListing::NotListed>(listing(other, {}, false).listed_job("ab12cd34", {}).v));
  // A blank warning does not weaken the listing, so the absent job is still reported as NotListed.
  EXPECT_TRUE(std::holds_alternative<JobListing::NotListed>(listing(other, {""}, false).listed_job("ab12cd34", {}).v));
  // A real warning means a row may have been lost, and that row could be this job. Its absence
  // then proves nothing, so the answer is Unknown.
  EXPECT_TRUE(std::holds_alternative<JobListing::Unknown>(
      listing(other, {"claude agents row 1 is not an object; skipped"}, false).listed_job("ab12cd34", {}).v));
  EXPECT_TRUE(std::holds_alternative<JobListing::Unknown>(listing({}, {"boom"}, true).listed_job("ab12cd34", {}).v));
}

TEST(ClaudeHome, CwdSlug) {
  EXPECT_EQ(jiv::claude_ask::claude_cwd_slug("/Users/me/src/my.app"), "-Users-me-src-my-app");
  EXPECT_EQ(jiv::claude_ask::claude_cwd_slug("a/b"), "a-b");
  // The byte 0xff is not valid UTF-8 and becomes the three-byte replacement character U+FFFD,
  // while the space is kept.
  EXPECT_EQ(jiv::claude_ask::claude_cwd_slug("/x\xff y"), "-x\xef\xbf\xbd y");
}
