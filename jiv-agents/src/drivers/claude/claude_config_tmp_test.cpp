#include "drivers/claude/claude_config_tmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "base/testkit/test_env.h"

namespace jiv::claude_config_tmp {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono;

// A pid that named a process a moment ago and names none now.
uint32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

void set_mtime(const fs::path& p, system_clock::time_point when) {
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::map<std::string, std::string> outcomes(const SweepResult& r) {
  std::map<std::string, std::string> out;
  for (const auto& row : r.rows) out[row.path.filename().string()] = row.outcome;
  return out;
}

TEST(ClaudeConfigTmp, WriterPidFromName) {
  struct Case {
    const char* name;
    std::optional<uint32_t> want;
  } cases[] = {
      {".claude.json.tmp.", std::nullopt},        {".claude.json.tmp.123", 123u},
      {".claude.json.tmp.123.abc", 123u},         {".claude.json.tmp.+7", 7u},
      {".claude.json.tmp.abc", std::nullopt},     {".claude.json.tmp.4294967296", std::nullopt},
      {".claude.json.tmp.4294967295", 4294967295u}, {".claude.json.tmp.-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(writer_pid(c.name), c.want) << c.name;
}

TEST(ClaudeConfigTmp, OutcomesOfOneDirectory) {
  fs::path dir = t::tree() / "claude";
  t::EnvScope env({{"CLAUDE_CONFIG_DIR", dir.string()}, {"HOME", (t::tree() / "home").string()}});
  const auto now = system_clock::now();
  const uint32_t dead = dead_pid();
  const std::string d = std::to_string(dead);
  const std::map<std::string, system_clock::time_point> files = {
      {".claude.json.tmp.", now - hours(5)},
      {".claude.json.tmp.abc", now - hours(5)},
      {".claude.json.tmp.1", now - hours(5)},  // init: alive, of another user for an ordinary test run
      {".claude.json.tmp." + d + ".x", now - hours(5)},
      {".claude.json.tmp." + d + ".young", now - milliseconds(3599500)},
      {".claude.json.tmp." + d + ".future", now + hours(1)},
      {".claude.json.tmp-" + d, now - hours(5)},
      {".claude.json.tmp", now - hours(5)},
  };
  for (const auto& [name, when] : files) {
    t::write_file(dir / name, "12345");
    set_mtime(dir / name, when);
  }
  fs::path target = t::tree() / "target";
  t::write_file(target, "keep me");
  fs::create_symlink(target, dir / (".claude.json.tmp." + d + ".link"));
  set_mtime(dir / (".claude.json.tmp." + d + ".link"), now - hours(5));

  for (bool apply : {false, true}) {
    auto r = sweep_with_min_age(apply, now, seconds(3600));
    auto got = outcomes(r);
    const std::map<std::string, std::string> want = {
        {".claude.json.tmp.", "kept: no pid in name"},
        {".claude.json.tmp.abc", "kept: no pid in name"},
        {".claude.json.tmp.1", "kept: pid alive"},
        {".claude.json.tmp." + d + ".x", apply ? "removed" : "dry-run: pass --apply to remove"},
        {".claude.json.tmp." + d + ".young", "kept: age 3599s is under the 3600s floor"},
        {".claude.json.tmp." + d + ".future", "kept: age 0s is under the 3600s floor"},
    };
    EXPECT_EQ(got, want) << "apply " << apply;
    ASSERT_EQ(r.reclaimable, std::vector<fs::path>{dir / (".claude.json.tmp." + d + ".x")});
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(r.kept, 5u);
  }
  EXPECT_FALSE(fs::exists(dir / (".claude.json.tmp." + d + ".x")));
  EXPECT_TRUE(fs::is_symlink(dir / (".claude.json.tmp." + d + ".link")));
  EXPECT_EQ(t::read_file(target), "keep me");
  EXPECT_TRUE(fs::exists(dir / ".claude.json.tmp"));
  EXPECT_TRUE(fs::exists(dir / (".claude.json.tmp-" + d)));
}

TEST(ClaudeConfigTmp, DirectoryReachedTwiceIsSweptOnce) {
  fs::path home = t::tree() / "home";
  fs::path account = t::tree() / "account";
  fs::create_directories(account);
  fs::create_directory_symlink(account, t::tree() / "alias");
  t::write_file(home / ".jiv/config.toml",
                "[[accounts.records]]\nid='a'\nconfig_dir='" + account.string() + "'\n");
  t::EnvScope env({{"CLAUDE_CONFIG_DIR", (t::tree() / "alias").string()},
                   {"HOME", home.string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}});
  // The account directory is the same one the variable reaches through a link, and
  // $HOME/.claude is not swept while the variable is set.
  EXPECT_EQ(claude_config_dirs(), std::vector<fs::path>{t::tree() / "alias"});
  t::write_file(home / ".claude/.claude.json.tmp.99", "x");
  const std::string name = ".claude.json.tmp." + std::to_string(dead_pid());
  t::write_file(account / name, "abc");
  set_mtime(account / name, system_clock::now() - hours(2));
  auto r = sweep_with_min_age(false, system_clock::now(), seconds(3600));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].path, t::tree() / "alias" / name);
}

}  // namespace
}  // namespace jiv::claude_config_tmp
