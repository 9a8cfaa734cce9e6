/*
 * Builds the keys list as popup rows with a parallel vector of events, and turns keystrokes into
 * filter edits, movement or a dispatched binding. The open modal lives in the view's aux state,
 * and each filter change replaces it with a freshly built one. A key goes first to Esc and Enter
 * handling, then byte by byte to the filter and movement code, and a single byte left unused is
 * resolved as a chord. Running a binding closes the modal before dispatching, while opening the
 * editor does not go through that path.
 */
#include "mux/input/keys_modal_keys.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text/lower.h"
#include "mux/input/aux.h"
#include "mux/input/editor.h"
#include "mux/input/keys.h"
#include "mux/input/scanner.h"
#include "mux/input/settings_keys.h"
#include "mux/view/view.h"

namespace jiv::client {

namespace {

using keys::KeySection;
using popup::PopupRow;

constexpr KeySection kDisplayOrder[] = {KeySection::GlobalNoPrefix, KeySection::Global,    KeySection::Navigation,
                                        KeySection::WorkspacesTabs, KeySection::Panes,     KeySection::SidelineRows,
                                        KeySection::Messages};

// Only the haystack is lowered here, so the needle must arrive already lowered or capitals in it
// would never match.
bool contains(const std::string& hay, const std::string& needle) {
  return text::unicode_lower(hay).find(needle) != std::string::npos;
}

void replace_modal(View& v, const std::optional<std::string>& filter) {
  v.aux.keys_modal = keys_modal::keys_modal_with_filter(filter);
}

}  // namespace

void open_keys_modal(View& v) {
  // A typed filter never survives a reopening.
  replace_modal(v, std::nullopt);
}

namespace keys_modal {

KeysModal keys_modal_with_filter(const std::optional<std::string>& filter) {
  // No filter and an empty filter differ: an empty needle is found in every string, so all
  // bindings stay listed, but the editor row and legend are still left out below.
  const std::optional<std::string> needle = filter ? std::optional(text::unicode_lower(*filter)) : std::nullopt;
  std::vector<PopupRow> rows;
  std::vector<std::shared_ptr<const keys::Event>> events;
  // Every row goes through here so that a row's index is also its event's index. Rows with nothing
  // to run get a null event.
  auto add = [&](PopupRow r, std::shared_ptr<const keys::Event> e = nullptr) {
    rows.push_back(std::move(r));
    events.push_back(std::move(e));
  };
  // Added before any filtering, so the prefix stays on top even when nothing matches.
  add(popup::Item{false, keys::prefix_display(), "prefix", ""});
  const auto bindings = keys::key_bindings();
  const auto metas = keys::meta_rows();
  bool any = false;
  for (KeySection s : kDisplayOrder) {
    std::vector<std::pair<PopupRow, std::shared_ptr<const keys::Event>>> found;
    for (const auto& b : bindings) {
      if (b.section != s) continue;
      // An action id matches too, though the list never shows it.
      if (needle && !contains(b.label, *needle) && !contains(std::string(b.description), *needle) &&
          !contains(std::string(b.action), *needle))
        continue;
      found.emplace_back(popup::Item{true, b.label, std::string(b.description), ""},
                         std::make_shared<const keys::Event>(b.event));
    }
    for (const auto& m : metas) {
      if (m.section != s) continue;
      if (needle && !contains(m.key, *needle) && !contains(m.description, *needle)) continue;
      // Fixed chords are selectable but carry no event, so Enter on one rings the bell.
      found.emplace_back(popup::Item{true, m.key, m.description, ""}, nullptr);
    }
    // Rows are collected before the headings, so a section with no match leaves no empty title.
    if (found.empty()) continue;
    any = true;
    add(popup::Header{""});
    add(popup::Header{std::string(keys::section_title(s))});
    for (auto& [row, ev] : found) add(std::move(row), std::move(ev));
  }
  bool show_editor = false;
  size_t editor_row = 0;
  if (filter) {
    if (!any) add(popup::Header{"no matching binding"});
  } else {
    show_editor = true;
    // Taken before the push, so it is the index the choice row is about to get.
    editor_row = rows.size();
    add(popup::Choice{fmt::format("[ edit keys in {} ]", editor::editor_name())});
    add(popup::Header{""});
    for (const char* t : {"right click", "right-click works only where the terminal forwards it",
                          "Terminal.app never · iTerm2: report mouse · tmux: mouse off",
                          "Ghostty binds it too · see right-click-action"})
      add(popup::Header{t});
    for (auto& r : glyph_legend::legend_rows()) add(std::move(r));
  }
  popup::Popup p(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}});
  p.key_column = true;
  p.min_w = 60;
  p.chrome.title = "keybindings";
  p.chrome.header = filter ? fmt::format("/{}", *filter) : std::string("⏎ runs the selected chord");
  p.chrome.footer = "j/k scroll · / filter · ⏎ run · esc close";
  return KeysModal{show_editor, editor_row, std::move(p), std::move(events), filter};
}

