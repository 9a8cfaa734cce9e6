/*
 * Exercises the stamps, the bypass row and the preflight script with real files, a real git
 * repository and small shell scripts in place of the programs that are called. Two table tests
 * cover the pure naming rules; the fixture tests check out a branch, act through a PushCtx and
 * then look at what is left on disk. Modes are set explicitly wherever the outcome hangs on them,
 * so that the umask does not decide a test.
 */
#include "pr/push/stamps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "pr/push/gh_checks.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::pr_push {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using pr_rebase::testing::GitRepo;

TEST(Stamps, TheDirectoryTable) {
  const std::string tmp = fs::temp_directory_path().string();
  struct Case {
    std::optional<std::string> jiv_home, home;
    std::string dir;
  };
  // JIV_HOME wins over HOME and gets no ".jiv" part of its own; the last row reaches the per-user
  // fallback.
  const Case cases[] = {
      {"/j", "/h", "/j/push-stamps"},
      {"/j", std::nullopt, "/j/push-stamps"},
      {std::nullopt, "/h", "/h/.jiv/push-stamps"},
      {std::nullopt, std::nullopt, (fs::path(tmp) / (".jiv-push-stamps-" + std::to_string(::geteuid()))).string()},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"JIV_HOME", c.jiv_home}, {"HOME", c.home}});
    EXPECT_EQ(default_stamps_dir().string(), c.dir);
  }
}

