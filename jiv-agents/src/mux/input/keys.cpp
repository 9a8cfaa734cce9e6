/*
 * Holds the table of rebindable actions and answers every key question from it. Configured text
 * goes through load_keymap and resolve_keymap, which turn it into a prefix and a list of accepted
 * rebinds; install or reinstall then puts that map in one process-wide slot guarded by a
 * reader-writer lock. Lookups lay the rebinds over the table's default keys at call time, so a
 * replaced map takes effect on the next key press. An action's row number links its table entry to
 * its event, and therefore both lists must change together. Before a map is installed, lookups use
 * the default prefix and chords.
 */
#include "mux/input/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <shared_mutex>

#include "base/text/text.h"
#include "mux/settings/config_lookup.h"
#include "mux/settings/keys_config.h"

namespace jiv::keys {

namespace {

using proto::CommandVariant;
using proto::Dir;

proto::Command command(CommandVariant v, std::vector<proto::Value> fields = {}) { return proto::Command{v, std::move(fields)}; }
Event cmd_dir(CommandVariant v, Dir d) { return Event::cmd(command(v, {proto::Value(d)})); }
// BlockJump and SelectBlock are the kinds that read dir, so this helper is meant for those two.
Event block(EventKind k, proto::BlockDir d) {
  Event e = Event::of(k);
  e.dir = d;
  return e;
}
// The step is signed and relative: the table uses -1 for left and 1 for right.
Event move_tab(int32_t step) {
  Event e = Event::of(EventKind::MoveTab);
  e.step = step;
  return e;
}

// Byte 2 is ctrl+b. It must equal the default of Keymap::prefix in the header, because prefix()
// falls back to this constant while keymap() and resolve_chord fall back to a default Keymap.
constexpr uint8_t kDefaultPrefix = 2;

// One row of the table. A key of 0 means the action has no default chord and stays unreachable by
// key until a rebind gives it one; the row's position is the number that event_of switches on.
struct Entry {
  std::string_view action, description;
  char key;
  KeySection section;
};

using S = KeySection;
// The order is that of the keys list, of first-match lookups and of conflict checks.
constexpr std::array<Entry, 58> kTable = {{
    {"split-right", "split right", '%', S::Panes},
    {"split-down", "split down", '"', S::Panes},
    {"split-up", "split up", 0, S::Panes},
    {"split-left", "split left", 0, S::Panes},
    {"focus-left", "focus left", 'h', S::Panes},
    {"focus-down", "focus down", 'j', S::Panes},
    {"focus-up", "focus up", 'k', S::Panes},
    {"focus-right", "focus right", 'l', S::Panes},
    // A resize moves the seam on the key's side of the focused pane, and only
    // ever right or down: left and up shrink the pane, right and down grow it.
    {"resize-left", "resize left (shrinks from the left edge)", 'H', S::Panes},
    {"resize-down", "resize down (grows at the bottom edge)", 'J', S::Panes},
    {"resize-up", "resize up (shrinks from the top edge)", 'K', S::Panes},
    {"resize-right", "resize right (grows at the right edge)", 'L', S::Panes},
    {"close-pane", "close pane", 'x', S::Panes},
    {"diff-pane", "toggle git diff pane", 'D', S::Panes},
    {"new-tab", "new tab", 'c', S::WorkspacesTabs},
    {"new-workspace", "new workspace", 'N', S::WorkspacesTabs},
    {"next-tab", "next tab", 'n', S::WorkspacesTabs},
    {"prev-tab", "prev tab", 'p', S::WorkspacesTabs},
    {"close-tab", "close tab", '&', S::WorkspacesTabs},
    {"rename-tab", "rename tab", ',', S::WorkspacesTabs},
    {"cycle-section", "cycle active section", 'z', S::WorkspacesTabs},
    {"move-tab-left", "move tab left", '<', S::WorkspacesTabs},
    {"move-tab-right", "move tab right", '>', S::WorkspacesTabs},
    {"move-tab-to", "move tab to an index", '#', S::WorkspacesTabs},
    {"prev-block", "jump prev block", '[', S::Navigation},
    {"next-block", "jump next block", ']', S::Navigation},
    {"select-block", "select block", 'v', S::Navigation},
    {"copy-selection", "copy selection", 'y', S::Navigation},
    {"redraw-pane", "ask the pane to repaint", 'R', S::Navigation},
    {"rerun-block", "rerun block", 'r', S::Navigation},
    {"search", "search scrollback", '/', S::Navigation},
    {"find", "find: goto workspace/tab/pane/agent", 'f', S::Navigation},
    {"selector", "sideline row selector", 'w', S::Global},
    {"answers", "answer queue", 'a', S::Global},
    {"open-messages", "open Messages (mail)", 'M', S::Global},
    {"connections", "connections (accounts, combos)", 'A', S::Global},
    {"feed", "activity feed", 'e', S::Global},
    {"feedfocus", "focus the activity feed (arrows, enter)", 'E', S::Global},
    {"yard", "the yard (fleet as a menagerie)", 'm', S::Global},
    {"sideline-menu", "sideline menu (palette)", 'P', S::Global},
    {"org", "the org block (load, census, lanes)", 'C', S::Global},
    {"notifications-bell", "open notifications for questions and announcements", 'q', S::Global},
    {"open-backlog-board", "open the backlog board (experimental pref)", 'O', S::Global},
    {"cycle-sideline-view", "cycle sideline view (agents, backlog, org)", 'V', S::Global},
    {"toggle-sideline", "toggle sideline", 'b', S::Global},
    {"toggle-composer", "new-agent composer", 'i', S::Global},
    {"full-sideline", "full-screen sideline", 'F', S::Global},
    {"cycle-density", "cycle sideline density", 'B', S::Global},
    {"sort-agents", "sort table columns", 'o', S::Global},
    {"cycle-agent-group", "group agents by workspace, lead, cwd, or status", 'W', S::Global},
    {"toggle-card-head", "show or hide the card header row", 'Y', S::Global},
    {"toggle-status", "toggle status", 's', S::Global},
    {"settings", "settings (theme, toggles, prefix)", 'S', S::Global},
    {"sweep-threads", "sweep threads (close, reap)", 'T', S::Global},
    {"show-pane-ids", "hold to show pane ids", '\\', S::Panes},
    {"show-keys", "this key table", '?', S::Global},
    {"grab-work", "grab work (dispatch next ready)", 'g', S::Global},
    {"detach", "detach", 'd', S::Global},
}};

// The events of the table, row by row.
Event event_of(std::size_t row) {
  using K = EventKind;
  using C = CommandVariant;
  // The case numbers are positions in kTable, and nothing checks that the two agree. Inserting a
  // row in the middle shifts all later rows, so each case after it must be renumbered or its chord
  // will trigger its neighbour's event.
  switch (row) {
    case 0: return cmd_dir(C::SplitDir, Dir::Right);
    case 1: return cmd_dir(C::SplitDir, Dir::Down);
    case 2: return cmd_dir(C::SplitDir, Dir::Up);
    case 3: return cmd_dir(C::SplitDir, Dir::Left);
    // Focus and resize run left, down, up, right, like the keys h, j, k, l, whereas the splits
    // above run right, down, up, left.
    case 4: return cmd_dir(C::FocusDir, Dir::Left);
    case 5: return cmd_dir(C::FocusDir, Dir::Down);
    case 6: return cmd_dir(C::FocusDir, Dir::Up);
    case 7: return cmd_dir(C::FocusDir, Dir::Right);
    case 8: return cmd_dir(C::ResizeDir, Dir::Left);
    case 9: return cmd_dir(C::ResizeDir, Dir::Down);
    case 10: return cmd_dir(C::ResizeDir, Dir::Up);
    case 11: return cmd_dir(C::ResizeDir, Dir::Right);
    case 12: return Event::cmd(command(C::ClosePane));
    // Unset pane and agent: the server reads them as the focused pane.
    case 13: return Event::cmd(command(C::ToggleDiffPane, {proto::Value(), proto::Value()}));
    case 14: return Event::cmd(command(C::NewTab));
    case 15: return Event::of(K::NewWorkspace);
    case 16: return Event::cmd(command(C::NextTab));
    case 17: return Event::cmd(command(C::PrevTab));
    case 18: return Event::cmd(command(C::CloseTab));
    case 19: return Event::of(K::RenameTab);
    case 20: return Event::of(K::CycleSection);
    case 21: return move_tab(-1);
    case 22: return move_tab(1);
    case 23: return Event::of(K::MoveTabTo);
    case 24: return block(K::BlockJump, proto::BlockDir::Prev);
    case 25: return block(K::BlockJump, proto::BlockDir::Next);
    case 26: return block(K::SelectBlock, proto::BlockDir::Prev);
    case 27: return Event::cmd(command(C::CopySelection));
    case 28: return Event::cmd(command(C::RedrawPane, {proto::Value()}));
    case 29: return Event::of(K::RerunBlock);
    case 30: return Event::of(K::Search);
    case 31: return Event::of(K::Find);
    case 32: return Event::of(K::Selector);
    case 33: return Event::of(K::Answers);
    case 34: return Event::of(K::OpenMessages);
    case 35: return Event::of(K::Connections);
    case 36: return Event::of(K::Feed);
    case 37: return Event::of(K::FeedFocus);
    case 38: return Event::of(K::Yard);
    case 39: return Event::of(K::SidelineMenu);
    case 40: return Event::of(K::Org);
    case 41: return Event::of(K::NotificationsBell);
    case 42: return Event::of(K::OpenBacklogBoard);
    case 43: return Event::of(K::CycleSidelineView);
    case 44: return Event::of(K::ToggleSideline);
    case 45: return Event::of(K::ToggleComposer);
    case 46: return Event::of(K::FullSideline);
    case 47: return Event::of(K::CycleDensity);
    case 48: return Event::of(K::SortAgents);
    case 49: return Event::of(K::CycleAgentGroup);
    case 50: return Event::of(K::ToggleCardHead);
    case 51: return Event::of(K::ToggleStatus);
    case 52: return Event::of(K::Settings);
    case 53: return Event::of(K::SweepThreads);
    case 54: return Event::of(K::ShowPaneIds);
    case 55: return Event::of(K::ShowKeys);
    case 56: return Event::of(K::GrabWork);
    // Stands for row 57, detach, the last one. A row appended without a case of its own would also
    // land here and detach the client.
    default: return Event::of(K::Detach);
  }
}

// Keys repeat across actions, for example 'r' for rename-tab, rename-workspace and resume-row, so
// an entry can be looked up by action but not by key alone. Rebinds from the configuration do not
// touch these.
constexpr std::array<MenuBinding, 19> kMenu = {{
    {"open-in-portal", 'P'}, {"rename-tab", 'r'},    {"rename-workspace", 'r'}, {"close-tab", 'x'},
    {"remove-row", 'x'},     {"new-tab", 'n'},       {"move-tab-left", '<'},    {"move-tab-right", '>'},
    {"move-tab-to", '#'},    {"stop-row", 's'},      {"peek-row", 'p'},         {"mail-row", 'm'},
    {"diff-row", 'd'},       {"open-here", 'o'},     {"resume-row", 'r'},       {"rename-agent", 'l'},
    {"close-portal", 'c'},   {"release-hold", 'h'},  {"toggle-split-opens", 't'},
}};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Needs an ASCII letter, which the callers check first. Setting bit 0x20 folds the case: 'B' (66)
// becomes 'b' (98), and 98 - 97 + 1 gives 2.
uint8_t ctrl_of(char letter) { return static_cast<uint8_t>((letter | 0x20) - 'a' + 1); }
// '0' is left out on purpose of the range: tabs count from 1, so 0 remains an ordinary key that an
// action can be bound to.
bool tab_digit(uint8_t b) { return b >= '1' && b <= '9'; }

// The match is exact and case-sensitive, so resolve_keymap trims and lowercases configured ids
// before asking.
std::optional<std::size_t> row_of(std::string_view action) {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (kTable[i].action == action) return i;
  return std::nullopt;
}

// mu guards map: lookups take it shared, install and reinstall take it exclusively. An empty map
// means that nothing has been installed yet, which is different from an installed map without
// rebinds.
struct Installed {
  std::shared_mutex mu;
  std::optional<Keymap> map;
};
// The one key map of the client process; every lookup reads it at call time.
Installed& installed() {
  // Built on first use, and the language makes that initialisation thread-safe, so callers need no
  // set-up step.
  static Installed slot;
  return slot;
}

}  // namespace

std::string_view section_title(KeySection s) {
  // There is no default label, so a compiler that checks enum switches can point out a section
  // added without a title.
  switch (s) {
    case S::Global: return "global";
    case S::GlobalNoPrefix: return "global (no prefix)";
    case S::Navigation: return "navigation";
    case S::WorkspacesTabs: return "workspaces & tabs";
    case S::Panes: return "panes";
    case S::SidelineRows: return "sideline rows (no prefix, not rebindable)";
    case S::Messages: return "messages (while the tab holds the keyboard)";
  }
  // Reached only by a value outside the enum.
  return "";
}

// Rows without a default chord are included too, with key 0. Their label is then a single NUL
// character rather than an empty string, so a caller that shows labels should go through
// bindings_for, which drops such rows or relabels them.
std::vector<KeyBinding> default_bindings() {
  std::vector<KeyBinding> out;
  out.reserve(kTable.size());
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& e = kTable[i];
    out.push_back(KeyBinding{e.action, e.description, event_of(i), static_cast<uint8_t>(e.key), std::string(1, e.key),
                             e.section});
  }
  return out;
}

