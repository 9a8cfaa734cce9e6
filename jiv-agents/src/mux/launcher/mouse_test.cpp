#include "mux/launcher/mouse.h"

#include <gtest/gtest.h>

#include "mux/launcher/sheet.h"
#include "mux/view/width.h"

namespace jiv::client::agent_launcher {
namespace {

using MK = proto::MouseKind::Kind;

struct MouseFixture {
  LauncherApp app;
  KeysIo io;
  MouseFixture() {
    HarnessChoice claude, codex;
    claude.name = "claude";
    claude.installed = true;
    codex.name = "codex";
    codex.installed = true;
    app.catalog.set(
        CatalogOutcome{CatalogReady{{claude, codex}, {ProjectFacts{{true, "auto"}, "/p", {"main"}, "main"}}, {}}, {}});
    app.open.emplace();
    app.open->draft.harnesses = {"claude", "codex"};
    app.open->draft.projects = {"/p"};
    io.rows = 40;
    io.cols = 120;
  }
  Launcher& l() { return *app.open; }
  SheetLayout sheet() { return *sheet_layout(l(), app.catalog, io.rows, io.cols); }
  // The screen cell of a point of the sheet's interior.
  proto::MouseEvent at(const Rect& r, uint16_t dx, MK kind = MK::Press) {
    const SheetLayout s = sheet();
    proto::MouseEvent e;
    e.row = static_cast<uint16_t>(s.top + 1 + r.row);
    e.col = static_cast<uint16_t>(s.left + 1 + r.col + dx);
    e.kind.kind = kind;
    return e;
  }
  Rect chip(Focus f) {
    for (const auto& [focus, r] : sheet().chips)
      if (focus == f) return r;
    ADD_FAILURE() << "no chip";
    return {};
  }
  bool mouse(proto::MouseEvent e) { return launcher_mouse(app, e, io); }
};

TEST(LauncherMouse, SheetRegions) {
  MouseFixture f;
  // A click far outside the sheet and a wheel event are consumed and change nothing.
  proto::MouseEvent far;
  far.row = 0;
  far.col = 0;
  far.kind.kind = MK::Press;
  const Launcher before = f.l();
  EXPECT_TRUE(f.mouse(far));
  far.kind.kind = MK::WheelUp;
  EXPECT_TRUE(f.mouse(far));
  EXPECT_EQ(f.l().focus, before.focus);
  EXPECT_FALSE(f.l().picker);

  // Hovering the Project chip shows its directory; leaving it hides it.
  EXPECT_TRUE(f.mouse(f.at(f.chip(Focus::Project), 1, MK::Move)));
  EXPECT_TRUE(f.l().project_hover);
  EXPECT_TRUE(f.mouse(f.at(f.chip(Focus::Harness), 1, MK::Move)));
  EXPECT_FALSE(f.l().project_hover);

  // A chip takes the focus and opens its picker; the worktree box flips instead.
  EXPECT_TRUE(f.mouse(f.at(f.chip(Focus::Harness), 1)));
  EXPECT_EQ(f.l().focus, Focus::Harness);
  ASSERT_TRUE(f.l().picker);
  EXPECT_EQ(f.l().picker->kind, Focus::Harness);
  f.l().picker.reset();
  const Box box = f.l().draft.worktree;
  EXPECT_TRUE(f.mouse(f.at(f.chip(Focus::Worktree), 1)));
  EXPECT_EQ(f.l().focus, Focus::Worktree);
  EXPECT_NE(f.l().draft.worktree, box);
  EXPECT_FALSE(f.l().picker);

  // A pill's "×" removes it; its other cells fall through to what lies there.
  f.l().draft.pills = {{"--verbose", std::nullopt}, {"--quiet", std::nullopt}};
  const Rect first = f.sheet().pill_boxes[0];
  EXPECT_TRUE(f.mouse(f.at(first, 0)));
  EXPECT_EQ(f.l().draft.pills.size(), 2u);
  EXPECT_TRUE(f.mouse(f.at(first, static_cast<uint16_t>(first.width - 1))));
  EXPECT_EQ(f.l().draft.pills, (std::vector<Pill>{{"--quiet", std::nullopt}}));

  f.l().focus = Focus::Mode;
  EXPECT_TRUE(f.mouse(f.at(f.sheet().prompt_box, 3)));
  EXPECT_EQ(f.l().focus, Focus::Prompt);
}

TEST(LauncherMouse, CancelAndCloseDuringALaunchWait) {
  MouseFixture f;
  f.l().phase = Phase::waiting(4);
  f.l().pending_request = 4;
  ASSERT_TRUE(f.sheet().close_button);
  const Rect close_hint = *f.sheet().close_button;
  EXPECT_TRUE(f.mouse(f.at(close_hint, 1)));
  ASSERT_TRUE(f.app.open);  // the wait is cancelled, the composer stays
  EXPECT_EQ(f.l().phase.kind, Phase::Kind::Editing);
  EXPECT_FALSE(f.l().pending_request);
  f.l().phase = Phase::unknown("no reply", 5);
  f.l().pending_request = 5;
  EXPECT_TRUE(f.mouse(f.at(*f.sheet().cancel_button, 2)));
  EXPECT_EQ(f.l().phase.kind, Phase::Kind::Editing);
  // Not waiting, the close hint closes; the draft waits in the stash.
  f.l().draft.text.prompt = "keep me";
  EXPECT_TRUE(f.mouse(f.at(*f.sheet().close_button, 1)));
  EXPECT_FALSE(f.app.open);
  ASSERT_TRUE(f.app.stash);
  EXPECT_EQ(f.app.stash->draft.prompt(), "keep me");
}

TEST(LauncherMouse, PickerRowsHoverAndClick) {
  MouseFixture f;
  EXPECT_TRUE(f.mouse(f.at(f.chip(Focus::Harness), 1)));
  ASSERT_TRUE(f.l().picker);
  const popup::Rendered shown = f.l().picker->popup.render(f.io.rows, f.io.cols);
  // The line of "codex" and a cell in it.
  std::optional<proto::MouseEvent> codex;
  for (size_t i = 0; i < shown.lines.size(); ++i)
    if (const size_t at = shown.lines[i].text.find("codex"); at != std::string::npos) {
      proto::MouseEvent e;
      e.row = static_cast<uint16_t>(shown.top + i);
      e.col = static_cast<uint16_t>(shown.left + chrome::str_cols(shown.lines[i].text.substr(0, at)));
      e.kind.kind = MK::Press;
      codex = e;
    }
  ASSERT_TRUE(codex);
  proto::MouseEvent hover = *codex;
  hover.kind.kind = MK::Move;
  EXPECT_TRUE(f.mouse(hover));
  EXPECT_EQ(f.l().picker->popup.selection, 1u);
  // A click chooses the harness and leaves the picker open; Enter on the same row would close it.
  EXPECT_TRUE(f.mouse(*codex));
  EXPECT_EQ(f.l().draft.harness_name(), "codex");
  ASSERT_TRUE(f.l().picker);
  EXPECT_EQ(f.l().picker->kind, Focus::Harness);
  // Outside the picker: a wheel is not consumed; a click closes the picker and the chip under it does nothing.
  proto::MouseEvent outside;
  outside.row = 0;
  outside.col = 0;
  outside.kind.kind = MK::WheelDown;
  EXPECT_FALSE(f.mouse(outside));
  EXPECT_TRUE(f.l().picker);
  const Focus focus = f.l().focus;
  EXPECT_TRUE(f.mouse(f.at(f.chip(Focus::Model), 1)));
  EXPECT_FALSE(f.l().picker);
  EXPECT_EQ(f.l().focus, focus);
}

}  // namespace
}  // namespace jiv::client::agent_launcher
