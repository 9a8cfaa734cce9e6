/*
 * Exercises the session-end readers in three ways: pure parsers run over tables of inputs, git
 * readers run against small repositories built with real git commands, and file readers run
 * against configurations written into the test's tree. Environment variables are set or cleared
 * through EnvScope, so that the machine's own values do not decide a result. Several tests build
 * up state step by step, and later expectations rely on what earlier lines left on disk.
 */
#include "session/lifecycle/finalize_util.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Each URL goes through all three parsers, because they accept different amounts of path: a
// repository name needs one segment, owner/repo needs two, and an identity needs a host as well.
TEST(RepoIdentity, FromRemoteUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> slug, identity, owner_repo;
  };
  // For gitlab.com/group/sub/name.git the identity keeps every group while owner/repo keeps just
  // "sub/name". Digits right after the host's colon do not count as an owner in an identity: 2222
  // is dropped from the ssh URL, and "git@host:123/repo.git" has none, though the plain split
  // still answers "123/repo". A last segment of ".git" leaves an empty name, so all three answer
  // none.
  const Case cases[] = {
      {"git@github.com:Owner/Repo.git", "Repo", "github.com/owner/repo", "Owner/Repo"},
      {"https://user:pw@GitHub.COM/owner/repo/", "repo", "github.com/owner/repo", "owner/repo"},
      {"ssh://git@host.example:2222/owner/repo.git", "repo", "host.example/owner/repo", "owner/repo"},
      {"https://gitlab.com/group/sub/name.git", "name", "gitlab.com/group/sub/name", "sub/name"},
      {"/srv/git/repo.git", "repo", std::nullopt, "git/repo"},
      {"file:///srv/git/repo.git", "repo", std::nullopt, "git/repo"},
      {"https://host/only", "only", std::nullopt, "host/only"},
      {"git@host:123/repo.git", "repo", std::nullopt, "123/repo"},
      {"plainword", "plainword", std::nullopt, std::nullopt},
      {"https://host/owner/.git", std::nullopt, std::nullopt, std::nullopt},
  };
  // The URL is printed with each failure, since the line number alone would not tell which row
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(slug_from_url(c.url), c.slug) << c.url;
    EXPECT_EQ(repo_identity_from_url(c.url), c.identity) << c.url;
    EXPECT_EQ(owner_repo_from_url(c.url), c.owner_repo) << c.url;
  }
}

