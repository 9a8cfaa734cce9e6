// The keys modal: its rows for the installed key map with and without a filter,
// the filter's typing rules, j/k with their scroll at the ends, and running the
// selected row, a binding, a meta row or the editor row.

#include "mux/input/keys_modal_keys.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/settings_keys.h"
#include "mux/input/testing/aux_fixture.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using testing::AuxFixture;

std::vector<std::string> row_texts(const KeysModal& m) {
  std::vector<std::string> out;
  for (const auto& r : m.popup.rows) {
    if (const auto* it = std::get_if<popup::Item>(&r)) out.push_back(it->glyph + "|" + it->label);
    else if (const auto* h = std::get_if<popup::Header>(&r)) out.push_back("# " + h->text);
    else if (const auto* c = std::get_if<popup::Choice>(&r)) out.push_back("> " + c->text);
    else if (const auto* x = std::get_if<popup::Text>(&r)) out.push_back(x->text);
    else if (const auto* l = std::get_if<popup::Legend>(&r)) out.push_back(l->key + "=" + l->description);
  }
  return out;
}

// Types `keys` into the open modal as the router would hand them over.
void type(AuxFixture& f, std::string_view keys) {
  for (auto key : settings_modal::key_units(keys)) {
    auto r = keys_modal::keys_modal_key(f.view, f.scanner, f.aio, key);
    ASSERT_TRUE(r) << r.error();
  }
}

size_t binding_rows(const KeysModal& m) {
  size_t n = 0;
  for (const auto& e : m.row_events) n += e != nullptr;
  return n;
}

struct KeysModalTest : ::testing::Test {
  t::EnvScope editor{"EDITOR", "nano"};
  t::EnvScope config{"JIV_CONFIG", (t::tree() / "cfg" / "config.toml").string()};
  AuxFixture f;
  void SetUp() override { f.view.server_wire_version = kDirectionalSplits; }
};

TEST_F(KeysModalTest, UnfilteredListsEveryBindingTheEditRowAndTheLegend) {
  const KeysModal m = keys_modal::keys_modal_with_filter(std::nullopt);
  const auto rows = row_texts(m);
  ASSERT_EQ(m.row_events.size(), m.popup.rows.size());
  EXPECT_EQ(rows[0], "ctrl+b|prefix");
  EXPECT_EQ(rows[1], "# ");
  EXPECT_EQ(rows[2], "# global (no prefix)");
  // Every effective binding: the table's 58 less the two splits that have no chord.
  EXPECT_EQ(binding_rows(m), keys::key_bindings().size());
  EXPECT_EQ(binding_rows(m), keys::default_bindings().size() - 2);
  ASSERT_TRUE(m.show_editor);
  EXPECT_EQ(rows[m.editor_row], "> [ edit keys in nano ]");
  EXPECT_EQ(rows[m.editor_row + 2], "# right click");
  EXPECT_EQ(rows.back(), "∅=empty shell, nothing running yet");
  EXPECT_EQ(m.popup.chrome.title, "keybindings");
  EXPECT_EQ(m.popup.chrome.header, std::string("⏎ runs the selected chord"));
  EXPECT_EQ(m.popup.chrome.footer, std::string("j/k scroll · / filter · ⏎ run · esc close"));
  // The first selectable row is selected; the prefix row never is.
  EXPECT_EQ(m.popup.selected()->first, 3u);
  // The sections come in their display order, each once.
  std::vector<std::string> titles;
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i - 1] == "# " && rows[i].rfind("# ", 0) == 0 && rows[i] != "# right click") titles.push_back(rows[i]);
  EXPECT_EQ(titles, (std::vector<std::string>{"# global (no prefix)", "# global", "# navigation", "# workspaces & tabs",
                                              "# panes", "# sideline rows (no prefix, not rebindable)",
                                              "# messages (while the tab holds the keyboard)"}));
}