std::optional<MenuBinding> menu_binding_for(std::string_view action) {
  for (const auto& m : kMenu)
    if (m.action == action) return m;
  return std::nullopt;
}

std::optional<std::string> menu_key_for(std::string_view action) {
  // The label comes from key_label, the same function that names rebound chords, so menus and the
  // keys list write a key alike.
  if (auto m = menu_binding_for(action)) return key_label(m->key);
  return std::nullopt;
}

std::vector<MetaRow> meta_rows() {
  // Read once, so all rows built from it name the same prefix even if the map is replaced
  // meanwhile. With the default, the first row's key reads "ctrl+b <n>".
  const std::string p = prefix_display();
  std::vector<MetaRow> rows = {
      {p + " <n>", "jump to tab by number (Enter; Alt works too)", S::WorkspacesTabs},
      {p + " " + p, "literal " + p, S::Global},
      {"Ctrl+Opt+Left", "open the sideline row selector", S::GlobalNoPrefix},
      {p + " arrows", "focus the pane in that direction", S::GlobalNoPrefix},
      {p + " Ctrl+arrows", "resize the pane", S::GlobalNoPrefix},
      {p + " Shift+arrows", "move the pane", S::GlobalNoPrefix},
      {"x", "stop a live row · remove a dead one", S::SidelineRows},
      {"X", "reap all exited agents", S::SidelineRows},
      {"h", "remove hold / DND (inside the row menu)", S::SidelineRows},
      {".", "pin or unpin the row (inside the row selector)", S::SidelineRows},
      {"shift+up/down", "reorder the row manually (inside the row selector)", S::SidelineRows},
      {"P", "open the next free portal (Enter uses portal 0; f finds one by index)", S::SidelineRows},
      // 500 ms is the long press of the sideline's mouse gesture.
      {"right-click", "context menu · or m · or hold L 500ms · on a header: clear dead", S::SidelineRows},
      {p + " w then r/J/K/x", "rename · move · remove (confirm) the workspace row", S::SidelineRows},
      {"j/k", "move within a column", S::Messages},
      {"h/l or arrows", "move between the 3 columns", S::Messages},
      {"enter", "open the selection", S::Messages},
      {"esc", "back one column; from column 1 close the tab", S::Messages},
      {"a/b", "all · broadcasts filter (column 1)", S::Messages},
      {"s", "toggle the agent sort", S::Messages},
      {"d", "session details", S::Messages},
      {"m", "the conversation's chat id", S::Messages},
      {"y/Y", "copy the bubble's jvmail id / body", S::Messages},
  };
  // These two actions have no default chord, so bindings_for leaves them out until they are
  // rebound. The placeholder row keeps them visible in the list, and it disappears once key_for
  // finds a chord, since the action then has a row of its own.
  for (auto [action, name] : {std::pair{"split-up", "split up"}, std::pair{"split-left", "split left"}})
    if (!key_for(action))
      rows.push_back({"-", fmt::format("{} (no default chord; rebind via config.mux.keys.{})", name, action), S::Panes});
  return rows;
}