bool keys_modal_byte(View& v, uint8_t b) {
  if (!v.aux.keys_modal) return false;
  KeysModal& m = *v.aux.keys_modal;
  // While a filter is set every byte is consumed here, which makes j, k and / plain text.
  if (m.filter) {
    std::optional<std::string> f = m.filter;
    if (b == 0x08 || b == 0x7F) {
      // Backspace on an empty filter leaves filtering: from "sp", two presses give "" and a third
      // brings back the full list.
      if (f->empty()) f.reset();
      else f->pop_back();  // only ASCII is ever appended
    } else if (b == 0x15) {
      // Ctrl-U empties the text but keeps filtering on.
      f->clear();
    } else if (b >= 0x20 && b <= 0x7E) {
      f->push_back(static_cast<char>(b));
    } else {
      return true;  // other bytes are swallowed while typing
    }
    replace_modal(v, f);
    return true;
  }
  if (b == 'j' || b == 'k') {
    popup::Popup& p = m.popup;
    const auto had = p.selected();
    p.nav(b == 'j' ? popup::NavDir::Down : popup::NavDir::Up);
    // An unchanged selection means the list end was reached, so the view scrolls instead; this is
    // how the unselectable legend below the editor row can be read.
    if (p.selected() == had) {
      if (b == 'j') ++p.scroll;
      else if (p.scroll > 0) --p.scroll;
    }
    p.follow_sel(v.rows(), v.cols());
    return true;
  }
  if (b == '/') {
    // An empty string, not an absent one, is what switches filtering on.
    replace_modal(v, std::string());
    return true;
  }
  return false;
}

Result<DispatchFlow, std::string> keys_modal_execute_selected(View& v, keys::Scanner& scanner, AuxIo& aio) {
  auto bell = [&] {
    if (aio.io.bell) aio.io.bell();
    return DispatchFlow::Continue;
  };
  if (!v.aux.keys_modal) return bell();
  const KeysModal& m = *v.aux.keys_modal;
  const auto targets = m.popup.targets();
  if (targets.empty()) return bell();
  // The selection counts selectable rows only, so it is mapped to a row index: in the unfiltered
  // list selection 0 is row 3, after the prefix, a blank and a title. The empty check above keeps
  // size() - 1 from wrapping.
  const size_t row = targets[std::min(m.popup.selection, targets.size() - 1)].first;
  // Must precede the event check, since the editor row's event is null and would ring the bell.
  if (m.show_editor && row == m.editor_row) {
    keys_settings::edit_keys_file(v, aio);
    return DispatchFlow::Continue;
  }
  if (row >= m.row_events.size() || !m.row_events[row]) return bell();
  // Copied because resetting the modal destroys the vector that m refers to.
  const keys::Event e = *m.row_events[row];
  // Running a binding closes both modals: the settings do not come back.
  v.aux.keys_modal.reset();
  v.aux.keys_from_settings = false;
  scanner.arm_if_repeat(e, std::chrono::steady_clock::now());
  return dispatch_event(v, aio.io, e);
}

Result<std::optional<DispatchFlow>, std::string> keys_modal_key(View& v, keys::Scanner& scanner, AuxIo& aio,
                                                                std::string_view key) {
  using Out = std::optional<DispatchFlow>;
  if (!v.aux.keys_modal) return Out{};
  if (key == "\x1b") {
    settings_modal::dismiss_keys_modal(v);
    return Out{DispatchFlow::Continue};
  }
  if (key == "\r" || key == "\n") {
    auto flow = keys_modal_execute_selected(v, scanner, aio);
    if (!flow) return Err(std::move(flow.error()));
    return Out{*flow};
  }
  // A lone Esc was handled above, so this passes on longer escape sequences, such as arrow keys,
  // as not taken.
  if (key.empty() || key[0] == '\x1b') return Out{};
  // A typed character may be several bytes: each is offered, and a filter swallows them all.
  bool used = false;
  // The call stands left of || so that short-circuiting can't skip later bytes.
  for (char c : key) used = keys_modal_byte(v, static_cast<uint8_t>(c)) || used;
  if (used) return Out{DispatchFlow::Continue};
  if (key.size() != 1) return Out{};
  // A byte the list leaves is the chord it would be after the prefix.
  keys::MaybeEvent e = keys::resolve_chord(static_cast<uint8_t>(key[0]));
  // An unbound byte rings but counts as taken, and the modal stays open.
  if (!e) {
    if (aio.io.bell) aio.io.bell();
    return Out{DispatchFlow::Continue};
  }
  v.aux.keys_modal.reset();
  v.aux.keys_from_settings = false;
  scanner.arm_if_repeat(*e, std::chrono::steady_clock::now());
  auto flow = dispatch_event(v, aio.io, *e);
  if (!flow) return Err(std::move(flow.error()));
  return Out{*flow};
}

}  // namespace keys_modal
}  // namespace jiv::client
