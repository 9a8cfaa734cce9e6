/*
 * Drives the working directory decision against real git repositories and a shell script in place
 * of the front end. The fixture builds a repository, points JIV_PY at the script and sets a German
 * locale; each test then compares the answer as JSON text. The script records its arguments beside
 * itself, so tests can check what was asked, or that nothing was. FAKE_ENSURE switches it to its
 * failing or main checkout behaviour.
 */
#include "spawn/dispatch/launch_workdir.h"

#include <locale.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::launch_workdir {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

void git(const std::vector<std::string>& args) {
  // The identity is given inline so that commits work on a machine without a git configuration.
  std::vector<std::string> argv = {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = jiv::testing::run(argv);
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

fs::path make_repo() {
  fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  git({"-C", repo.string(), "init", "-q"});
  // The empty commit is needed because the script's git worktree add branches from HEAD, which
  // must name a commit.
  git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "root"});
  paths::reset_process_state();
  return repo;
}

// A stand-in front end whose `workspace worktree ensure` really creates (or finds) a
// git worktree named after the node beside the repository, as the front end does.
// FAKE_ENSURE=main answers the main checkout itself; FAKE_ENSURE=fail fails.
fs::path fake_front_end() {
  fs::path p = jiv::testing::tree() / "bin" / "jiv-py";
  // The argument record is overwritten on each run, so a test sees only the latest call. A found
  // worktree is printed with spaces around it, which makes the resume case fail if the door stops
  // trimming. created=true or created=false goes to stderr, where the door looks for it.
  jiv::testing::write_file(p, R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args"
[ "$1 $2 $3" = "workspace worktree ensure" ] || { echo "unexpected: $*" >&2; exit 9; }
shift 3
while [ $# -gt 0 ]; do
  case "$1" in
    --repo) repo=$2 ;; --name) name=$2 ;; --harness) harness=$2 ;; --branch) branch=$2 ;;
  esac
  shift 2
done
case "$FAKE_ENSURE" in
  main) echo "$repo"; exit 0 ;;
  fail) echo "worktree ensure broke" >&2; exit 4 ;;
esac
wt="$repo.worktrees/$name"
if [ -d "$wt" ]; then echo "created=false" >&2; echo "  $wt  "; exit 0; fi
git -C "$repo" worktree add -q -b "${branch:-$name}" "$wt" >&2 || exit 5
echo "created=true" >&2
echo "$wt"
)");
  // The door starts the script as a program, so it needs the execute bit.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Gives the answer as compact JSON, so a test compares key and text exactly; the note is stored
// only when the caller asks for it.
std::string answer(const Json& payload, std::optional<std::string>* note = nullptr) {
  auto [a, n] = decide(payload);
  if (note) *note = n;
  return json_text::compact_dumps(a);
}

// The door matches git's own messages, so every test runs where git would
// otherwise answer in German; a locale that glibc cannot load falls back to C and
// would hide a door that forgot to ask for English.
constexpr const char* kGermanLocale = "de_DE.UTF-8";

// Members are destroyed in reverse order, so the environment scope ends before the repository path
// goes; both last for the whole test.
class LaunchWorkdir : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo();
    // An empty optional unsets its variable. LANGUAGE must be unset because gettext prefers it
    // over LC_ALL, and a value left there could undo the German setting.
    env_ = std::make_unique<jiv::testing::EnvScope>(
        std::map<std::string, std::optional<std::string>>{{"JIV_PY", fake_front_end().string()},
                                                          {"UV_PROJECT_ENVIRONMENT", std::nullopt},
                                                          {"FAKE_ENSURE", std::nullopt},
                                                          {"LANGUAGE", std::nullopt},
                                                          {"LANG", kGermanLocale},
                                                          {"LC_ALL", kGermanLocale}});
    // newlocale returns a null locale when the name cannot be loaded. Only that answer is wanted,
    // so the object is freed at once.
    locale_t german = ::newlocale(LC_ALL_MASK, kGermanLocale, locale_t{});
    ASSERT_NE(german, locale_t{}) << kGermanLocale
                                  << " is not generated on this machine (scripts/install-deps makes it)";
    ::freelocale(german);
    // One failing git call proves two preconditions: the test tree is not inside a repository, and
    // git's message really is translated. Without the second, the tests would pass even if the
    // door no longer asked for English.
    auto r = jiv::testing::run({"/usr/bin/git", "-C", jiv::testing::tree().string(), "rev-parse", "--show-toplevel"});
    ASSERT_NE(r.exit_code, 0) << "the test tree lies inside a repository";
    ASSERT_EQ(r.err.find("not a git repository"), std::string::npos) << "git still answers in English here: " << r.err;
  }
  fs::path repo_;
  std::unique_ptr<jiv::testing::EnvScope> env_;
};