TEST_F(KeysModalTest, FilterMatchesKeyDescriptionOrActionInAnyCase) {
  struct Case {
    std::string filter;
    std::vector<std::string> items;  // the item rows after the prefix row
  };
  const std::vector<Case> cases = {
      // The splits without a chord are listed as fixed rows after the bindings.
      {"split",
       {"%|split right", "\"|split down", "-|split up (no default chord; rebind via config.mux.keys.split-up)",
        "-|split left (no default chord; rebind via config.mux.keys.split-left)"}},
      {"SPLIT",
       {"%|split right", "\"|split down", "-|split up (no default chord; rebind via config.mux.keys.split-up)",
        "-|split left (no default chord; rebind via config.mux.keys.split-left)"}},
      // Found by its action id alone: neither its key nor its description holds it.
      {"show-keys", {"?|this key table"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    const KeysModal m = keys_modal::keys_modal_with_filter(c.filter);
    std::vector<std::string> items;
    const auto rows = row_texts(m);
    for (size_t i = 1; i < rows.size(); ++i)
      if (rows[i].find('|') != std::string::npos) items.push_back(rows[i]);
    EXPECT_EQ(items, c.items) << c.filter;
    EXPECT_FALSE(m.show_editor);
    EXPECT_EQ(m.popup.chrome.header, "/" + c.filter);
    if (c.items.empty()) {
      EXPECT_EQ(rows, (std::vector<std::string>{"ctrl+b|prefix", "# no matching binding"}));
    }
  }
  // An empty filter shows everything but the edit row, the note and the legend.
  const KeysModal all = keys_modal::keys_modal_with_filter(std::string());
  EXPECT_EQ(binding_rows(all), keys::key_bindings().size());
  EXPECT_EQ(all.popup.chrome.header, std::string("/"));
  const auto rows = row_texts(all);
  EXPECT_EQ(std::find(rows.begin(), rows.end(), "# right click"), rows.end());
  EXPECT_EQ(std::find(rows.begin(), rows.end(), "sideline glyphs"), rows.end());
  std::string last_message_row;
  for (const auto& mr : keys::meta_rows())
    if (mr.section == keys::KeySection::Messages) last_message_row = mr.key + "|" + mr.description;
  EXPECT_EQ(rows.back(), last_message_row);
}

TEST_F(KeysModalTest, SlashSplitEnterSendsTheSplit) {
  open_keys_modal(f.view);
  type(f, "/split\r");
  EXPECT_EQ(f.sent, (std::vector<std::string>{"{\"Command\":{\"SplitDir\":\"Right\"}}"}));
  EXPECT_FALSE(f.view.aux.keys_modal);
}

TEST_F(KeysModalTest, AnUnusedByteIsItsChordAndClosesTheModal) {
  open_keys_modal(f.view);
  type(f, "c");
  EXPECT_EQ(f.sent, (std::vector<std::string>{"{\"Command\":\"NewTab\"}"}));
  EXPECT_FALSE(f.view.aux.keys_modal);
}

TEST_F(KeysModalTest, NoMatchEnterRingsTheBell) {
  open_keys_modal(f.view);
  type(f, "/zzz\r");
  EXPECT_EQ(f.bells, 1);
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.view.aux.keys_modal);
  EXPECT_EQ(row_texts(*f.view.aux.keys_modal).back(), "# no matching binding");
}

TEST_F(KeysModalTest, FilterTypingRules) {
  open_keys_modal(f.view);
  auto filter = [&] { return f.view.aux.keys_modal->filter; };
  type(f, "/spl");
  EXPECT_EQ(filter(), std::string("spl"));
  // Non-ASCII and other control bytes change nothing and are not taken as chords.
  type(f, "é\x01");
  EXPECT_EQ(filter(), std::string("spl"));
  EXPECT_TRUE(f.sent.empty());
  // j, k and / are text while filtering.
  type(f, "j/k");
  EXPECT_EQ(filter(), std::string("splj/k"));
  type(f, "\x7f");
  EXPECT_EQ(filter(), std::string("splj/"));
  type(f, "\x15");
  EXPECT_EQ(filter(), std::string(""));
  // Backspace on the empty filter drops it: the full list again.
  type(f, "\x08");
  EXPECT_FALSE(filter());
  EXPECT_TRUE(f.view.aux.keys_modal->show_editor);
}

TEST_F(KeysModalTest, JAndKMoveThenScrollAtTheEnds) {
  open_keys_modal(f.view);
  popup::Popup& p = f.view.aux.keys_modal->popup;
  // k at the top with no scroll changes nothing.
  const size_t top = p.selection;
  EXPECT_TRUE(keys_modal::keys_modal_byte(f.view, 'k'));
  EXPECT_EQ(p.selection, top);
  EXPECT_EQ(p.scroll, 0u);
  EXPECT_TRUE(keys_modal::keys_modal_byte(f.view, 'j'));
  EXPECT_EQ(p.selection, top + 1);
  // On the last selectable row (the edit row) j scrolls instead of moving.
  const size_t last = p.targets().size() - 1;
  p.select(last);
  p.follow_sel(f.view.rows(), f.view.cols());
  const size_t scroll = p.scroll;
  EXPECT_TRUE(keys_modal::keys_modal_byte(f.view, 'j'));
  EXPECT_EQ(p.selection, last);
  EXPECT_EQ(p.scroll, scroll + 1);
  EXPECT_FALSE(keys_modal::keys_modal_byte(f.view, 'x'));  // not the list's byte
  // From the top, enough j's bring the edit row into view, however long the editor's name.
  t::EnvScope long_name("EDITOR", "/tmp/a-rather-long-folder-name/for/the/stand-in/bin/keys-editor");
  open_keys_modal(f.view);
  for (int i = 0; i < 120; ++i) keys_modal::keys_modal_byte(f.view, 'j');
  const KeysModal& m = *f.view.aux.keys_modal;
  EXPECT_EQ(m.popup.selected()->first, m.editor_row);
  std::string shown;
  for (const auto& line : m.popup.render(f.view.rows(), f.view.cols()).lines) shown += line.text + "\n";
  EXPECT_NE(shown.find("/tmp/a-rather-long-folder-name/for/the/stand-in/bin/keys-e"), std::string::npos) << shown;
}

TEST_F(KeysModalTest, MetaRowRingsAndStaysOpen) {
  open_keys_modal(f.view);
  KeysModal& m = *f.view.aux.keys_modal;
  // The first selectable row is a meta row of the no-prefix section.
  ASSERT_EQ(m.row_events[m.popup.selected()->first], nullptr);
  auto r = keys_modal::keys_modal_execute_selected(f.view, f.scanner, f.aio);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.bells, 1);
  EXPECT_TRUE(f.view.aux.keys_modal);
  // Nothing open: the bell too.
  f.view.aux.keys_modal.reset();
  ASSERT_TRUE(keys_modal::keys_modal_execute_selected(f.view, f.scanner, f.aio));
  EXPECT_EQ(f.bells, 2);
}

