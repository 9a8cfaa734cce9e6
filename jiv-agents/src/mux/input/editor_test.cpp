// The editor hand-over: which program is the editor, running it on a file with
// a stand-in editor script, the order of the terminal steps around it, the
// input gate that keeps the client's reader off the terminal meanwhile, and
// the key settings edited and reloaded.

#include "mux/input/editor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "mux/input/keys.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/testing/aux_fixture.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A stand-in editor: appends a line to the file it is given, logs its argv,
// and exits with the status in EDITOR_EXIT (0 when unset).
fs::path stand_in_editor() {
  const fs::path p = t::tree() / "bin" / "edit-stand-in";
  t::write_file(p,
                "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/argv.log\"\n"
                "printf '%s\\n' \"$EDITOR_LINE\" >> \"$1\" || exit 3\n"
                "exit \"${EDITOR_EXIT:-0}\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Editor, NameComesFromEditorThenVisualThenVi) {
  struct Case {
    std::optional<std::string> editor, visual;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nano", "code", "nano"},
      {std::nullopt, "code", "code"},
      {std::nullopt, std::nullopt, "vi"},
      {"", "code", ""},  // set but empty: used, and fails to start
      {"\xff\xfe", std::nullopt, "vi"},  // not UTF-8
  };
  for (const auto& c : cases) {
    t::EnvScope e("EDITOR", c.editor);
    t::EnvScope v("VISUAL", c.visual);
    EXPECT_EQ(editor::editor_name(), c.want);
  }
}

TEST(Editor, RunsTheProgramOnTheFileAndReportsItsExit) {
  const fs::path ed = stand_in_editor();
  const fs::path file = t::tree() / "f.toml";
  t::write_file(file, "");
  struct Case {
    std::string editor;
    std::optional<std::string> exit;
    bool want;
  };
  const std::vector<Case> cases = {
      {ed.string(), std::nullopt, true},
      {ed.string(), "1", false},
      // A name with an argument is one program name, which does not exist.
      {ed.string() + " -w", std::nullopt, false},
      {(t::tree() / "no-such-editor").string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    t::EnvScope e("EDITOR", c.editor);
    t::EnvScope x("EDITOR_EXIT", c.exit);
    t::EnvScope l("EDITOR_LINE", "x = 1");
    EXPECT_EQ(editor::run_editor(file), c.want) << c.editor;
  }
  // The file is the only argument; the two runs that started edited it.
  EXPECT_EQ(slurp(ed.parent_path() / "argv.log"), file.string() + "\n" + file.string() + "\n");
  EXPECT_EQ(slurp(file), "x = 1\nx = 1\n");
}

// Ctrl-C typed in the editor signals the client too; the client lives on and
// the editor keeps the default, so the key still ends an editor that does not take it.
TEST(Editor, InterruptKeysAreTheEditorsWhileItRuns) {
  const fs::path ed = t::tree() / "bin" / "interrupting-editor";
  t::write_file(ed, "#!/bin/sh\nkill -INT $PPID\nkill -QUIT $PPID\nkill -INT $$\nexit 0\n");
  fs::permissions(ed, fs::perms::owner_all);
  t::EnvScope e("EDITOR", ed.string());
  EXPECT_FALSE(editor::run_editor(t::tree() / "f.toml"));  // the editor itself died of its SIGINT
  // The client's own handling is back once the editor is gone.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN);
}

TEST(Editor, TerminalIsHandedOverAndTakenBackInOrder) {
  std::vector<std::string> steps;
  editor::Handover h;
  h.pause_input = [&] { steps.push_back("pause"); };
  h.leave_raw = [&] { steps.push_back("cooked"); };
  h.enter_raw = [&] { steps.push_back("raw"); };
  h.resume_input = [&] { steps.push_back("resume"); };
  h.full_redraw = [&] { steps.push_back("redraw"); };
  // Standard output goes to a file for the length of the run.
  const fs::path out = t::tree() / "term.out";
  const int saved = ::dup(1);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  std::string seen_at_run;
  const bool ok = editor::edit_file_suspended("/f", h, [&](const fs::path& p) {
    steps.push_back("editor " + p.string());
    seen_at_run = slurp(out);
    return false;
  });
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_FALSE(ok);
  EXPECT_EQ(steps, (std::vector<std::string>{"pause", "cooked", "editor /f", "raw", "resume", "redraw"}));
  // Mouse and paste reports are off and the main screen is back before the editor starts.
  EXPECT_EQ(seen_at_run, "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1049l\x1b[?25h");
  // After it: the alternate screen and the client's mouse modes again.
  EXPECT_EQ(slurp(out).substr(seen_at_run.size()), "\x1b[?1049h\x1b[?25l\x1b[?1002h\x1b[?1003h\x1b[?1006h");
}

TEST(Editor, PausedGateKeepsTheReaderOffItsInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  editor::InputGate gate;
  std::atomic<int> reads{0};
  std::string got;
  std::thread reader([&] {
    char buf[16];
    for (;;) {
      gate.wait_readable(p[0]);
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      ++reads;
    }
  });
  gate.pause();  // returns once the reader waits at the gate
  ASSERT_EQ(::write(p[1], "typed", 5), 5);
  int pending = 0;
  ASSERT_EQ(::ioctl(p[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5);  // the bytes stay for whoever else reads the terminal
  EXPECT_EQ(reads.load(), 0);
  gate.resume();
  ::close(p[1]);
  reader.join();
  EXPECT_EQ(got, "typed");
  ::close(p[0]);
}

struct EditKeysTest : ::testing::Test {
  t::EnvScope config{"JIV_CONFIG", (t::tree() / "new" / "dir" / "config.toml").string()};
  testing::AuxFixture f;
  // The label the last installed map gives new-tab.
  std::string new_tab_key() const {
    for (const auto& b : keys::bindings_for(f.installed.back()))
      if (b.action == "new-tab") return b.label;
    return "";
  }
};

TEST_F(EditKeysTest, OutcomesOfAnEdit) {
  const fs::path file = t::tree() / "new" / "dir" / "config.toml";
  struct Case {
    std::string written;
    bool editor_ok;
    std::string notice;
    std::string new_tab_key;
  };
  const std::vector<Case> cases = {
      {"[mux.keys]\nnew-tab = \"t\"\n", true, "keys reloaded from " + file.string(), "t"},
      // A failed editor still leaves its changes in force.
      {"[mux.keys]\nnew-tab = \"u\"\n", false,
       "editor: failed or exited non-zero; keys reloaded from config as it stands", "u"},
  };
  for (const auto& c : cases) {
    f.aio.edit_file = [&](const fs::path& p) {
      // The folder exists before the editor starts, so it can save a new file.
      EXPECT_TRUE(fs::is_directory(p.parent_path()));
      t::write_file(p, c.written);
      return c.editor_ok;
    };
    open_keys_modal(f.view);
    f.view.aux.keys_modal->filter = "tab";
    keys_settings::edit_keys_file(f.view, f.aio);
    EXPECT_EQ(f.notice(), c.notice);
    EXPECT_EQ(new_tab_key(), c.new_tab_key);
    // The open keys modal is rebuilt with its filter and shows the new key.
    ASSERT_TRUE(f.view.aux.keys_modal);
    EXPECT_EQ(f.view.aux.keys_modal->filter, std::string("tab"));
  }
  // An editor that fails before touching the file leaves the bindings as they were.
  f.aio.edit_file = [](const fs::path&) { return false; };
  keys_settings::edit_keys_file(f.view, f.aio);
  EXPECT_EQ(new_tab_key(), "u");
  EXPECT_EQ(f.notice(), "editor: failed or exited non-zero; keys reloaded from config as it stands");
  // A problem in the file is the notice, whatever the editor said.
  f.aio.edit_file = [&](const fs::path& p) {
    t::write_file(p, "[mux.keys]\nnew-tab = \"not a key\"\n");
    return true;
  };
  keys_settings::edit_keys_file(f.view, f.aio);
  EXPECT_NE(f.notice().find("new-tab"), std::string::npos) << f.notice();
  EXPECT_EQ(f.notice().find("keys reloaded"), std::string::npos);
  EXPECT_EQ(new_tab_key(), "c");
  EXPECT_EQ(f.installed.size(), 4u);
}

}  // namespace
}  // namespace jiv::client
