/*
 * Moves the operator through the settings modal by changing the state in v.aux and then having the
 * popup built again from it. key_units cuts a read into the units aux_key compares against;
 * aux_key offers each one to the open text fields first and treats what they leave as navigation.
 * The tab, the lane panel's nested optionals and the theme import stage are the shared state, so a
 * change to them is followed by reopen_settings_keeping_sel.
 */
#include "mux/input/settings_keys.h"

#include <algorithm>

#include "base/text/text.h"
#include "mux/input/aux.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/theme_import_ui.h"
#include "mux/view/view.h"

namespace jiv::client::settings_modal {

size_t entry_chars(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, and only C3 adds
  // to n.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool edit_entry(EntryText& e, std::string_view key, size_t limit) {
  if (key.empty()) return false;
  // Backspace on an empty text changes nothing but still returns true, so the key does not fall
  // through to navigation.
  if (key == "\x7f" || key == "\x08") {
    while (!e.text.empty() && (static_cast<unsigned char>(e.text.back()) & 0xC0) == 0x80) e.text.pop_back();
    if (!e.text.empty()) e.text.pop_back();
  } else if (static_cast<unsigned char>(key[0]) >= 0x20 && key[0] != 0x7f && text::valid_utf8(key)) {
    // A key past the limit is taken and dropped, so it types nothing elsewhere.
    if (entry_chars(e.text) + entry_chars(key) <= limit) e.text += key;
  } else {
    return false;
  }
  // The cursor sits at the end and counts characters, not bytes: "glm-5é" gives 6.
  e.cursor = entry_chars(e.text);
  return true;
}

void switch_tab(View& v, SettingsTab tab) {
  if (tab == SettingsTab::Keybindings) {
    // The current tab stays, so the settings come back where the operator was.
    v.aux.keys_from_settings = true;
    v.aux.popup.reset();
    open_keys_modal(v);
    return;
  }
  v.aux.tab = tab;
  v.aux.lanes.axis.reset();
  v.aux.lanes.editing.reset();
  v.aux.lanes.clear_entry();
  v.aux.drop_theme_import();
  reopen_settings_keeping_sel(v);
}

bool tap_tab(View& v, uint16_t col, uint16_t row) {
  if (!v.aux.popup) return false;
  const auto rendered = v.aux.popup->popup.render(v.rows(), v.cols());
  // Note the swapped order: hits_at takes row before column. A chip's index is cast straight to
  // SettingsTab, so chips and enum values must keep the same order.
  for (int64_t id : rendered.hits_at(row, col)) {
    for (size_t i = 0; i < 4; ++i) {
      if (id != chrome::chip_id(i)) continue;
      switch_tab(v, static_cast<SettingsTab>(i));
      return true;
    }
  }
  return false;
}

bool back(View& v) {
  if (!v.aux.popup || !v.aux.popup->is_settings()) return false;
  if (v.aux.theme_import) {
    v.aux.drop_theme_import();
    reopen_settings_keeping_sel(v);
    return true;
  }
  // The innermost level goes first, one per call. With entry, lane and axis all set, three calls
  // clear them in that order and a fourth returns false.
  LaneColorsUi& l = v.aux.lanes;
  if (l.colour_entry) {
    l.colour_entry.reset();
  } else if (l.adding) {
    l.adding.reset();
  } else if (l.editing) {
    l.editing.reset();
  } else if (l.axis) {
    l.axis.reset();
  } else {
    return false;
  }
  reopen_settings_keeping_sel(v);
  return true;
}

void dismiss_keys_modal(View& v) {
  v.aux.keys_modal.reset();
  if (!v.aux.keys_from_settings) return;
  // Cleared before reopening, so a keys modal later opened from elsewhere does not bring the
  // settings up.
  v.aux.keys_from_settings = false;
  reopen_settings_keeping_sel(v);
}

bool row_tap_allowed(const View& v, size_t row) {
  // With no text being typed the row is not compared with the action list, so true says nothing
  // about its range.
  if (!v.aux.text_entry_active()) return true;
  if (!v.aux.popup || row >= v.aux.popup->actions.size()) return false;
  const auto k = v.aux.popup->actions[row].kind;
  return k == AuxAction::Kind::SettingsBack || k == AuxAction::Kind::ThemeImportPick;
}

void close(View& v) {
  v.aux.drop_theme_import();
  v.aux.popup.reset();
}

std::vector<std::string_view> key_units(std::string_view bytes) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = 1;
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == 'O') {
      // The min keeps a sequence cut off by the end of the read inside `bytes`.
      n = std::min<size_t>(3, bytes.size() - i);
    } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Parameters and intermediates run up to the final byte.
      n = 2;
      while (i + n < bytes.size() && (bytes[i + n] < 0x40 || bytes[i + n] > 0x7e)) ++n;
      // Takes the final byte in. For "\x1b[1;5C" the scan stops at C with n = 5, and this makes it
      // 6; an unfinished sequence runs to the end of the read.
      if (i + n < bytes.size()) ++n;
    } else if (c >= 0xc0) {
      n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      n = std::min(n, bytes.size() - i);
    }
    out.push_back(bytes.substr(i, n));
    i += n;
  }
  return out;
}

Result<std::optional<DispatchFlow>, std::string> aux_key(View& v, AuxIo& aio, std::string_view key) {
  using Out = std::optional<DispatchFlow>;
  if (!v.aux.popup) return Out{};
  popup::Popup& p = v.aux.popup->popup;
  const bool settings = v.aux.popup->is_settings();
  // The path field takes the typing; Tab and Esc keep their meaning.
  if (settings && key != "\t" && key != "\x1b" && theme_import_ui::path_key(v, aio, key))
    return Out{DispatchFlow::Continue};
  // Fields come before the j and k tests below, so those letters can be typed into a name.
  if (settings && key != "\t" && key != "\x1b" && lane_entry_key(v, aio, key)) return Out{DispatchFlow::Continue};
  if (key == "\t" && settings) {
    switch_tab(v, next_settings_tab(v.aux.tab));
  } else if (key == "\x1b") {
    // back refuses popups other than the settings, so Esc closes a plain menu at once.
    if (!back(v)) close(v);
  } else if (key == "\r" || key == "\n") {
    auto flow = aux_execute_selected(v, aio);
    if (!flow) return Err(std::move(flow.error()));
    return Out{*flow};
  } else if (key == "j" || key == "\x1b[B") {
    p.nav(popup::NavDir::Down);
    p.follow_sel(v.rows(), v.cols());
  } else if (key == "k" || key == "\x1b[A") {
    p.nav(popup::NavDir::Up);
    p.follow_sel(v.rows(), v.cols());
  } else {
    return Out{};
  }
  return Out{DispatchFlow::Continue};
}

}  // namespace jiv::client::settings_modal
