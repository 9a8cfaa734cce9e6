#include "install/doctor_update/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// The order is that of the calls, which lets a test tell them apart by index. A missing log gives
// an empty list.
std::vector<nlohmann::json> fake_calls(const fs::path& dir) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(dir / "calls.jsonl");
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

TEST(Markers, LiveInTheStateRootsInstallDirectory) {
  EnvScope env("JIV_STATE_DIR", (testing::tree() / "state").string());
  EXPECT_EQ(installed_rev_file(), testing::tree() / "state/install/installed-rev");
  EXPECT_EQ(retired_rust_marker_file(), testing::tree() / "state/install/installed-rust-rev");
  EXPECT_EQ(cache_file(), testing::tree() / "state/install/source-path");
  EXPECT_EQ(companion_file(), testing::tree() / "state/install/source-pin.json");
}

TEST(Markers, WriteCreatesTheDirectoryAndLeavesNoTemporary) {
  const fs::path dir = testing::tree() / "a/b/install";
  // None of a, b and install exists yet, so this first write has to create the whole chain.
  ASSERT_TRUE(write_marker(dir / "installed-rev", "abc123").has_value());
  EXPECT_EQ(testing::read_file(dir / "installed-rev"), "abc123\n");
  // The second write replaces an existing file, the case in which the rename has something to
  // overwrite.
  ASSERT_TRUE(write_marker(dir / "installed-rev", "def456").has_value());
  EXPECT_EQ(read_marker(dir / "installed-rev"), "def456");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"installed-rev"});
}

TEST(Markers, WriteRefusesAPathWithoutParentAndAFailedRenameLeavesNothing) {
  // A bare name has an empty parent path and is refused before anything is written.
  auto bare = write_marker("installed-rev", "x");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), "marker path has no parent directory");
  // A directory where the marker should be: the rename fails, the temporary goes.
  const fs::path dir = testing::tree() / "install";
  fs::create_directories(dir / "installed-rev");
  EXPECT_FALSE(write_marker(dir / "installed-rev", "x").has_value());
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  // The one entry is the directory made above. A leftover temporary would make it two.
  EXPECT_EQ(entries, 1);
}

TEST(Markers, MissingUnreadableOrBlankReadsAsAbsent) {
  const fs::path dir = testing::tree() / "m";
  struct Case {
    const char* name;
    // Without content the file is not created at all, which differs from the "empty" case, where
    // it exists with no bytes.
    std::optional<std::string> content;
    std::optional<std::string> want;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"blank", std::string("\n  \n\t\n"), std::nullopt},
      {"empty", std::string(""), std::nullopt},
      {"padded", std::string("  rev1 \n\n"), std::string("rev1")},
      {"not-text", std::string("\xff\xfe"), std::nullopt},
  };
  // Blank and undecodable files must look just like a missing one. "padded" shows that trimming
  // takes blanks and newlines from both ends.
  for (const auto& c : cases) {
    if (c.content) testing::write_file(dir / c.name, *c.content);
    EXPECT_EQ(read_marker(dir / c.name), c.want) << c.name;
  }
  // Something that exists but is not a regular file also reads as absent.
  fs::create_directories(dir / "a-directory");
  EXPECT_EQ(read_marker(dir / "a-directory"), std::nullopt);
}

TEST(Probes, OnPathFindsARegularFileWithoutAnExecuteBit) {
  const fs::path first = testing::tree() / "p1", second = testing::tree() / "p2";
  fs::create_directories(first / "uv");  // a directory of the name does not count
  testing::write_file(second / "uv", "not executable");
  ::chmod((second / "uv").c_str(), 0644);
  {
    EnvScope env("PATH", first.string() + ":" + second.string());
    // The directory in p1 is passed over and the search goes on to p2, rather than stopping at the
    // first entry of that name.
    EXPECT_EQ(on_path("uv"), second / "uv");
    EXPECT_EQ(on_path("pip"), std::nullopt);
  }
  EnvScope unset("PATH", std::nullopt);
  EXPECT_EQ(on_path("uv"), std::nullopt);
}

TEST(Probes, GitInAnswersTrimmedOutputOrNothing) {
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q", "-b", "main"}).exit_code, 0);
  EXPECT_EQ(git_in(repo, {"rev-parse", "--is-inside-work-tree"}), "true");
  // git prints the path with links resolved, so the expected path has to be resolved too, or the
  // test would fail under a linked temporary directory.
  EXPECT_EQ(git_in(repo, {"rev-parse", "--show-toplevel"}), fs::canonical(repo).string());
  EXPECT_EQ(git_in(repo, {"log", "-1"}), std::nullopt);  // fails: no commits
  EXPECT_EQ(git_in(repo, {"status", "--porcelain"}), std::nullopt);  // says nothing
  EXPECT_EQ(git_in(testing::tree() / "not-there", {"status"}), std::nullopt);
}

