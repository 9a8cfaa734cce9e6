#pragma once
// The slots of the overlays and panels the key actions open. Each slot says
// only that its overlay is open (and for which tab); the overlays' own models
// and painters fill them in.

#include <cstdint>
#include <optional>
#include <string>

#include "mux/view/confirm.h"
#include "mux/view/menu.h"
#include "mux/view/modals.h"
#include "mux/view/navigator_state.h"
#include "mux/view/peek.h"
#include "mux/view/pickers.h"

namespace jiv::client {

/// The overlay that holds the keyboard.
enum class Overlay : uint8_t {
  Answers, Yard, Search, Navigator, RenameTab, MoveTo, KeysModal, SidelineMenu, NewWorkspace, Settings, Connections,
  Sweep, Messages, BacklogBoard, OrgBoard
};

struct Overlays {
  std::optional<Overlay> open;
  uint64_t tab = 0;  ///< the tab a rename or move-to prompt is for
  bool launcher_open = false;
  bool connections_open = false;
  bool feed_focus = false;
  bool bell_open = false;
  uint64_t bell_closes = 0;
  bool questions_refresh = false;  ///< the answers overlay asks for fresh questions
  bool yard_refresh = false;       ///< the yard asks for fresh data
  /// A question page asked for by id; the client that holds the questions opens it.
  std::optional<std::string> question_wanted;
  /// A feed event's detail asked for by the event's identity; the client that holds the feed opens it.
  std::optional<std::string> feed_detail_wanted;

  std::optional<RowMenu> row_menu;      ///< the one open row, tab or section menu
  std::string row_menu_text;            ///< typed into the open menu; cleared on every opening
  std::optional<confirm::ConfirmAction> confirm;  ///< the pending yes/no prompt
  std::optional<NameModal> name_modal;
  std::optional<std::string> create_input;   ///< the new-workspace name being typed
  std::optional<std::string> recruit_input;  ///< the recruit target being typed
  std::optional<MoveToPrompt> move_to;
  std::optional<MovePick> move_pick;

  // The peek overlay: its slot, request counter and the reply typed from it.
  PeekState peek;

  // The navigator, the search field, the placement pickers, and the prompts' fold bytes.
  std::optional<NavState> nav;
  std::optional<SearchField> search;
  std::optional<PortalPick> portal_pick;
  std::optional<AttachPlace> attach_place;
  PromptPending pending;
};

}  // namespace jiv::client
