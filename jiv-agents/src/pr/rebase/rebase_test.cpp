/*
 * Checks the conflict guardrails against a table of file lists, and runs the rebase verb
 * in-process against real git repositories. The fixture makes a branch and origin's main change
 * the same lines, calls the verb, then reads its exit code, the JSON on `out` and the messages on
 * `err`. State passes between calls through the repository: a run that ends in 42 leaves the
 * rebase open for a later --continue, so the order of steps inside a test matters. The codes
 * asserted are 0 for clean or resolved, 1 for failures and guardrail refusals, 2 for a dirty tree,
 * 3 for a protected branch and 42 when a resolver is needed.
 */
#include "pr/rebase/rebase.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::pr_rebase {
namespace {

namespace t = jiv::testing;
using testing::GitRepo;
using json_text::Json;

// Builds text with `n` complete conflict regions. Each has three marker lines but counts as one
// conflict, so regions(4) must give a count of 4, not 12.
std::string regions(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<<<<<<< HEAD\na\n=======\nb\n>>>>>>> x\nkeep\n";
  return s;
}

// Refused files pile up over the classes while the reason is overwritten by each later class that
// matches: ".env.local" with "Cargo.lock" refuses both files but reports the lock file reason, and
// "Cargo.lock" with "src/four.rs" reports the mass conflict. Three hunks pass and four are
// refused, which fixes the limit from both sides.
TEST(Guardrails, ClassesInOrderAndTheLastReasonWins) {
  t::write_file(t::tree() / "src/three.rs", regions(3));
  t::write_file(t::tree() / "src/four.rs", regions(4));
  t::write_file(t::tree() / "src/conflict <<<<<<< in name", "");
  struct Case {
    std::vector<std::string> files;
    // Empty when the guardrails must let the whole list through; `refused` is then not looked at.
    std::optional<std::string> reason;
    // The refused files in the order of the input list, without those that passed: "src/three.rs"
    // drops out beside "src/four.rs".
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {{"db/migrations/001.sql", "src/three.rs"}, "migration file in conflict", {"db/migrations/001.sql"}},
      {{"migrations/x.py"}, "migration file in conflict", {"migrations/x.py"}},
      {{"schema.prisma", "app/schema.prisma"}, "migration file in conflict", {"schema.prisma", "app/schema.prisma"}},
      {{"supabase/migrations/1.sql", "x/supabase/migrations/2.ts"}, "migration file in conflict",
       {"supabase/migrations/1.sql", "x/supabase/migrations/2.ts"}},
      {{"db/add_migration_7.sql"}, "migration file in conflict", {"db/add_migration_7.sql"}},
      {{"db/seed.sql"}, std::nullopt, {}},
      {{"a/.env.local", "Cargo.lock"}, "lock file in conflict - hand-resolution required", {"a/.env.local", "Cargo.lock"}},
      {{".env"}, "secret or env file in conflict", {".env"}},
      {{"app/.env"}, std::nullopt, {}},
      {{"secrets/key", "x/secrets/y"}, "secret or env file in conflict", {"secrets/key", "x/secrets/y"}},
      {{"web/yarn.lock", "uv.lock", "poetry.lock", "Gemfile.lock", "package-lock.json"},
       "lock file in conflict - hand-resolution required",
       {"web/yarn.lock", "uv.lock", "poetry.lock", "Gemfile.lock", "package-lock.json"}},
      {{"Cargo.lock.orig"}, std::nullopt, {}},
      {{"x/.gitignore", ".gitattributes"}, "git config file in conflict", {"x/.gitignore", ".gitattributes"}},
      {{"src/three.rs"}, std::nullopt, {}},
      {{"src/four.rs", "src/three.rs"}, "mass conflicts (4 hunks) in src/four.rs - design problem, not merge problem",
       {"src/four.rs"}},
      {{"Cargo.lock", "src/four.rs"}, "mass conflicts (4 hunks) in src/four.rs - design problem, not merge problem",
       {"Cargo.lock", "src/four.rs"}},
      {{"missing.rs"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto got = check_guardrails(c.files, t::tree());
    // Fatal on purpose: past this line both optionals are set or both are empty, so the
    // dereferences below cannot hit an empty one.
    ASSERT_EQ(got.has_value(), c.reason.has_value()) << ::testing::PrintToString(c.files);
    if (!got) continue;
    EXPECT_EQ(got->reason, *c.reason);
    EXPECT_EQ(got->files, c.refused);
  }
  EXPECT_EQ(count_conflict_markers(t::tree() / "src/four.rs"), 4u);
  // The length of 14 takes in the 13 characters of the literal and its closing NUL. The bytes 0xff
  // and 0xfe cannot occur in UTF-8, so the marker in front of them must not be counted.
  t::write_file(t::tree() / "bin.dat", std::string("<<<<<<< a\n\xff\xfe\n", 14));
  EXPECT_EQ(count_conflict_markers(t::tree() / "bin.dat"), 0u) << "not text";
  EXPECT_EQ(basename("a/b/c.lock"), "c.lock");
  EXPECT_EQ(basename("c"), "c");
}

// A checkout on branch "work" whose commits and origin/main's both change
// src/app.rs in two places (and, with `lock`, Cargo.lock in a second commit).
class Rebase : public ::testing::Test {
 protected:
  // Leaves the checkout on "work" with origin's commits not yet fetched. The lock file change sits
  // in a commit of its own after the source change, so a rebase stops at src/app.rs first and
  // meets Cargo.lock only after --continue.
  void diverge(bool lock = false) {
    // The six unchanged lines keep the two edited functions apart, so they are separate changes
    // within one file.
    repo.write("src/app.rs", "fn a() {}\n1\n2\n3\n4\n5\n6\nfn b() {}\n");
    repo.write("Cargo.lock", "base\n");
    repo.commit("app");
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"checkout", "-q", "-b", "work"});
    repo.write("src/app.rs", "fn a() { ours }\n1\n2\n3\n4\n5\n6\nfn b() { ours }\n");
    repo.commit("ours");
    if (lock) {
      repo.write("Cargo.lock", "ours\n");
      repo.commit("our lock");
    }
    repo.commit_on_origin("main", "src/app.rs", "fn a() { theirs }\n1\n2\n3\n4\n5\n6\nfn b() { theirs }\n", "theirs");
    if (lock) repo.commit_on_origin("main", "Cargo.lock", "theirs\n", "their lock");
  }
  // Empties both streams first, so each check sees the output of the latest run alone. A --cwd for
  // the checkout goes in front of the given words, which keeps the verb independent of the test's
  // own directory.
  int verb(const std::vector<std::string>& words) {
    out.str("");
    err.str("");
    std::vector<std::string> all{"--cwd", repo.work().string()};
    all.insert(all.end(), words.begin(), words.end());
    return run_rebase(all, out, err);
  }
  Json report() const { return Json::parse(out.str()); }
  // Git keeps this directory while a merge-based rebase is stopped and removes it on finish or
  // abort, so it tells a waiting rebase from one that was rolled back.
  bool rebasing() const { return std::filesystem::exists(repo.work() / ".git/rebase-merge"); }

  GitRepo repo;
  std::ostringstream out, err;
};

// Walks through the outcomes that involve no conflict. The checkout starts on "main" with an
// untracked file, so the first run meets two reasons to refuse and shows which one comes first.
TEST_F(Rebase, ArgumentsProtectedBranchDirtyAndClean) {
  repo.write("dirt.txt", "x\n");
  EXPECT_EQ(verb({}), 3) << "the protected branch is refused before the tree is looked at";
  EXPECT_EQ(out.str(), R"({"status":"refused","base":"origin/main","reason":"on protected branch 'main'"})" "\n");
  EXPECT_EQ(err.str(), "Error: refusing to rebase on protected branch 'main'\n");

  repo.git({"checkout", "-q", "-b", "work"});
  EXPECT_EQ(verb({"--base", "origin/dev"}), 2) << "an untracked file is dirt";
  EXPECT_EQ(out.str(),
            R"({"status":"dirty","base":"origin/main","reason":"working tree has uncommitted changes"})" "\n")
      << "the two words --base and a ref are ignored";
  // Without this removal the runs below would stop at the dirty check too.
  std::filesystem::remove(repo.work() / "dirt.txt");

  // "work" has no commit of its own, so rebasing it just moves it to this new commit; the subject
  // read from HEAD further down proves the verb fetched it.
  repo.commit_on_origin("main", "other.txt", "o\n", "on origin");
  // A closing --cwd with no word after it does not disturb the run: the checkout named by the
  // earlier --cwd is still the one rebased.
  EXPECT_EQ(verb({"--base=origin/main", "--cwd"}), 0) << err.str();
  EXPECT_EQ(out.str(), R"({"status":"clean","base":"origin/main"})" "\n");
  EXPECT_NE(err.str().find("note: if this rebase resolved a stale base the loop should have caught, tag it: jiv doctor "
                           "event gate-escape stale-base --detail \"hand-rebase\"\n"),
            std::string::npos);
  EXPECT_EQ(repo.read({"log", "-1", "--format=%s", "HEAD"}), "on origin") << "the branch holds the fetched commit";

  EXPECT_EQ(verb({"--base=nosuch"}), 1);
  // The raw string needs the delimiter `j` because the text itself contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(out.str(), R"j({"status":"failed","base":"nosuch","reason":"rebase failed (non-conflict error)"})j" "\n");
  EXPECT_EQ(verb({"--base=--onto=main"}), 1) << "a base that looks like an option is a revision git cannot find";

  // A git program that does not exist gives the spawn failure text as the reason; the case after
  // it starts git but points origin at a missing repository, so git's own "fatal: " message comes
  // through instead.
  EXPECT_EQ(verb({"--git-bin", (t::tree() / "no-git").string()}), 1);
  EXPECT_EQ(report()["status"], "fetch_failed");
  EXPECT_TRUE(report()["reason"].get<std::string>().starts_with("git spawn failed: ")) << out.str();

  repo.git({"remote", "set-url", "origin", (t::tree() / "gone.git").string()});
  EXPECT_EQ(verb({}), 1);
  EXPECT_EQ(report()["status"], "fetch_failed");
  EXPECT_TRUE(report()["reason"].get<std::string>().starts_with("fatal: ")) << out.str();
}

// Follows one conflict through its whole life: stop, a --continue that comes too early, a staged
// resolution, the finish, and a --continue with nothing left to continue.
TEST_F(Rebase, ConflictsGoToTheResolverThenContinueResolves) {
  diverge();
  EXPECT_EQ(verb({}), 42) << err.str();
  const Json r = report();
  EXPECT_EQ(r["status"], "needs_resolver");
  EXPECT_EQ(r["files"], Json::parse(R"(["src/app.rs"])"));
  // Two plus signs mark a line found in neither side of the merge, as git's combined diff shows
  // conflict markers.
  EXPECT_NE(r["diff_preview"].get<std::string>().find("++<<<<<<< "), std::string::npos) << r.dump();
  // Compares the keys in the order the report holds them. The expected order is not alphabetical,
  // so a JSON type that sorts its keys would fail here.
  EXPECT_EQ(std::vector<std::string>({"status", "base", "files", "diff_preview"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : r.items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_NE(err.str().find("Conflicts detected; guardrails passed. Caller must invoke conflict-resolver agent.\n"),
            std::string::npos);
  EXPECT_TRUE(rebasing()) << "the rebase waits for the resolver";

  EXPECT_EQ(verb({"--continue"}), 42) << "nothing staged yet: the conflict is still there";
  EXPECT_EQ(report()["status"], "needs_resolver");

  repo.write("src/app.rs", "fn a() { both }\n1\n2\n3\n4\n5\n6\nfn b() { both }\n");
  repo.git({"add", "src/app.rs"});
  EXPECT_EQ(verb({"--continue"}), 0) << err.str();
  EXPECT_EQ(report()["status"], "resolved");
  // One commit was replayed, so one entry is expected. The check is fatal because the next line
  // indexes the first entry.
  ASSERT_EQ(report()["resolution_commits"].size(), 1u) << out.str();
  EXPECT_TRUE(report()["resolution_commits"][0].get<std::string>().ends_with(" ours"));
  EXPECT_TRUE(err.str().starts_with("Running git rebase --continue...\n"));
  EXPECT_NE(err.str().find("note: if this rebase resolved"), std::string::npos);

  EXPECT_EQ(verb({"--continue"}), 1) << "no rebase in progress";
  EXPECT_EQ(out.str(), R"({"status":"failed","base":"origin/main","reason":"git rebase --continue failed"})" "\n");
}

// Resolving src/app.rs lets git go on to the second commit, where Cargo.lock conflicts. The
// guardrails must therefore run again on each new stop, and a refusal rolls back the whole rebase,
// including the part already resolved.
TEST_F(Rebase, AGuardrailDuringContinueAborts) {
  diverge(true);
  EXPECT_EQ(verb({}), 42);
  repo.write("src/app.rs", "resolved\n");
  repo.git({"add", "src/app.rs"});
  EXPECT_EQ(verb({"--continue"}), 1);
  EXPECT_EQ(out.str(), R"({"status":"refused","base":"origin/main","reason":"lock file in conflict - hand-resolution )"
                       R"(required","files":["Cargo.lock"]})" "\n");
  EXPECT_NE(err.str().find("Guardrails refused during --continue phase\n"), std::string::npos);
  EXPECT_FALSE(rebasing()) << "aborted";
}

TEST_F(Rebase, GuardrailsAndTheFailSettingAbortPhaseA) {
  diverge(true);
  // The lock file's conflict comes second: phase A stops at the first commit.
  repo.git({"reset", "-q", "--hard", "HEAD~1"});
  // Local "main" still stands at the shared "app" commit, since origin's newer commits were made
  // in another clone. A branch from there with just the lock change makes Cargo.lock the first and
  // sole conflict.
  repo.git({"checkout", "-q", "-b", "lock-first", "main"});
  repo.write("Cargo.lock", "ours\n");
  repo.commit("our lock");
  EXPECT_EQ(verb({}), 1);
  EXPECT_EQ(out.str(), R"({"status":"refused","base":"origin/main","reason":"lock file in conflict - hand-resolution )"
                       R"(required","files":["Cargo.lock"]})" "\n");
  EXPECT_NE(err.str().find("Guardrails refused auto-resolution\n"), std::string::npos);
  EXPECT_FALSE(rebasing());

  // This branch lost its lock commit in the reset above, so src/app.rs is its one conflict and the
  // guardrails pass; what stops the run is the setting.
  repo.git({"checkout", "-q", "work"});
  // Untracked files count as dirt, so the config directory has to be excluded or the runs below
  // would end with 2 before any rebase.
  t::write_file(repo.work() / ".git/info/exclude", ".jiv/\n");
  repo.write(".jiv/config.toml", "[auto_merge]\nconflict_resolution = \"fail\"\n");
  EXPECT_EQ(verb({}), 1);
  EXPECT_EQ(out.str(), R"({"status":"failed","base":"origin/main","reason":"conflicts detected, )"
                       R"(conflict_resolution=fail","files":["src/app.rs"]})" "\n");
  EXPECT_NE(err.str().find("conflict_resolution=fail; aborting rebase\n"), std::string::npos);
  EXPECT_FALSE(rebasing());

  // This run leaves the rebase open, so it has to stay the last step of the test.
  repo.write(".jiv/config.toml", "[auto_merge]\nconflict_resolution = 3\n");
  EXPECT_EQ(verb({}), 42) << "a setting of another type counts as the default";
}

}  // namespace
}  // namespace jiv::pr_rebase
