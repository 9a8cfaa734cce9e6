#pragma once
// The client's key vocabulary and key map: the events a chord, a menu row or a
// gesture can ask for, the table of rebindable actions with their default
// chords, the fixed menu accelerators, the prefix key, the operator's rebinds
// checked against the table, and every key question the client asks (which
// event a chord means, which label a key has, what the prefix hint says).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/wire/messages.h"

namespace jiv::keys {

/// The kinds of request one chord (or menu row) makes of the client, in table order.
enum class EventKind : uint8_t {
  Input, Command, SelectTab, Detach, Selector, Answers, Yard, OpenBacklogBoard, CycleSidelineView, Org, Feed,
  FeedFocus, ToggleSideline, ToggleComposer, FullSideline, CycleDensity, SortAgents, CycleAgentGroup, ToggleCardHead,
  ToggleStatus, ShowPaneIds, ShowKeys, BlockJump, SelectBlock, RerunBlock, GrabWork, Search, Find, NotificationsBell,
  OpenMessages, Settings, Connections, SweepThreads, RenameTab, MoveTabTo, MoveTab, CycleSection, SidelineMenu,
  NewWorkspace
};

/// One request; only the member its kind names carries meaning.
struct Event {
  EventKind kind = EventKind::Input;
  std::string bytes;          ///< Input
  proto::Command command;     ///< Command
  uint32_t tab = 0;           ///< SelectTab (1-based)
  proto::BlockDir dir = proto::BlockDir::Prev;  ///< BlockJump, SelectBlock
  int32_t step = 0;           ///< MoveTab

  static Event of(EventKind k) { return Event{k, {}, {}, 0, proto::BlockDir::Prev, 0}; }
  static Event input(std::string b) {
    Event e = of(EventKind::Input);
    e.bytes = std::move(b);
    return e;
  }
  static Event cmd(proto::Command c) {
    Event e = of(EventKind::Command);
    e.command = std::move(c);
    return e;
  }
  bool operator==(const Event&) const = default;
};

/// An event, or none: an unbound chord that the dispatch answers with the bell.
using MaybeEvent = std::optional<Event>;

/// The groups of the keys list.
enum class KeySection : uint8_t { Global, GlobalNoPrefix, Navigation, WorkspacesTabs, Panes, SidelineRows, Messages };

/// The title the keys list shows for a section.
std::string_view section_title(KeySection s);

/// One rebindable action.
struct KeyBinding {
  std::string_view action;       ///< kebab-case id, the key under mux.keys
  std::string_view description;  ///< shown in the keys list
  Event event;
  uint8_t key = 0;               ///< byte after the prefix; 0 when the action has no chord
  std::string label;             ///< the key as shown
  KeySection section = KeySection::Global;
};

/// The rebindable actions with their default chords, in table order.
std::vector<KeyBinding> default_bindings();

/// A fixed accelerator of the row, tab and section menus.
struct MenuBinding {
  std::string_view action;
  uint8_t key = 0;
};
/// The accelerator of a menu action id (exact, case-sensitive), or none.
std::optional<MenuBinding> menu_binding_for(std::string_view action);
/// The label of that accelerator, or none.
std::optional<std::string> menu_key_for(std::string_view action);

/// A row of the keys list for a fixed chord that is not in the binding table.
struct MetaRow {
  std::string key;
  std::string description;
  KeySection section = KeySection::Global;
};
std::vector<MetaRow> meta_rows();

/// The text shown for a key byte: "ctrl+b" for 2, else the character.
std::string key_label(uint8_t b);

/// A chord text read as a key byte, or none when it is not one the map accepts.
std::optional<uint8_t> parse_key(std::string_view text);

/// The prefix key and the accepted rebinds, in the order they were accepted.
struct Keymap {
  std::vector<std::pair<std::string, uint8_t>> keys;
  uint8_t prefix = 2;
  bool operator==(const Keymap&) const = default;
};
using KeymapWarning = std::string;

/// The key map from the configured prefix text and (action, chord text) pairs,
/// with one warning per refusal, in the order they were made.
std::pair<Keymap, std::vector<KeymapWarning>> resolve_keymap(const std::optional<std::string>& prefix,
                                                             const std::vector<std::pair<std::string, std::string>>& pairs);

/// The key map the configuration seen from `start` asks for, with every warning
/// of the files and of the checks, in order.
std::pair<Keymap, std::vector<KeymapWarning>> load_keymap(const std::string& start);

/// Installs the process-wide key map unless one is installed already.
void install(Keymap map);
/// Replaces the process-wide key map.
void reinstall(Keymap map);
/// A copy of the installed key map, or the defaults.
Keymap keymap();
/// The installed prefix byte, or 2.
uint8_t prefix();
/// The label of the prefix.
std::string prefix_display();

/// The effective bindings of a key map, in table order.
std::vector<KeyBinding> bindings_for(const Keymap& map);
/// The effective bindings of the installed map.
std::vector<KeyBinding> key_bindings();
/// The label of an action's effective binding, or none.
std::optional<std::string> key_for(std::string_view action);
/// The event of the byte pressed after the prefix, or none when it is unbound.
MaybeEvent chord_for(const Keymap& map, uint8_t b);
/// `chord_for` under the installed map.
MaybeEvent resolve_chord(uint8_t b);
/// SelectTab with the digits read as a number, 0 when they are not one.
Event select_tab_event(std::string_view digits);
/// The line shown while the prefix is armed.
std::string prefix_hint();
/// The first warning with a count of the others; none without warnings.
std::optional<std::string> warning_summary(const std::vector<KeymapWarning>& warnings);

}  // namespace jiv::keys
