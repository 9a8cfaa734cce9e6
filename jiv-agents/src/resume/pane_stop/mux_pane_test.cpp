/*
 * Checks the mux commands against shell scripts that take the place of the jiv program through
 * JIV_BIN. Scripts write their arguments to files beside themselves, so the tests can compare the
 * exact command line as well as the parsed answer. Socket directories are built from empty files
 * in the test tree, and environment scopes decide which directory is searched.
 */
#include "resume/pane_stop/mux_pane.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::pane_stop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// The script appends its arguments to a file named after itself plus .calls before it runs the
// body, so a failing body still leaves its call on record.
fs::path fake_jiv(const std::string& body) {
  fs::path bin = tree() / "bin" / "jiv";
  write_file(bin, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n" + body + "\n");
  fs::permissions(bin, fs::perms::owner_all);
  return bin;
}

TEST(MuxPane, PaneAbsenceIsReadFromTheFailureText) {
  struct Case {
    const char* text;
    bool absent;
  } cases[] = {
      {"error: No Such Pane: 4", true},
      {"no live pane owns pid 5", true},
      {"cannot reach session s: Connection refused", true},
      {"cannot reach session s: no such file or directory", true},
      {"cannot reach session s", false},
      {"connection refused", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mux_pane_is_absent(c.text), c.absent) << c.text;
}

TEST(MuxPane, APaneKillAnswersByTheMuxsWords) {
  struct Case {
    const char* name;
    std::string body;
    Result<bool, std::string> want;
  };
  const Case cases[] = {
      {"killed", "echo \"$@\" > \"$0.args\"; exit 0", true},
      {"gone", "echo 'error: No such pane: 4' >&2; exit 1", false},
      {"server gone", "echo 'cannot reach session main: Connection refused' >&2; exit 1", false},
      {"refused", "echo 'cannot reach session main: Permission denied' >&2; exit 2",
       Err(std::string("mux pane kill exited 2: cannot reach session main: Permission denied"))},
  };
  for (const auto& c : cases) {
    // Each case has a script of its own name, which keeps the killed case's .args file apart from
    // the later runs.
    fs::path bin = tree() / "bin" / c.name;
    write_file(bin, "#!/bin/sh\n" + c.body + "\n");
    fs::permissions(bin, fs::perms::owner_all);
    testing::EnvScope env("JIV_BIN", bin.string());
    auto got = run_mux_pane_kill("main", 4);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    }
  }
  EXPECT_EQ(read_file(tree() / "bin" / "killed.args"), "mux pane kill --server main 4\n");
}

TEST(MuxPane, SessionsAreTheSocketStemsOfTheMuxDirectory) {
  const fs::path dir = tree() / "mux";
  for (const char* f : {"b.sock", "a.sock", "a.sock.lock", "notes.txt"}) write_file(dir / f, "");
  // A directory ending in .sock is listed too, since the search looks at the name and not at the
  // entry's type.
  fs::create_directories(dir / "c.sock");
  EXPECT_EQ(mux_session_names_in(dir), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(mux_session_names_in(tree() / "missing").empty());
  // Without JIV_MUX_DIR the sockets are looked for beside the agents home.
  testing::EnvScope env({{"JIV_MUX_DIR", std::nullopt}, {"JIV_AGENTS_HOME", (tree() / "home" / "agents").string()}});
  // The agents home is home/agents, so its parent is home and the sockets belong in home/mux.
  write_file(tree() / "home" / "mux" / "main.sock", "");
  EXPECT_EQ(mux_session_names(), std::vector<std::string>{"main"});
  testing::EnvScope set("JIV_MUX_DIR", dir.string());
  EXPECT_EQ(mux_session_names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MuxPane, ListingsGiveTheirPanesAndAFailedOneGivesNone) {
  const fs::path dir = tree() / "mux";
  for (const char* f : {"a.sock", "b.sock", "c.sock"}) write_file(dir / f, "");
  // In "mux pane ls --server a --json" the fifth argument is the session, so the script can answer
  // differently for a, b and c.
  fs::path bin = fake_jiv(
      "case \"$5\" in\n"
      "  a) echo '[{\"pane_id\":1,\"child_pid\":41},{\"child_pid\":\"42\"},7]';;\n"
      "  b) echo 'cannot reach session b' >&2; exit 1;;\n"
      "  c) echo '[{\"pane_id\":9}]';;\n"
      "esac");
  testing::EnvScope env({{"JIV_BIN", bin.string()}, {"JIV_MUX_DIR", dir.string()}});
  auto all = pane_list_via_jiv(std::nullopt);
  // Session a gives two sightings because the bare 7 is not an object, b fails and gives none, and
  // c gives one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].session, "a");
  EXPECT_EQ(all[0].pane_id, 1u);
  EXPECT_EQ(all[0].child_pid, std::optional<uint32_t>(41));
  EXPECT_EQ(all[1].pane_id, 0u) << "a listing element without a pane id";
  EXPECT_EQ(all[1].child_pid, std::nullopt) << "a child pid that is not a number";
  EXPECT_EQ(all[2].session, "c");
  EXPECT_EQ(all[2].child_pid, std::nullopt);
  auto one = pane_list_via_jiv(std::string("c"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].pane_id, 9u);
  // The failed listing of b did not stop the one of c, and the last call comes from asking for c
  // alone.
  EXPECT_EQ(read_file(bin.string() + ".calls"),
            "mux pane ls --server a --json\nmux pane ls --server b --json\nmux pane ls --server c --json\n"
            "mux pane ls --server c --json\n");
}

}  // namespace
}  // namespace jiv::pane_stop