TEST(FinalizeUtil, GitSettingsEnvAndTime) {
  fs::path repo = tree() / "repo";
  fs::create_directories(repo);
  // An assertion, not an expectation: the git reads below mean nothing if the repository could not
  // be set up.
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q . && git remote add origin git@github.com:o/r.git").c_str()), 0);
  EXPECT_EQ(slug_from_git_remote(repo), "r");
  EXPECT_EQ(owner_repo_from_git_remote(repo), "o/r");
  EXPECT_EQ(repo_identity_from_git_remote(repo), "github.com/o/r");
  // A directory that does not exist makes the git call fail, which comes back as none and not as
  // an exception.
  EXPECT_FALSE(slug_from_git_remote(tree() / "nowhere"));
  // One file holds three kinds of setting: "NULL" counts as unset despite its case, a number is
  // not a string and is passed over, and a plain path is returned.
  write_file(tree() / "c.toml", "[paths]\nhandoffs_dir = \"NULL\"\nnumber = 3\nok = \"/h\"\n");
  EXPECT_FALSE(read_path_setting(tree() / "c.toml", "handoffs_dir"));
  EXPECT_FALSE(read_path_setting(tree() / "c.toml", "number"));
  EXPECT_EQ(read_path_setting(tree() / "c.toml", "ok"), "/h");
  // JIV_HOME has to be unset here, because it would outrank the project root in the
  // loop_state_root checks below. The blank before "Null" shows that trimming comes before the
  // null test.
  jiv::testing::EnvScope env({{"JIV_CONFIG", " Null"}, {"JIV_HOME", std::nullopt}});
  EXPECT_FALSE(env_dir_unless_null("JIV_CONFIG"));
  // One o'clock at offset +01:00 is midnight UTC, so the offset must be subtracted to reach 0.
  EXPECT_EQ(parse_utc_epoch("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(loop_state_root(fs::path("/p")), fs::path("/p/.jiv"));
  EXPECT_FALSE(loop_state_root(std::nullopt));
}

TEST(ProjectIdentity, ProjectIdAndName) {
  struct Id {
    std::string toml;
    std::optional<std::string> id;
  };
  // Letters, digits, "_", "-" and "." pass. A blank, a slash, an empty string, a number and a file
  // that does not parse all give none, never an error.
  const Id ids[] = {
      {"[project]\nid = \"my_proj-2.0\"\n", "my_proj-2.0"},
      {"[project]\nid = \"my proj\"\n", std::nullopt},
      {"[project]\nid = \"a/b\"\n", std::nullopt},
      {"[project]\nid = \"\"\n", std::nullopt},
      {"[project]\nid = 7\n", std::nullopt},
      {"not [ toml", std::nullopt},
  };
  for (const auto& c : ids) {
    write_file(tree() / "id.toml", c.toml);
    EXPECT_EQ(read_project_id(tree() / "id.toml"), c.id) << c.toml;
  }
  EXPECT_FALSE(read_project_id(tree() / "missing.toml"));

  auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()); };
  // The first usable id of the settings, project and home files wins; an
  // unusable one passes to the next file.
  fs::path home = tree() / "home", proj = tree() / "proj";
  write_file(home / ".jiv" / "config.toml", "[project]\nid = \"from-home\"\n");
  // The project's id holds a blank, so the lookup must move on to the home file and not stop at
  // the first file that has an id.
  write_file(proj / ".jiv" / "config.toml", "[project]\nid = \"bad id\"\n");
  EXPECT_EQ(resolve_project_name(std::nullopt, home, proj), "from-home");
  write_file(tree() / "explicit.toml", "[project]\nid = \"explicit\"\n");
  EXPECT_EQ(resolve_project_name(tree() / "explicit.toml", home, proj), "explicit");
  // Then the origin's repository name, in its own case.
  fs::path app = tree() / "app";
  fs::create_directories(app);
  // The empty commit is needed because a new worktree branch must start from one. The user name
  // and mail are given inline so that the commit works without any git configuration on the
  // machine.
  ASSERT_EQ(sh("cd '" + app.string() + "' && git init -q -b main . && git -c user.name=t -c user.email=t@t commit -q "
               "--allow-empty -m one && git worktree add -q '" + (tree() / "linked").string() + "' -b side"),
            0);
  // A linked worktree without an origin is named after the main checkout.
  EXPECT_EQ(resolve_project_name(std::nullopt, std::nullopt, tree() / "linked"), "app");
  // The origin is added only after the worktree check: linked worktrees share the repository's
  // remotes, so an earlier origin would have named "linked" as "Repo" too.
  ASSERT_EQ(sh("cd '" + app.string() + "' && git remote add origin git@github.com:Owner/Repo.git"), 0);
  EXPECT_EQ(resolve_project_name(std::nullopt, std::nullopt, app), "Repo");
  // Outside any checkout, the directory's own name, and at the root "project".
  fs::create_directories(tree() / "plain-dir");
  EXPECT_EQ(resolve_project_name(std::nullopt, std::nullopt, tree() / "plain-dir"), "plain-dir");
  EXPECT_EQ(resolve_project_name(std::nullopt, std::nullopt, "/"), "project");
}