// Two calls with the same node: the first creates the worktree and gives no note, the second finds
// it and must return the same directory with the resuming note.
TEST_F(LaunchWorkdir, CreatesThenResumesTheNodeWorktree) {
  std::optional<std::string> note;
  // Repeats the path rule of the script: the repository path, ".worktrees/" and the node name.
  const fs::path wt = repo_.string() + ".worktrees/n1";
  EXPECT_EQ(answer({{"recorded_cwd", repo_.string()}, {"node", "n1"}, {"harness", "codex"}}, &note),
            Json({{"workdir", wt.string()}}).dump());
  EXPECT_EQ(note, std::nullopt);
  EXPECT_TRUE(fs::is_directory(wt));
  // An empty branch adds no --branch pair.
  EXPECT_EQ(jiv::testing::read_file(jiv::testing::tree() / "bin/jiv-py.args"),
            "workspace\nworktree\nensure\n--repo\n" + repo_.string() + "\n--name\nn1\n--harness\ncodex\n");
  // From inside the worktree the top level is the worktree; the front end is asked again and finds it.
  EXPECT_EQ(
      answer({{"recorded_cwd", (repo_ / ".").string()}, {"node", "n1"}, {"harness", "codex"}, {"branch", ""}}, &note),
      Json({{"workdir", wt.string()}}).dump());
  // The note comes from the created=false that the script prints once the directory exists.
  EXPECT_EQ(note, "jiv agents spawn: resuming n1 in its existing worktree " + wt.string());
}

// Looks only at the recorded arguments and ignores the answer. The branch has an inner slash,
// which the name check must let through.
TEST_F(LaunchWorkdir, BranchIsPassed) {
  answer({{"recorded_cwd", repo_.string()}, {"node", "n2"}, {"harness", "claude"}, {"branch", "feat/x"}});
  EXPECT_EQ(
      jiv::testing::read_file(jiv::testing::tree() / "bin/jiv-py.args"),
      "workspace\nworktree\nensure\n--repo\n" + repo_.string() + "\n--name\nn2\n--harness\nclaude\n--branch\nfeat/x\n");
}

// A node is given, yet no worktree is made. This is also where the German locale bites: if the
// door ran git in the inherited locale, its search for the English message would miss and the
// answer would be a hold.
TEST_F(LaunchWorkdir, OutsideARepositoryTheRecordedDirectoryStands) {
  const fs::path plain = jiv::testing::tree() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(answer({{"recorded_cwd", plain.string()}, {"node", "n"}}), Json({{"workdir", plain.string()}}).dump());
  EXPECT_FALSE(fs::exists(jiv::testing::tree() / "bin/jiv-py.args")) << "the front end is not asked";
}

// Each row must stop at the payload checks, before the front end is run.
TEST_F(LaunchWorkdir, HoldTable) {
  const fs::path file = jiv::testing::tree() / "a-file";
  jiv::testing::write_file(file, "x");
  struct Case {
    Json payload;
    std::string want;
  };
  const std::string r = repo_.string();
  // The rows that test names use the real repository as their directory, so the name is the only
  // thing left to refuse. A recorded_cwd of 5 expects the text for an empty one, since a value
  // that is not a string reads as absent, and a plain file is refused like a missing directory.
  const Case cases[] = {
      {Json::object(), R"({"hold":"recorded_cwd is empty; the launch has no directory to run in"})"},
      {{{"recorded_cwd", 5}}, R"({"hold":"recorded_cwd is empty; the launch has no directory to run in"})"},
      {{{"recorded_cwd", "/no/such/dir"}}, R"({"hold":"recorded_cwd \"/no/such/dir\" is not an existing directory"})"},
      {{{"recorded_cwd", file.string()}},
       Json({{"hold", "recorded_cwd \"" + file.string() + "\" is not an existing directory"}}).dump()},
      {{{"recorded_cwd", r}, {"node", "--force"}}, R"({"hold":"node \"--force\" is not a usable worktree name"})"},
      {{{"recorded_cwd", r}, {"node", "/etc"}}, R"({"hold":"node \"/etc\" is not a usable worktree name"})"},
      {{{"recorded_cwd", r}, {"node", "a/../../b"}}, R"({"hold":"node \"a/../../b\" is not a usable worktree name"})"},
      {{{"recorded_cwd", r}, {"node", "n"}, {"branch", "-D"}},
       R"({"hold":"branch \"-D\" is not a usable branch name"})"},
      {{{"recorded_cwd", r}, {"node", "n"}, {"branch", "a..b"}},
       R"({"hold":"branch \"a..b\" is not a usable branch name"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.payload), c.want) << c.payload.dump();
  // The script writes its record as soon as it runs, so a missing record shows that it never
  // started.
  EXPECT_FALSE(fs::exists(jiv::testing::tree() / "bin/jiv-py.args")) << "no hold above reaches the front end";
}

