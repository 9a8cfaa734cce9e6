#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "doctor/state_recovery/command.h"
#include "doctor/state_recovery/testing/state_root.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

struct RecoverRan {
  int code = -1;
  std::string out, err;
};

RecoverRan recover(const std::vector<std::string>& args) {
  RunInputs in;
  in.operator_root = tree() / "operator" / ".jiv";
  in.executable = testing::stand_in_executable();
  in.temp_dir = tree();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RecoverRan r;
  r.code = run(args, in);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(RecoverCommand, UsageAndArgumentErrors) {
  const std::string usage =
      "jiv doctor event recover --root PATH [--dry-run]\n"
      "Copy proof: --apply --copy-proof --packet-digest SHA256 [--sidecar PATH]...\n"
      "Approved apply: --apply --packet-digest SHA256 --packet FILE --approval d-ID\n"
      "Approval must be a live operator law naming the root, audit digest and packet file hash. Packet must carry "
      "verified consumer proof and sidecars. Backups are never pruned.\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--help", "--bogus"}, 0, usage, ""},
      {{"-h"}, 2, "", "unknown recovery argument -h\n"},
      {{"--root=/x"}, 2, "", "unknown recovery argument --root=/x\n"},
      {{"--copy-store"}, 2, "", "unknown recovery argument --copy-store\n"},
      {{"\xff"}, 2, "", "unknown recovery argument \n"},
      {{"--sidecar"}, 2, "", "--sidecar requires a path\n"},
      {{"--sidecar", "a", "--sidecar"}, 2, "", "--sidecar requires a path\n"},
      {{"--bogus", "--help"}, 2, "", "unknown recovery argument --bogus\n"},
      {{"--apply", "--dry-run"}, 2, "", "jiv: doctor event recover --apply is not built yet\n"},
  };
  for (const auto& c : cases) {
    const RecoverRan r = recover(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(RecoverCommand, TheDryRunPrintsTheAuditOfTheRootItIsGiven) {
  const fs::path root = testing::state_root(tree() / "given");
  RecoverRan r = recover({"--root", root.string(), "--copy-proof", "--packet", "p", "--sidecar", "s"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["root"], fs::canonical(root).string());
  EXPECT_EQ(j["zero_missing"], true);
  // Pretty, two spaces, keys in the record's order.
  EXPECT_TRUE(r.out.starts_with("{\n  \"root\": ")) << r.out;
  EXPECT_EQ(r.out, j.dump(2) + "\n");

  // Errors in the audit: printed, and the exit status says so.
  write_file(root / "backups" / "state-root-migration" / "stray", "");
  r = recover({"--root", root.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(nlohmann::json::parse(r.out)["errors"].empty());

  // A failed audit is a refusal.
  r = recover({"--root", (tree() / "absent").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "recovery refused: No such file or directory\n");
}

TEST(RecoverCommand, TheDefaultRoot) {
  const fs::path agents_parent = testing::state_root(tree() / "agents-parent");
  const fs::path home_root = testing::state_root(tree() / "home" / ".jiv");
  struct Case {
    std::optional<std::string> agents_home, home;
    std::vector<std::string> args;
    fs::path want;
  } cases[] = {
      {(agents_parent / "agents").string(), (tree() / "home").string(), {}, agents_parent},
      {(agents_parent / "agents").string(), (tree() / "home").string(), {"--root"}, agents_parent},
      {"/", (tree() / "home").string(), {}, home_root},
      {"", (tree() / "home").string(), {}, home_root},
      {std::nullopt, (tree() / "home").string(), {"--dry-run"}, home_root},
  };
  for (const auto& c : cases) {
    EnvScope env({{"JIV_AGENTS_HOME", c.agents_home}, {"HOME", c.home}});
    const RecoverRan r = recover(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["root"], fs::canonical(c.want).string()) << c.agents_home.value_or("-");
  }
  EnvScope none({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(default_root(), fs::path(".jiv"));
}

}  // namespace
}  // namespace jiv::event_cli::recovery