TEST(ProjectIdentity, VaultAndTheTemporaryStray) {
  fs::path home = tree() / "vhome", proj = tree() / "vproj";
  struct Case {
    std::string home_toml, project_toml;
    std::optional<std::string> vault;
  };
  // The two settings are decided separately, with the project before the home. In the first row
  // the home enables and the project names the vault; in the third the project's false beats the
  // home's true. A non-boolean "yes" or no enabled setting at all leaves the vault off, and a
  // vault of "null" falls through to "Home".
  const Case cases[] = {
      {"[obsidian]\nenabled = true\n", "[obsidian]\nvault = \"Notes\"\n", "Notes"},
      {"[obsidian]\nenabled = \"yes\"\n", "[obsidian]\nvault = \"Notes\"\n", std::nullopt},
      {"[obsidian]\nenabled = true\nvault = \"Home\"\n", "[obsidian]\nenabled = false\nvault = \"Proj\"\n",
       std::nullopt},
      {"[obsidian]\nvault = \"Home\"\n", "[obsidian]\nenabled = true\nvault = \"null\"\n", "Home"},
      {"", "[obsidian]\nvault = \"Notes\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(home / ".jiv" / "config.toml", c.home_toml);
    write_file(proj / ".jiv" / "config.toml", c.project_toml);
    EXPECT_EQ(resolve_obsidian_vault({proj / ".jiv" / "config.toml", home / ".jiv" / "config.toml"}), c.vault)
        << c.home_toml << " / " << c.project_toml;
  }
  const fs::path h = "/home/u";
  EXPECT_EQ(resolve_vault_root("~/Notes", h), fs::path("/home/u/Notes"));
  EXPECT_EQ(resolve_vault_root("~", h), h);
  EXPECT_EQ(resolve_vault_root("/abs/v", std::nullopt), fs::path("/abs/v"));
  // A relative vault is taken from the home, not from the working directory, so without a home it
  // has no answer.
  EXPECT_EQ(resolve_vault_root("Notes", h), fs::path("/home/u/Notes"));
  EXPECT_FALSE(resolve_vault_root("Notes", std::nullopt));
  EXPECT_FALSE(resolve_vault_root("~/Notes", std::nullopt));

  // Under a temporary root, a checkout with neither an id nor an origin is a
  // stray; an id or an origin makes it a real project.
  fs::path tmp = fs::path("/tmp") / ("jiv-stray-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  jiv::testing::EnvScope env({{"TMPDIR", std::nullopt}});
  EXPECT_TRUE(vault_write_is_temp_stray(std::nullopt, tmp));
  write_file(tmp / ".jiv" / "config.toml", "[project]\nid = \"real\"\n");
  EXPECT_FALSE(vault_write_is_temp_stray(std::nullopt, tmp));
  // The id is removed before the origin is added, so that the next check rests on the origin
  // alone.
  fs::remove_all(tmp / ".jiv");
  ASSERT_EQ(std::system(("cd '" + tmp.string() + "' && git init -q . && git remote add origin https://h/o/r.git").c_str()), 0);
  EXPECT_FALSE(vault_write_is_temp_stray(std::nullopt, tmp));
  fs::remove_all(tmp);
  // This place has no id or origin either, but it is not under a temporary root, and so is not a
  // stray.
  EXPECT_FALSE(vault_write_is_temp_stray(std::nullopt, "/usr/share"));
}

TEST(FinalizeUtil, RunLogLeavesALinkedOldLogAlone) {
  fs::path cwd = tree() / "w";
  fs::create_directories(cwd / ".jiv");
  // The link's target is never created, so the old log is a dangling link, which must be neither
  // moved nor answered.
  fs::create_symlink(tree() / "elsewhere.jsonl", cwd / ".jiv" / "run-log.jsonl");
  fs::path p = run_log_path(cwd);
  EXPECT_EQ(p.filename(), "run-log.jsonl");
  EXPECT_NE(p, cwd / ".jiv" / "run-log.jsonl");
  fs::remove(cwd / ".jiv" / "run-log.jsonl");
  // With a regular file in the link's place the move happens, and the answer stays the same path
  // as before, now holding the old content.
  write_file(cwd / ".jiv" / "run-log.jsonl", "old\n");
  fs::path moved = run_log_path(cwd);
  EXPECT_EQ(moved, p);
  EXPECT_EQ(jiv::testing::read_file(moved), "old\n");
}

}  // namespace
}  // namespace jiv::finalize