TEST_F(LaunchWorkdir, FrontEndFailuresHold) {
  // The script exits with 4 and one line on stderr; the expected hold shows that both reach the
  // caller in one message.
  jiv::testing::EnvScope fail("FAKE_ENSURE", "fail");
  EXPECT_EQ(answer({{"recorded_cwd", repo_.string()}, {"node", "n"}}),
            Json({{"hold", "exit 4: worktree ensure broke"}}).dump());
  // Replaces the script with a path that does not exist, so this failure is one of starting the
  // program, not of its exit code.
  jiv::testing::EnvScope missing("JIV_PY", (jiv::testing::tree() / "no-front-end").string());
  auto a = json_text::parse(answer({{"recorded_cwd", repo_.string()}, {"node", "n"}}));
  ASSERT_TRUE(a && a->contains("hold"));
  // Only the program path at the start is compared; the reason after it is left open.
  EXPECT_EQ((*a)["hold"].get<std::string>().rfind((jiv::testing::tree() / "no-front-end").string() + ": ", 0), 0u);
}

TEST_F(LaunchWorkdir, VenvIntoTheMainCheckoutHolds) {
  // Create the worktree first, then link its venv into the main checkout.
  answer({{"recorded_cwd", repo_.string()}, {"node", "v"}});
  const fs::path wt = repo_.string() + ".worktrees/v";
  // The link's target has to exist, because its ".." steps are resolved through the canonical
  // form, which fails for a missing path.
  fs::create_directories(repo_ / "cli/.venv");
  fs::create_directories(wt / "cli");
  // Read from repo.worktrees/v/cli, three steps up reach the test tree, and repo/cli/.venv leads
  // down into the main checkout.
  fs::create_directory_symlink("../../../repo/cli/.venv", wt / "cli/.venv");
  // The message must show the link as it is written, not the resolved path.
  EXPECT_EQ(answer({{"recorded_cwd", repo_.string()}, {"node", "v"}}),
            Json({{"hold", "worktree " + wt.string() +
                               " symlinks cli/.venv into the canonical checkout (../../../repo/cli/.venv); an install "
                               "here rewrites the canonical venv's scripts with this worktree's python, and they "
                               "break when this worktree is pruned. Give the worktree its own cli/.venv."}})
                .dump());
  // The main checkout answered as the worktree skips the venv checks.
  jiv::testing::EnvScope main("FAKE_ENSURE", "main");
  // The linked .venv is still in place, but the answered directory is now the main checkout, so
  // there is no separate worktree to protect.
  EXPECT_EQ(answer({{"recorded_cwd", repo_.string()}, {"node", "v"}}), Json({{"workdir", repo_.string()}}).dump());
}

TEST_F(LaunchWorkdir, UvEnvironmentIntoTheMainCheckoutHolds) {
  // Creates the worktree first, so the rows below all resume the same one. It has no cli/.venv,
  // which leaves the environment variable as the only possible cause of a hold.
  answer({{"recorded_cwd", repo_.string()}, {"node", "u"}});
  const std::string wt = repo_.string() + ".worktrees/u";
  const std::string hold = Json({{"hold",
                                  "UV_PROJECT_ENVIRONMENT points into the canonical checkout; an install from "
                                  "worktree " +
                                      wt +
                                      " would rewrite the canonical cli venv's scripts with "
                                      "this worktree's python. Unset it or repoint it inside the worktree."}})
                               .dump();
  const fs::path home = jiv::testing::tree() / "home";
  struct Case {
    std::optional<std::string> uv, home;
    bool holds;
  };
  // The first two rows name paths that are never created, so they must be caught by components
  // alone: with HOME set to the repository, "~/venvs/x" becomes venvs/x inside it. The worktree
  // row begins with the same characters as the repository, "repo" against "repo.worktrees", and
  // must not count as inside. An empty value is treated as unset.
  const Case cases[] = {
      {(repo_ / "cli/.venv").string(), home.string(), true},
      {"~/venvs/x", repo_.string(), true},  // ~ expands to HOME
      {"~/venvs/x", std::nullopt, false},   // taken literally without HOME
      {wt + "/cli/.venv", home.string(), false},
      {"", home.string(), false},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so each row sets both variables afresh.
    jiv::testing::EnvScope env({{"UV_PROJECT_ENVIRONMENT", c.uv}, {"HOME", c.home}});
    EXPECT_EQ(answer({{"recorded_cwd", repo_.string()}, {"node", "u"}}),
              c.holds ? hold : Json({{"workdir", wt}}).dump())
        << c.uv.value_or("<unset>") << " HOME=" << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace jiv::launch_workdir
