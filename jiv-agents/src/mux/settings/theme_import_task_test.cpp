/*
 * Tests the import tasks against real files and small shell scripts in a test tree, first by
 * calling the task functions directly, then through the threads and the queue. Results are
 * flattened to one string so that previews and messages can be compared alike. The last test
 * controls PATH and the SSH variables to decide whether a picker is offered.
 */
#include "mux/settings/theme_import_task.h"

#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::theme_import {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// A small program the test writes, standing in for the file dialog.
fs::path script(const std::string& name, const std::string& body) {
  fs::path p = t::tree() / "bin" / name;
  t::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Puts "+" before each candidate name, so a preview of two themes a and b reads "+a+b", while a
// message comes back unchanged. A preview without candidates gives an empty string.
std::string result_text(const ImportMsg& m) {
  if (const auto* text = std::get_if<std::string>(&m.result)) return *text;
  std::string s;
  for (const auto& c : std::get<Preview>(m.result).candidates) s += "+" + c.name;
  return s;
}

TEST(ThemeImportTask, SourceTaskReportsPreviewOrMessage) {
  // The name has capitals, a space and "!" to show that the stem is made safe: "My Theme!" is
  // expected as "my-theme", while text and label keep the original spelling.
  const fs::path file = t::tree() / "in" / "My Theme!.toml";
  t::write_file(file, "dim = \"grey\"\n");
  ImportMsg ok =
      run_source_task(ThemeSource{ThemeSource::Kind::File, file, {}}, "in/My Theme!.toml", t::tree(), std::nullopt, 7);
  EXPECT_EQ(ok.text, "in/My Theme!.toml");
  EXPECT_EQ(ok.label, file.string());
  EXPECT_EQ(ok.generation, 7u);
  EXPECT_EQ(result_text(ok), "+my-theme");

  ImportMsg gone = run_source_task(ThemeSource{ThemeSource::Kind::File, t::tree() / "gone.toml", {}}, "gone.toml",
                                   t::tree(), std::nullopt, 8);
  EXPECT_EQ(result_text(gone), "Theme path " + (t::tree() / "gone.toml").string() + " was not found.");
}

TEST(ThemeImportTask, PickerOutcomes) {
  const fs::path file = t::tree() / "picked.toml";
  t::write_file(file, "dim = \"grey\"\n");
  // One byte over the limit, 65,537 in all, so this is the smallest file that must be refused for
  // size.
  t::write_file(t::tree() / "big.toml", std::string(kMaxThemeBytes + 1, 'x'));
  struct Case {
    std::string body, want_text, want_result;
  };
  const std::string big = (t::tree() / "big.toml").string();
  // Covers padding that must be trimmed, an import refusal passed through, a failing exit status
  // and blank output. The last script prints the single byte 0xFF, which is not valid UTF-8; it
  // becomes the three-byte replacement character and is then looked up as a relative path under
  // the tree.
  std::vector<Case> cases = {
      {"echo '  " + file.string() + "  '\n", file.string(), "+picked"},
      {"echo " + big + "\n", big, big + " is larger than 65,536 bytes."},
      {"exit 1\n", "", std::string(kPickerCancelled)},
      {"echo ''\n", "", std::string(kPickerCancelled)},
      {"printf '\\377'\n", "\xEF\xBF\xBD", "Theme path " + (t::tree() / "\xEF\xBF\xBD").string() + " was not found."},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path picker = script("pick" + std::to_string(n++), c.body);
    ImportMsg m = run_picker_task({picker.string()}, t::tree(), std::nullopt, 3);
    EXPECT_EQ(m.text, c.want_text) << c.body;
    EXPECT_EQ(result_text(m), c.want_result) << c.body;
    EXPECT_EQ(m.generation, 3u);
    if (c.want_result == big + " is larger than 65,536 bytes.") {
      EXPECT_EQ(m.label, big);
    }
    if (c.want_result == "+picked") {
      EXPECT_EQ(m.label, file.string());
    }
  }
  // A dialog left open past the time limit counts as cancelled.
  fs::path slow = script("slow", "sleep 30\necho " + file.string() + "\n");
  // The limit of one second is far below the script's 30-second sleep, so the path it would print
  // later is not imported.
  EXPECT_EQ(result_text(run_picker_task({slow.string()}, t::tree(), std::nullopt, 3, 1)), kPickerCancelled);
  // A program that does not exist must end as a cancelled picker too, not as a separate error.
  EXPECT_EQ(result_text(run_picker_task({(t::tree() / "no-picker").string()}, t::tree(), std::nullopt, 3)),
            kPickerCancelled);
}

TEST(ThemeImportTask, BackgroundTaskReportsOnceThroughTheQueue) {
  auto queue = std::make_shared<ImportQueue>();
  EXPECT_FALSE(queue->try_pop());
  // A zero timeout makes poll return at once; a result of 0 means the descriptor is not readable
  // while the queue is empty.
  pollfd idle{queue->wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&idle, 1, 0), 0);

  const fs::path file = t::tree() / "dawn.toml";
  t::write_file(file, "dim = \"grey\"\n");
  start_source_task(queue, ThemeSource{ThemeSource::Kind::File, file, {}}, "dawn.toml", t::tree(), std::nullopt, 11);
  start_picker_task(queue, {script("pick", "echo " + file.string() + "\n").string()}, t::tree(), std::nullopt, 12);
  std::vector<ImportMsg> got;
  // Messages may arrive together or apart, so each try drains what is there and adds it to the
  // list until both have come.
  ASSERT_TRUE(t::eventually([&] {
    pollfd p{queue->wake_fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1)
      while (auto m = queue->try_pop()) got.push_back(std::move(*m));
    return got.size() == 2;
  }));
  // The two threads can finish in either order; sorting by generation gives the checks below a
  // fixed one.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.generation < b.generation; });
  EXPECT_EQ(got[0].generation, 11u);
  EXPECT_EQ(result_text(got[0]), "+dawn");
  EXPECT_EQ(got[1].generation, 12u);
  EXPECT_EQ(got[1].text, file.string());
  EXPECT_EQ(result_text(got[1]), "+dawn");
  // With both messages taken, the wake counter must be back at zero, or a polling loop would keep
  // waking for nothing.
  pollfd drained{queue->wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&drained, 1, 0), 0);
}

