#include "client/verbs/drive_authority.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::client_verbs {
namespace {

namespace fs = std::filesystem;
using testing::tree;

struct Home {
  paths::AgentsHome home = paths::AgentsHome::from_env();
  fs::path dir = home.path();
  Home() { fs::create_directories(dir); }
  void agent(const std::string& name, const std::string& state_json) {
    testing::write_file(dir / name / "state.json", state_json);
  }
  testing::Captured run(std::vector<std::string> words) {
    return testing::captured([&](std::ostream& out, std::ostream& err) {
      return run_drive_authority(words, home, out, err);
    });
  }
};

TEST(DriveAuthority, OnlyTruthyDrivesInAKnownModeAreListed) {
  struct Case {
    std::string pty;
    bool listed;
  };
  const std::vector<Case> cases = {
      {R"({"drive_active": 1, "drive_mode": "step"})", true},
      {R"({"drive_active": true, "drive_mode": "interactive"})", true},
      {R"({"drive_active": "yes", "drive_mode": "paranoid"})", true},
      {R"({"drive_active": [0], "drive_mode": "step"})", true},
      {R"({"drive_active": {"a": 1}, "drive_mode": "step"})", true},
      {R"({"drive_active": 0, "drive_mode": "step"})", false},
      {R"({"drive_active": "", "drive_mode": "step"})", false},
      {R"({"drive_active": [], "drive_mode": "step"})", false},
      {R"({"drive_active": null, "drive_mode": "step"})", false},
      {R"({"drive_active": false, "drive_mode": "step"})", false},
      {R"({"drive_mode": "step"})", false},
      {R"({"drive_active": 1, "drive_mode": "STEP"})", false},
      {R"({"drive_active": 1, "drive_mode": 3})", false},
      {R"({"drive_active": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pty);
    Home h;
    h.agent("a1", R"({"short_id": "a1", "pty": )" + c.pty + "}");
    EXPECT_EQ(active_drive_sessions(h.dir).size(), c.listed ? 1u : 0u);
    fs::remove_all(h.dir);
  }
}

TEST(DriveAuthority, PrintsRowsInDirectoryOrderInBothForms) {
  Home h;
  h.agent("b-dir", R"({"short_id": "zz", "pty": {"drive_active": 1, "drive_mode": "step", "drive_session_id": "s-1"}})");
  h.agent("a-dir", R"({"pty": {"drive_active": 1, "drive_mode": "paranoid"}})");
  h.agent("c-dir", R"({"short_id": 7, "pty": {"drive_active": 1, "drive_mode": "interactive", "drive_session_id": {"k": 1}}})");
  h.agent(".hidden", R"({"pty": {"drive_active": 1, "drive_mode": "step"}})");
  h.agent("d-dir", "not json");
  testing::write_file(h.dir / "e-file", "{}");
  auto text = h.run({});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "a-dir paranoid None\nzz step s-1\nc-dir interactive {\"k\":1}\n");
  auto json = h.run({"--json", "-J"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "{\"active\": true, \"sessions\": [{\"short_id\": \"a-dir\", \"session_id\": null, \"mode\": \"paranoid\"}, "
            "{\"short_id\": \"zz\", \"session_id\": \"s-1\", \"mode\": \"step\"}, {\"short_id\": \"c-dir\", "
            "\"session_id\": {\"k\": 1}, \"mode\": \"interactive\"}]}\n");
}

TEST(DriveAuthority, NoDriveAndBadWords) {
  Home h;
  auto none = h.run({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "no active drive authority\n");
  auto json = h.run({"--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "{\"active\": false, \"sessions\": []}\n");
  struct Case {
    std::string word, err;
  };
  const std::vector<Case> bad = {
      {"-", "jiv-agents: drive-authority takes no positional arguments (got: -)\n"},
      {"", "jiv-agents: drive-authority takes no positional arguments (got: )\n"},
      {"x", "jiv-agents: drive-authority takes no positional arguments (got: x)\n"},
      {"--", "jiv-agents: unknown drive-authority flag: --\n"},
      {"--text", "jiv-agents: unknown drive-authority flag: --text\n"},
  };
  for (const auto& c : bad) {
    auto r = h.run({"--json", c.word});
    EXPECT_EQ(r.code, 2) << c.word;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A home that is not there lists nothing.
  EXPECT_TRUE(active_drive_sessions(tree() / "missing").empty());
}

TEST(DriveAuthority, AWriterHoldingTheLockOnlyDelaysTheRead) {
  Home h;
  h.agent("a", R"({"pty": {"drive_active": 1, "drive_mode": "step"}})");
  int fd = ::open((h.dir / "a" / "state.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(active_drive_sessions(h.dir).size(), 1u);
  ::close(fd);
}

}  // namespace
}  // namespace jiv::client_verbs