TEST(CargoHome, FromCargoHomeElseHomeElseRoot) {
  const fs::path cargo = testing::tree() / "cargo-home";
  testing::write_file(cargo / "bin/jiv-agents", "");
  {
    EnvScope env("CARGO_HOME", cargo.string());
    EXPECT_EQ(cargo_default_home(), cargo);
    EXPECT_EQ(cargo_bin("jiv-agents"), cargo / "bin/jiv-agents");
    // The cargo home exists but has no such program, which gives nothing rather than a path that
    // does not exist.
    EXPECT_EQ(cargo_bin("jiv"), std::nullopt);
  }
  {
    // CARGO_HOME has to be removed explicitly, since a value from the surrounding environment
    // would win over HOME.
    EnvScope env({{"CARGO_HOME", std::nullopt}, {"HOME", (testing::tree() / "home").string()}});
    EXPECT_EQ(cargo_default_home(), testing::tree() / "home/.cargo");
  }
  EnvScope env({{"CARGO_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(cargo_default_home(), fs::path("/.cargo"));
}

TEST(Triad, NamesInOrderWithTheFrontProgramFirst) {
  EXPECT_EQ(triad_names(), (std::vector<std::string>{"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"}));
}

TEST(SubtreeRev, TheLastCommitTouchingCratesOrNothing) {
  const fs::path repo = testing::tree() / "checkout";
  auto git = [&](std::vector<std::string> words) {
    // The identity is given on the command line so that commits work without any git
    // configuration. These options belong before the subcommand, hence the insertion at the front.
    words.insert(words.begin(), {"/usr/bin/git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = testing::run(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  fs::create_directories(repo);
  git({"init", "-q", "-b", "main"});
  testing::write_file(repo / "crates/a.rs", "1");
  git({"add", "."});
  git({"commit", "-q", "-m", "crates"});
  const std::string crates_rev = git({"rev-parse", "HEAD"});
  // This second commit moves HEAD without touching crates, so an answer taken from HEAD would be
  // wrong below.
  testing::write_file(repo / "cli/x.py", "1");
  git({"add", "."});
  git({"commit", "-q", "-m", "cli"});
  // A name whose bytes are not UTF-8 comes back replaced, not dropped.
  testing::write_file(repo / "cli/n\xff", "");
  git({"add", "."});
  // With quoting off git prints the raw byte 0xFF, which comes back as the replacement character,
  // ef bf bd in UTF-8.
  EXPECT_EQ(git_in(repo, {"-c", "core.quotepath=off", "ls-files", "--", "cli/n*"}), "cli/n\xef\xbf\xbd");
  // The setup helper returns git's output with its newline, while the function trims, so the last
  // character is cut off here.
  EXPECT_EQ(rust_subtree_rev(repo / "cli"), crates_rev.substr(0, crates_rev.size() - 1));
  EXPECT_EQ(rust_subtree_rev("/"), std::nullopt);
  EXPECT_EQ(rust_subtree_rev("cli"), std::nullopt);
  // This path has a parent by name, but git fails because the directory does not exist.
  EXPECT_EQ(rust_subtree_rev(testing::tree() / "elsewhere/cli"), std::nullopt);
}

TEST(CargoInstall, KeepsTheCallersWrapperElseHandsTheCheckoutsOwn) {
  const fs::path fake = testing::tree() / "fake";
  const fs::path checkout = testing::tree() / "checkout";
  const std::string path = testing::fake_bin("cargo-bin/cargo").parent_path().string() + ":/usr/bin:/bin";
  EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"JIV_FAKE_LOG_ENV", "RUSTC_WRAPPER"}, {"PATH", path}});
  const std::vector<std::string> version = {"--version"};
  {
    // Removes a wrapper that the test run itself may have been started with.
    EnvScope none("RUSTC_WRAPPER", std::nullopt);
    EXPECT_EQ(run_cargo_install(checkout / "cli", version), 0);  // no script yet: nothing set
    testing::write_file(checkout / "scripts/lib/cargo-rustc-wrapper.sh", "#!/bin/sh\n");
    EXPECT_EQ(run_cargo_install(checkout / "cli", version), 0);
  }
  {
    EnvScope own("RUSTC_WRAPPER", "/opt/own-wrapper");
    EXPECT_EQ(run_cargo_install(checkout / "cli", version), 0);
  }
  {
    EnvScope none({{"RUSTC_WRAPPER", std::nullopt}, {"FAKE_CARGO_VERSION_EXIT", "4"}});
    EXPECT_EQ(run_cargo_install(checkout / "cli", version), 4);
  }
  const auto calls = fake_calls(fake);
  // Two calls from the first block and one from each of the others. The indexes below rely on this
  // order.
  ASSERT_EQ(calls.size(), 4u);
  // A variable that is absent or logged as something other than a string counts as unset.
  auto wrapper = [&](size_t i) {
    const auto& env_seen = calls[i]["env"];
    return env_seen.contains("RUSTC_WRAPPER") && env_seen["RUSTC_WRAPPER"].is_string()
               ? env_seen["RUSTC_WRAPPER"].get<std::string>()
               : std::string("<unset>");
  };
  EXPECT_EQ(wrapper(0), "<unset>");
  EXPECT_EQ(wrapper(1), (checkout / "scripts/lib/cargo-rustc-wrapper.sh").string());
  EXPECT_EQ(wrapper(2), "/opt/own-wrapper");
  EXPECT_EQ(calls[3]["argv"], nlohmann::json::array({"--version"}));
}

}  // namespace
}  // namespace jiv::doctor_update
