#pragma once
// The composer's pickers: the rows each chip offers from the draft and the
// catalog (the model picker with its full list and its instructions for a model
// that cannot launch yet), the filter typed into a picker, going back a level,
// refreshing a picker whose data changed, and what committing a row does.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/launcher/launcher.h"
#include "mux/records/records.h"

namespace jiv::client::agent_launcher {

/// Each harness's flagship model label: the first model its capability row names.
const std::map<std::string, std::string>& flagship_slugs();

/// The rows of a kind at the top level.
PickerRows picker_rows(const Launcher& l, const CatalogSlot& slot, Focus kind,
                       const std::vector<proto::BacklogCard>& cards);
/// The model picker's full list: every routed model grouped by provider.
PickerRows more_rows(const Launcher& l, const CatalogSlot& slot);
/// The instructions of the Connect level under their title.
PickerRows connect_rows(const std::string& title, const std::vector<std::string>& lines);

/// The popup of the rows that pass `query` (lower-cased, a substring of the
/// label), with the kind's title and footer, and the actions of its rows.
std::pair<popup::Popup, std::vector<std::optional<PickerAction>>> filtered_popup(Focus kind, const PickerRows& rows,
                                                                                 std::string_view query,
                                                                                 const popup::PopupAnchor& anchor);

/// A picker of `rows` at a level, filtered by nothing yet.
Picker make_picker(Focus kind, PickerLevel level, PickerRows rows, const popup::PopupAnchor& anchor,
                   std::string title = {});
/// Filters the picker again after its query changed; the selection goes back to the first row.
void rebuild_picker(Picker& p);
/// Esc at a nested level: Connect goes back to More, More to the kind's rows.
void picker_step_down(const Launcher& l, const CatalogSlot& slot, const std::vector<proto::BacklogCard>& cards,
                      Picker& p);
/// Rebuilds the open picker's rows when the draft or the catalog changed under it.
void refresh_stale_picker(Launcher& l, const CatalogSlot& slot, const std::vector<proto::BacklogCard>& cards);

/// Opens the picker of `kind` at `anchor`, replacing any open one; false for a kind without rows.
bool open_picker_at(Launcher& l, const CatalogSlot& slot, const std::vector<proto::BacklogCard>& cards,
                    std::optional<popup::PopupAnchor> anchor, Focus kind);

/// The help list as the composer's picker, at the Help level.
void open_help(Launcher& l, std::optional<popup::PopupAnchor> anchor);

/// Applies a committed row. More and Connect install their level as the picker,
/// Force leaves the picker as it is, every other action clears it.
void commit_picker_action(Launcher& l, const CatalogSlot& slot, const PickerAction& action, uint8_t free_portal,
                          Focus kind, const popup::PopupAnchor& anchor);

/// The action of the popup's selected row, when it has one.
std::optional<PickerAction> selected_action(const Picker& p);

}  // namespace jiv::client::agent_launcher