TEST_F(KeysModalTest, RunningFromTheSettingsClosesBoth) {
  f.view.aux.tab = SettingsTab::Theme;
  open_settings(f.view);
  settings_modal::switch_tab(f.view, SettingsTab::Keybindings);
  ASSERT_TRUE(f.view.aux.keys_from_settings);
  type(f, "/new tab\r");
  EXPECT_EQ(f.sent, (std::vector<std::string>{"{\"Command\":\"NewTab\"}"}));
  EXPECT_FALSE(f.view.aux.keys_modal);
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_FALSE(f.view.aux.keys_from_settings);
}

TEST_F(KeysModalTest, RunningAResizeOpensItsRepeatWindow) {
  open_keys_modal(f.view);
  type(f, "/resize left\r");
  ASSERT_EQ(f.sent.size(), 1u);
  // Within the window the bare key repeats the resize without the prefix.
  const auto events = f.scanner.scan("H", std::chrono::steady_clock::now());
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0]);
  EXPECT_TRUE(keys::is_resize(*events[0]));
}

TEST_F(KeysModalTest, EditRowRunsTheEditorAndReloadsTheKeys) {
  open_keys_modal(f.view);
  KeysModal& m = *f.view.aux.keys_modal;
  m.popup.select(m.popup.targets().size() - 1);
  f.aio.edit_file = [&](const std::filesystem::path& p) {
    f.edited.push_back(p);
    t::write_file(p, "[mux.keys]\nnew-tab = \"t\"\nsplit-right = \"nope-key\"\n");
    return true;
  };
  auto r = keys_modal::keys_modal_execute_selected(f.view, f.scanner, f.aio);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DispatchFlow::Continue);
  ASSERT_EQ(f.edited.size(), 1u);
  EXPECT_EQ(f.edited[0], t::tree() / "cfg" / "config.toml");
  // The map read back holds the new binding, and the refusal is the notice.
  ASSERT_EQ(f.installed.size(), 1u);
  std::optional<std::string> new_tab;
  for (const auto& b : keys::bindings_for(f.installed[0]))
    if (b.action == "new-tab") new_tab = b.label;
  EXPECT_EQ(new_tab, std::string("t"));
  EXPECT_NE(f.notice().find("split-right"), std::string::npos) << f.notice();
  ASSERT_TRUE(f.view.aux.keys_modal);
  EXPECT_TRUE(f.view.aux.keys_modal->show_editor);
}

}  // namespace
}  // namespace jiv::client