TEST(Stamps, SanitisedNames) {
  struct Case {
    const char* branch;
    const char* name;
  };
  // The euro sign is three bytes but gives one "_", and the slash after it gives the second, hence
  // "__x".
  const Case cases[] = {
      {"feat/a b", "feat_a_b"}, {"a.b-c_D9", "a.b-c_D9"}, {"caf\xc3\xa9", "caf_"}, {"\xe2\x82\xac/x", "__x"},
      {"", ""},                 {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitise_branch(c.branch), c.name) << c.branch;
}

// Gives each test its own repository and a context whose stamps directory is only named, not made,
// so that write_stamp has to create it.
class StampRepo : public ::testing::Test {
 protected:
  PushCtx ctx() const {
    PushCtx c;
    c.cwd = repo.work();
    c.stamps_dir = t::tree() / "state/push-stamps";
    return c;
  }
  std::optional<std::uint64_t> age(const fs::path& dir, const std::string& branch) const {
    // Reads the age five seconds ahead of the clock, so a stamp written a moment ago cannot count
    // as lying in the future. Its age then comes out near 5, and the test below accepts 4 to leave
    // room for rounding down.
    return stamp_age_secs(dir, branch, std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  GitRepo repo;
};

TEST_F(StampRepo, AStampIsWrittenOwnerOnlyAndReadBack) {
  repo.git({"checkout", "-q", "-b", "feat/a+b"});
  write_stamp(ctx());
  // Both the "/" and the "+" of the branch turn into "_".
  const fs::path stamp = ctx().stamps_dir / "feat_a_b.stamp";
  ASSERT_TRUE(fs::exists(stamp));
  EXPECT_EQ(t::mode_of(ctx().stamps_dir), 0700u);
  EXPECT_EQ(t::mode_of(stamp), 0600u);
  EXPECT_EQ(fs::file_size(stamp), 0u);
  const auto a = age(ctx().stamps_dir, "feat/a+b");
  ASSERT_TRUE(a);
  EXPECT_GE(*a, 4u);
  EXPECT_EQ(age(ctx().stamps_dir, "other"), std::nullopt);
}

TEST_F(StampRepo, ASharedOrForeignDirectoryOrALinkedStampIsNeverUsed) {
  repo.git({"checkout", "-q", "-b", "feat"});
  PushCtx shared = ctx();
  shared.stamps_dir = t::tree() / "shared";
  fs::create_directories(shared.stamps_dir);
  // Mode 0777 sets group and other bits, which is what makes the directory unfit.
  fs::permissions(shared.stamps_dir, fs::perms::all);
  write_stamp(shared);
  EXPECT_FALSE(fs::exists(shared.stamps_dir / "feat.stamp")) << "a directory others may write is refused";
  // Puts a stamp there by hand, so that the missing age can only come from the refused directory
  // and not from a missing file.
  t::write_file(shared.stamps_dir / "feat.stamp", "");
  EXPECT_EQ(age(shared.stamps_dir, "feat"), std::nullopt) << "and no stamp is read from it";

  PushCtx linked = ctx();
  fs::create_directories(t::tree() / "real");
  // The target is private and would pass by itself, so the refusal below rests on the link alone.
  fs::permissions(t::tree() / "real", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(t::tree() / "real", t::tree() / "link");
  linked.stamps_dir = t::tree() / "link";
  write_stamp(linked);
  EXPECT_FALSE(fs::exists(t::tree() / "real/feat.stamp")) << "a linked directory is refused";

  // A stamp that is a link to a file elsewhere is neither written through nor read.
  PushCtx own = ctx();
  fs::create_directories(own.stamps_dir);
  // This directory passes the test, which leaves the open of the stamp itself as the step that has
  // to refuse the link.
  fs::permissions(own.stamps_dir, fs::perms::owner_all, fs::perm_options::replace);
  t::write_file(t::tree() / "victim", "keep");
  fs::create_symlink(t::tree() / "victim", own.stamps_dir / "feat.stamp");
  write_stamp(own);
  // An open that followed the link would have truncated the file to nothing.
  EXPECT_EQ(t::read_file(t::tree() / "victim"), "keep");
  EXPECT_EQ(age(own.stamps_dir, "feat"), std::nullopt);
}

TEST_F(StampRepo, TheBypassRowGoesThroughJivAndAMissingJivIsIgnored) {
  repo.git({"checkout", "-q", "-b", "feat/x"});
  PushCtx c = ctx();
  c.jiv_bin = (t::tree() / "bin/jiv").string();
  // Writes one argument per line and then the working directory, so the comparison below shows
  // where each argument ends as well as where the program ran.
  t::write_file(c.jiv_bin, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + (t::tree() / "jiv.argv").string() +
                               "'\npwd >> '" + (t::tree() / "jiv.argv").string() + "'\n");
  fs::permissions(c.jiv_bin, fs::perms::owner_all);
  emit_bypass_row(c);
  EXPECT_EQ(t::read_file(t::tree() / "jiv.argv"),
            "doctor\nevent\nemit\npush_debounce_bypass\n--json\n{\"branch\":\"feat/x\"}\n" +
                fs::canonical(repo.work()).string() + "\n");
  c.jiv_bin = (t::tree() / "no-jiv").string();
  emit_bypass_row(c);  // nothing to see, nothing thrown
}

TEST_F(StampRepo, ThePreflightRunner) {
  const fs::path script = repo.work() / "scripts/ci/preflight.sh";
  EXPECT_EQ(resolve_preflight_runner("git", repo.work()), std::nullopt) << "no script";
  t::write_file(script, "#!/bin/sh\necho checked >&2\nexit 0\n");
  // Mode 0600: the file exists, but 0111 finds no bit in it.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(resolve_preflight_runner("git", repo.work() / "scripts"), std::nullopt)
      << "a script with no execute bit is absent";
  // Mode 0601 now, where the single bit for others is enough for the lookup.
  fs::permissions(script, fs::perms::others_exec, fs::perm_options::add);
  auto runner = resolve_preflight_runner("git", repo.work() / "scripts");
  ASSERT_TRUE(runner) << "any execute bit will do, from any directory of the checkout";
  EXPECT_EQ(fs::canonical(*runner), fs::canonical(script));
  // The owner's own execute bit is needed to run the script, since the bit for others does not
  // apply to the owner.
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
  auto run = run_preflight(*runner, repo.work());
  EXPECT_TRUE(run.passed);

  t::write_file(script, "#!/bin/sh\necho 'lint: 3 errors' >&2\nexit 1\n");
  run = run_preflight(*runner, repo.work());
  EXPECT_FALSE(run.passed);
  EXPECT_EQ(run.err, "lint: 3 errors\n");

  // Sleeps 30 seconds against a limit of 300 milliseconds, so the run ends by the limit and gives
  // the same text as a failed start.
  t::write_file(script, "#!/bin/sh\nsleep 30\n");
  run = run_preflight(*runner, repo.work(), std::chrono::milliseconds(300));
  EXPECT_FALSE(run.passed) << "a script past its bound is red";
  EXPECT_EQ(run.err, "preflight spawn failed");

  // Here git itself fails, so the lookup ends before any script path is built.
  EXPECT_EQ(resolve_preflight_runner("git", t::tree()), std::nullopt) << "outside a checkout";
}

}  // namespace
}  // namespace jiv::pr_push