TEST(ThemeImportTask, PickerOnlyWithZenityAndNoRemoteSession) {
  const fs::path dir = t::tree() / "pickers";
  fs::create_directories(dir);
  {
    // PATH holds just the empty test folder, so a zenity installed on the machine cannot be found,
    // and clearing the SSH variables lets the test also run from a remote session.
    t::EnvScope env({{"PATH", dir.string()}, {"SSH_CONNECTION", std::nullopt}, {"SSH_TTY", std::nullopt}});
    EXPECT_FALSE(local_picker());
  }
  t::write_file(dir / "zenity", "#!/bin/sh\n");
  fs::permissions(dir / "zenity", fs::perms::owner_all);
  {
    t::EnvScope env({{"PATH", dir.string()}, {"SSH_CONNECTION", std::nullopt}, {"SSH_TTY", std::nullopt}});
    auto argv = local_picker();
    ASSERT_TRUE(argv);
    EXPECT_EQ(argv->front(), "zenity");
    EXPECT_EQ(argv->at(1), "--file-selection");
  }
  for (const char* remote : {"SSH_CONNECTION", "SSH_TTY"}) {
    // Both variables are cleared before one is set, which shows that either alone is enough to
    // rule out the picker although zenity is on PATH.
    t::EnvScope env({{"PATH", dir.string()}, {"SSH_CONNECTION", std::nullopt}, {"SSH_TTY", std::nullopt}});
    t::EnvScope ssh(remote, "x");
    EXPECT_FALSE(local_picker()) << remote;
  }
}

}  // namespace
}  // namespace jiv::theme_import