std::string key_label(uint8_t b) {
  // Control bytes map back to their letter: 2 + 96 is 98, 'b'. Tab (9) and carriage return (13)
  // therefore read as ctrl+i and ctrl+m.
  if (b >= 1 && b <= 26) return fmt::format("ctrl+{}", static_cast<char>(b + 96));
  // Bytes 0, 27 to 31 and 127 also pass through here and yield the raw control character. Beyond
  // this point, 0xE9 becomes the two bytes 0xC3 0xA9.
  if (b < 128) return std::string(1, static_cast<char>(b));
  // Bytes above ASCII read as Latin-1, written as UTF-8.
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// Accepts one visible ASCII character, or a control chord written ^b, ctrl+b, ctrl-b or c-b. The
// result is 1 to 26 or 33 to 126, never 0, which leaves 0 free to mean "no chord" in the table.
std::optional<uint8_t> parse_key(std::string_view text) {
  const std::string_view t = text::trim(text, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  // Tested before any lowercasing, because 'h' and 'H' are different chords. A lone "^" is taken
  // here as the character itself, and a space cannot be bound since trimming removes it.
  if (t.size() == 1 && t[0] >= '!' && t[0] <= '~') return static_cast<uint8_t>(t[0]);
  if (t.size() == 2 && t[0] == '^') {
    // Only letters count, so "^[" is refused and Escape cannot be bound this way.
    if (ascii_letter(t[1])) return ctrl_of(t[1]);
    return std::nullopt;
  }
  // rest points into this string, so it has to stay alive until the last check below.
  const std::string low = mux_config::ascii_lower(t);
  std::string_view rest;
  // rfind with position 0 is a prefix test. A bare "ctrl+" passes it with an empty rest and is
  // refused by the length check further down.
  if (low.size() > 4 && (low.rfind("ctrl+", 0) == 0 || low.rfind("ctrl-", 0) == 0))
    rest = std::string_view(low).substr(5);
  else if (low.rfind("c-", 0) == 0)
    rest = std::string_view(low).substr(2);
  else
    return std::nullopt;
  if (rest.size() == 1 && ascii_letter(rest[0])) return ctrl_of(rest[0]);
  return std::nullopt;
}

// Works in two stages: first each text is read and judged on its own, then the accepted keys are
// checked against the prefix and each other. Refused settings produce a warning and leave the
// default or an earlier accepted value in force, so the caller gets a usable map whatever the
// configuration holds.
std::pair<Keymap, std::vector<KeymapWarning>> resolve_keymap(
    const std::optional<std::string>& prefix_text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<KeymapWarning> warn;
  Keymap map;
  const std::string def = key_label(kDefaultPrefix);
  if (prefix_text) {
    const std::string_view t = text::trim(*prefix_text, text::Blanks::Unicode);
    // A blank prefix counts as unset and gives no warning.
    if (!t.empty()) {
      const auto b = parse_key(t);
      if (!b)
        warn.push_back(fmt::format("config.mux.prefix: cannot read {} as a key; keeping {}", text::debug_quoted(t), def));
      else if (tab_digit(*b))
        warn.push_back(fmt::format("config.mux.prefix: 1-9 select tabs and cannot be the prefix; keeping {}", def));
      else
        map.prefix = *b;
    }
  }
  for (const auto& [action_text, chord] : pairs) {
    // The warnings below quote this normalised id, so "New-Tab" is reported as new-tab.
    const std::string id = mux_config::ascii_lower(text::trim(action_text, text::Blanks::Unicode));
    if (!row_of(id)) {
      warn.push_back(fmt::format("config.mux.keys.{}: no such action (see `prefix+?` for the list)", id));
      continue;
    }
    const auto b = parse_key(chord);
    if (!b) {
      warn.push_back(fmt::format("config.mux.keys.{}: cannot read {} as a key", id, text::debug_quoted(chord)));
      continue;
    }
    if (tab_digit(*b)) {
      warn.push_back(fmt::format("config.mux.keys.{}: 1-9 select tabs and cannot be rebound", id));
      continue;
    }
    // A later pair for the same action replaces the earlier one, so map.keys holds at most one
    // entry per action. The settling loop depends on that: erasing an entry brings back the
    // default chord, not an older rebind.
    std::erase_if(map.keys, [&](const auto& k) { return k.first == id; });
    map.keys.emplace_back(id, *b);
  }
  // Settle: every pass drops one rebind or resets the prefix, so it ends. A clash
  // never removes a default chord: the rebind loses, or the prefix returns to ctrl+b.
  auto rebound = [&](std::string_view id) {
    return std::find_if(map.keys.begin(), map.keys.end(), [&](const auto& k) { return k.first == id; });
  };
  for (bool again = true; again;) {
    again = false;
    // Rebuilt on every pass, because dropping a rebind restores a default key that may clash in
    // turn. With prefix ctrl+a, new-tab on ctrl+a and next-tab on c, the first pass drops
    // new-tab's rebind; new-tab is back on c, so the second pass drops next-tab's.
    std::array<uint8_t, kTable.size()> eff{};
    for (std::size_t i = 0; i < kTable.size(); ++i) eff[i] = static_cast<uint8_t>(kTable[i].key);
    // All rebinds are laid down before anything is compared, so focus-left on j together with
    // focus-down on h is a valid swap. The optional needs no test: each id passed row_of when it
    // was accepted.
    for (const auto& [id, b] : map.keys) eff[*row_of(id)] = b;
    for (std::size_t i = 0; i < kTable.size(); ++i) {
      if (eff[i] == 0 || eff[i] != map.prefix) continue;
      // A view into the static table, so it outlives the erase below.
      const std::string_view id = kTable[i].action;
      if (auto it = rebound(id); it != map.keys.end()) {
        warn.push_back(fmt::format("config.mux.keys.{}: {} is the prefix, so the chord would never fire", id,
                                   key_label(map.prefix)));
        map.keys.erase(it);
      } else {
        // Here a default chord holds the key. Prefix "%" collides with split-right and is refused,
        // but it would be accepted if split-right were rebound to a free key.
        warn.push_back(fmt::format(
            "config.mux.prefix: {} is already {}; rebind that action first, or the prefix shadows it. Keeping {}",
            key_label(map.prefix), id, def));
        // Comes after the warning is built, since the text names the refused prefix.
        map.prefix = kDefaultPrefix;
      }
      again = true;
      break;
    }
    // Prefix clashes are settled completely before duplicates are looked for, so the search below
    // sees keys that all differ from the prefix.
    if (again) continue;
    std::optional<std::size_t> first, later;
    for (std::size_t i = 0; i < kTable.size() && !first; ++i) {
      if (eff[i] == 0) continue;
      for (std::size_t j = i + 1; j < kTable.size(); ++j)
        if (eff[j] == eff[i]) {
          first = i;
          later = j;
          break;
        }
    }
    // Without rebinds there is nothing left to drop, so the map is settled even if a pair was
    // found.
    if (!first || map.keys.empty()) break;
    const std::string_view a = kTable[*first].action, b = kTable[*later].action;
    const std::string label = key_label(eff[*first]);
    // When both actions are rebound, the one lower in the table loses: close-pane and new-tab both
    // on t leave close-pane with it. When only one is rebound, that one loses wherever it stands,
    // so focus-left on j goes back to h and focus-down keeps j.
    if (auto it = rebound(b); it != map.keys.end()) {
      warn.push_back(fmt::format("config.mux.keys.{}: {} would also be {}", b, label, a));
      map.keys.erase(it);
    } else if (auto it2 = rebound(a); it2 != map.keys.end()) {
      warn.push_back(fmt::format("config.mux.keys.{}: {} would also be {}", a, label, b));
      map.keys.erase(it2);
    } else {
      // Two default chords sharing a key would end up here; neither can be dropped, and leaving
      // the loop keeps it from spinning.
      break;
    }
    again = true;
  }
  return {std::move(map), std::move(warn)};
}

std::pair<Keymap, std::vector<KeymapWarning>> load_keymap(const std::string& start) {
  auto cfg = mux_config::read_keys_config(start);
  auto [map, warnings] = resolve_keymap(cfg.prefix, cfg.rebinds);
  // Warnings from reading the files go first, which matters because warning_summary shows the
  // first one in full.
  cfg.warnings.insert(cfg.warnings.end(), warnings.begin(), warnings.end());
  return {std::move(map), std::move(cfg.warnings)};
}

void install(Keymap map) {
  std::unique_lock hold(installed().mu);
  // The test and the write share one exclusive lock, so of two racing calls the first keeps its
  // map and the other's is discarded.
  if (!installed().map) installed().map = std::move(map);
}

void reinstall(Keymap map) {
  std::unique_lock hold(installed().mu);
  installed().map = std::move(map);
}

Keymap keymap() {
  std::shared_lock hold(installed().mu);
  // The copy is made while the lock is held; the caller then works on a snapshot that a later
  // reinstall does not change.
  return installed().map.value_or(Keymap{});
}

uint8_t prefix() {
  std::shared_lock hold(installed().mu);
  // Reads the one byte in place instead of copying the whole map through keymap().
  return installed().map ? installed().map->prefix : kDefaultPrefix;
}

std::string prefix_display() { return key_label(prefix()); }

std::vector<KeyBinding> bindings_for(const Keymap& map) {
  auto all = default_bindings();
  std::vector<KeyBinding> out;
  out.reserve(all.size());
  for (auto& b : all) {
    const bool rebound = std::any_of(map.keys.begin(), map.keys.end(), [&](const auto& k) { return k.first == b.action; });
    // A row with no default chord survives only if it is rebound. With split-up on u, the row is
    // kept here and the loop below replaces its NUL label with "u".
    if (b.key != 0 || rebound) out.push_back(std::move(b));
  }
  for (const auto& [id, key] : map.keys)
    for (auto& b : out)
      if (b.action == id) {
        // Key and label have to change together, because the lists and hints print the label and
        // never look at the key.
        b.key = key;
        b.label = key_label(key);
        break;
      }
  return out;
}

std::vector<KeyBinding> key_bindings() { return bindings_for(keymap()); }

std::optional<std::string> key_for(std::string_view action) {
  // Builds the full effective list on each call, so it suits drawing a list or a hint rather than
  // handling key presses; chord_for avoids that cost.
  for (auto& b : key_bindings())
    if (b.action == action) return std::move(b.label);
  return std::nullopt;
}

MaybeEvent chord_for(const Keymap& map, uint8_t b) {
  // Pressing the prefix twice sends its byte to the pane as plain input. Testing it first means
  // that no table row can take the prefix over.
  if (b == map.prefix) return Event::input(std::string(1, static_cast<char>(b)));
  if (tab_digit(b)) {
    Event e = Event::of(EventKind::SelectTab);
    // The digit becomes the 1-based tab number, so '2' gives 2. Whether such a tab exists is not
    // checked here.
    e.tab = b - '0';
    return e;
  }
  // The effective key of a row without building the whole binding list: this
  // runs for every chord and every key inside a repeat window.
  std::array<uint8_t, kTable.size()> eff{};
  for (std::size_t i = 0; i < kTable.size(); ++i) eff[i] = static_cast<uint8_t>(kTable[i].key);
  // This function takes any Keymap, not just one from resolve_keymap, so an unknown id is skipped
  // rather than dereferenced.
  for (const auto& [id, key] : map.keys)
    if (auto r = row_of(id)) eff[*r] = key;
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (eff[i] != 0 && eff[i] == b) return event_of(i);
  return std::nullopt;
}

MaybeEvent resolve_chord(uint8_t b) {
  // The lock is held across the lookup to avoid copying the map on each key. chord_for must
  // therefore not call keymap() or prefix(): locking a shared_mutex again on the same thread is
  // undefined behaviour.
  std::shared_lock hold(installed().mu);
  if (!installed().map) return chord_for(Keymap{}, b);
  return chord_for(*installed().map, b);
}

Event select_tab_event(std::string_view digits) {
  Event e = Event::of(EventKind::SelectTab);
  std::string_view d = digits;
  // from_chars does not accept a leading plus, so "+3" is stripped to "3" first.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  uint32_t n = 0;
  if (!d.empty()) {
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
    // Parsing stops at the first non-digit, so "12x" would otherwise yield 12. Too large a number,
    // such as 4294967296, sets the error code; both end as 0, which names no tab because tabs
    // count from 1.
    if (ec != std::errc() || end != d.data() + d.size()) n = 0;
  }
  e.tab = n;
  return e;
}

std::string prefix_hint() {
  // Taken once, so the whole line reflects a single key map.
  const auto bindings = key_bindings();
  std::string out = "esc cancel";
  // The order of these pairs is the order on screen. Labels come from the effective bindings, so a
  // rebound find shows its new key, and an action without a binding would simply be left out.
  for (auto [action, what] : {std::pair{"selector", "workspaces"}, std::pair{"toggle-composer", "new agent"},
                              std::pair{"find", "find"}, std::pair{"show-keys", "all keys"}})
    for (const auto& b : bindings)
      if (b.action == action) {
        out += fmt::format(" · {} {}", b.label, what);
        break;
      }
  // The blanks at both ends are part of the returned text, so a caller that measures it must count
  // them.
  return " " + out + " ";
}

std::optional<std::string> warning_summary(const std::vector<KeymapWarning>& warnings) {
  if (warnings.empty()) return std::nullopt;
  if (warnings.size() == 1) return warnings[0];
  // Two warnings give the first one followed by "(+1 more)".
  return fmt::format("{} (+{} more)", warnings[0], warnings.size() - 1);
}

}  // namespace jiv::keys
