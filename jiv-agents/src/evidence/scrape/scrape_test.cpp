#include "evidence/scrape/scrape.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "protocol/wire/drift.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Scrape, ProgramsFromTheEnvironmentFirst) {
  {
    // The inner braces end this scope before the next one sets the same two variables.
    t::EnvScope e({{"JIV_BIN", "/opt/jiv"}, {"JIV_PY", "/opt/jiv-py"}});
    EXPECT_EQ(jiv::scrape::jiv_bin(), "/opt/jiv");
    EXPECT_EQ(jiv::scrape::jiv_py(), "/opt/jiv-py");
  }
  t::EnvScope e({{"JIV_BIN", std::nullopt}, {"JIV_PY", ""}});
  // The test binary's directory holds no jiv program, so the bare names are searched on PATH.
  EXPECT_EQ(jiv::scrape::jiv_bin(), "jiv");
  EXPECT_EQ(jiv::scrape::jiv_py(), "jiv-py");
}

TEST(Scrape, TheFrontEndIsAnExecutableFileOrTheBareName) {
  const fs::path home = t::tree() / "home", xdg = t::tree() / "xdg";
  const auto uv = [](const fs::path& data) { return data / "uv" / "tools" / "jiv" / "bin" / "jiv-py"; };
  t::write_file(uv(home / ".local/share"), "#!/bin/sh\n");
  fs::permissions(uv(home / ".local/share"), fs::perms::owner_all);
  // A file without any execute bit, and a directory, are not the front end.
  t::write_file(uv(xdg / "plain"), "#!/bin/sh\n");
  fs::permissions(uv(xdg / "plain"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(uv(xdg / "dir"));
  t::write_file(uv(xdg / "group"), "#!/bin/sh\n");
  // Only the group may execute this file, not its owner. It must still be accepted, because any
  // single execute bit counts.
  fs::permissions(uv(xdg / "group"), fs::perms::owner_read | fs::perms::group_exec);
  struct Case {
    std::optional<std::string> jiv_py, xdg, home;
    std::string want;
  };
  // The copy under home is executable in every case, yet "plain" and "dir" expect the bare name: a
  // data directory that is set but unusable does not fall back to home. An empty one does.
  const Case cases[] = {
      {"/opt/jiv-py", (xdg / "plain").string(), home.string(), "/opt/jiv-py"},
      {"", std::nullopt, home.string(), uv(home / ".local/share").string()},
      {std::nullopt, "", home.string(), uv(home / ".local/share").string()},
      {std::nullopt, (xdg / "plain").string(), home.string(), "jiv-py"},
      {std::nullopt, (xdg / "dir").string(), home.string(), "jiv-py"},
      {std::nullopt, (xdg / "group").string(), std::nullopt, uv(xdg / "group").string()},
      {std::nullopt, std::nullopt, std::nullopt, "jiv-py"},
  };
  for (const auto& c : cases) {
    t::EnvScope e({{"JIV_PY", c.jiv_py}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(jiv::scrape::jiv_py(), c.want) << c.jiv_py.value_or("-") << " " << c.xdg.value_or("-");
  }
  // An empty JIV_BIN is taken as it stands, unlike an empty JIV_PY.
  t::EnvScope e("JIV_BIN", "");
  EXPECT_EQ(jiv::scrape::jiv_bin(), "");
}

// The programs beside the running one can only be shown from a program whose
// directory the test owns: this test runs again from a link to its program in
// the test's tree, with a `jiv` and a `jiv-py` that no execute bit is set on.
TEST(Scrape, ProgramsBesideTheRunningOne) {
  auto self = jiv::drift::running_program();
  ASSERT_TRUE(self);
  const fs::path dir = self->parent_path();
  // The marker file is written only beside the linked copy, so it tells the second run from the
  // first. The return at the end of this branch keeps the second run from starting a third.
  if (fs::exists(dir / "beside-check")) {
    t::EnvScope e({{"JIV_BIN", std::nullopt}, {"JIV_PY", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                   {"HOME", std::nullopt}});
    // The sibling jiv only has to exist; the sibling jiv-py must be executable.
    EXPECT_EQ(jiv::scrape::jiv_bin(), (dir / "jiv").string());
    EXPECT_EQ(jiv::scrape::jiv_py(), "jiv-py");
    // With no variable set, the execute bits are all that changes between the two jiv-py checks,
    // so they alone move the result from the bare name to the sibling.
    fs::permissions(dir / "jiv-py", fs::perms::owner_all);
    EXPECT_EQ(jiv::scrape::jiv_py(), (dir / "jiv-py").string());
    return;
  }
  const fs::path bin = t::tree() / "bin", copy = bin / self->filename();
  fs::create_directories(bin);
  std::error_code ec;
  // A hard link cannot cross file systems, so on an error the binary is copied instead.
  fs::create_hard_link(*self, copy, ec);
  if (ec) fs::copy_file(*self, copy);
  for (const char* name : {"jiv", "jiv-py", "beside-check"}) {
    t::write_file(bin / name, "#!/bin/sh\n");
    fs::permissions(bin / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto r = t::run({copy.string(), "--gtest_filter=Scrape.ProgramsBesideTheRunningOne"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // An exit code of 0 is not enough, since a filter that matches no test can also exit with 0.
  // This line proves that the one test really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

struct FakeMux {
  fs::path dir = t::tree() / "fake";
  std::string jiv = t::fake_bin("jiv").string();
  t::EnvScope env{{{"JIV_FAKE_DIR", dir.string()}}};
  void answer(const std::string& name, const std::string& text) { t::write_file(dir / "answers" / name, text); }
  // The argument lists of the calls so far, each joined with spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(t::read_file(dir / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = jiv::json_text::parse(line);
      std::string joined;
      // Joining drops the borders between arguments: ["mux","pane","ls","--json"] reads "mux pane
      // ls --json".
      for (const auto& a : (*v)["argv"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
};

TEST(MuxPaneLs, KeepsPanesWithAWholeNumberIdInOrder) {
  FakeMux mux;
  // Of the eight entries, 7, 0 and 4 survive. A bad title or jiv_id costs only that field: pane 4
  // loses both, and pane 0 keeps its empty title but has no jiv_id.
  mux.answer("mux-pane-ls", R"([{"pane_id":7,"title":"lead","jiv_id":"jv-1"},{"pane_id":-1},{"pane_id":"3"},)"
                            R"({"pane_id":2.5},{"title":"none"},5,{"pane_id":0,"title":"","jiv_id":""},)"
                            R"({"pane_id":4,"title":9,"jiv_id":3}])");
  using Row = jiv::scrape::PaneLsRow;
  auto rows = jiv::scrape::mux_pane_ls(mux.jiv, std::string("main"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Row>{{7, "lead", "jv-1"}, {0, "", std::nullopt}, {4, std::nullopt, std::nullopt}}));
  EXPECT_TRUE(jiv::scrape::mux_pane_ls(mux.jiv, std::nullopt));
  EXPECT_EQ(mux.calls(), (std::vector<std::string>{"mux pane ls --server main --json", "mux pane ls --json"}));
}

TEST(MuxPaneLs, EveryFailureIsNoPaneInformation) {
  FakeMux mux;
  const std::string list = R"([{"pane_id":1}])";
  mux.answer("mux-pane-ls", list);
  // The first case prints a good list but exits with 1, so the exit status must outweigh the
  // output. The next two exit normally with output of the wrong form.
  const std::vector<std::pair<std::string, std::map<std::string, std::optional<std::string>>>> cases = {
      {"valid list, exit 1", {{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDOUT", list}}},
      {"not JSON", {{"FAKE_JIV_GARBAGE", "panes: 1"}}},
      {"an object", {{"FAKE_JIV_GARBAGE", R"({"pane_id":1})"}}},
      {"crash", {{"FAKE_JIV_CRASH", "1"}}},
      {"hang", {{"FAKE_JIV_HANG", "1"}}},
  };
  for (const auto& [name, knobs] : cases) {
    t::EnvScope e(knobs);
    // The short limit keeps the hanging case to about 300 ms a call instead of the default 15
    // seconds.
    EXPECT_FALSE(jiv::scrape::mux_pane_ls(mux.jiv, std::nullopt, 300ms)) << name;
    EXPECT_FALSE(jiv::scrape::mux_pane_read(mux.jiv, std::nullopt, 1, 300ms)) << name;
  }
  EXPECT_FALSE(jiv::scrape::mux_pane_ls((t::tree() / "no-jiv").string(), std::nullopt));
  // Shows that the prepared list is readable, so the failures above came from the variables and
  // not from a bad answer.
  EXPECT_TRUE(jiv::scrape::mux_pane_ls(mux.jiv, std::nullopt)) << "the stand-in answers without a knob";
}

TEST(MuxPaneRead, TheTextOfTheAnswer) {
  FakeMux mux;
  mux.answer("mux-pane-read-3", R"({"text":"$ make\n\u276f 1. Yes\n","rows":2})");
  mux.answer("mux-pane-read-4", R"({"rows":2})");
  mux.answer("mux-pane-read-5", R"({"text":["a"]})");
  mux.answer("mux-pane-read-6", R"(["text"])");
  EXPECT_EQ(jiv::scrape::mux_pane_read(mux.jiv, std::string("s1"), 3), "$ make\n\u276f 1. Yes\n");
  // Four ways to have no text: the key is missing (4), it is a list (5), the answer is not an
  // object (6), and no answer was prepared (8).
  for (uint64_t pane : {4, 5, 6, 8}) EXPECT_FALSE(jiv::scrape::mux_pane_read(mux.jiv, std::nullopt, pane)) << pane;
  auto calls = mux.calls();
  // One call for pane 3 and four from the loop. A failed read is recorded too, and none is tried
  // twice.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "mux pane read 3 --server s1 --json");
  EXPECT_EQ(calls[4], "mux pane read 8 --json");
}
