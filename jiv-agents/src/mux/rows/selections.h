#pragma once
// How the mux looks agents up in its list of rows: by name, by session id, by id
// prefix, by the pane that hosts them, or by title. Each selection keeps the
// list's order; the operation that runs it decides what to do with the result.
// Texts compare byte for byte except where a prefix or substring test is named.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::agents_view::selections {

using Refs = std::vector<const RegistryAgent*>;

/// `harness_session_id`, else `claude_session_uuid`.
std::optional<std::string> harness_session_key(const RegistryAgent& row);
/// `claude_session_uuid`, else `harness_session_id`.
std::optional<std::string> claude_session_key(const RegistryAgent& row);
/// `jiv_id`, else `harness_session_id`.
std::optional<std::string> own_id(const RegistryAgent& row);
/// A row without a pane reference that has not exited.
bool paneless_live(const RegistryAgent& row);
/// The field is at least as long as the needle and starts with it (an empty needle matches any present field).
bool has_prefix(const std::optional<std::string>& field, std::string_view needle);

/// The rows named `name`.
Refs by_name(const std::vector<RegistryAgent>& rows, std::string_view name);
/// The rows whose harness session key is `session`.
Refs by_session(const std::vector<RegistryAgent>& rows, std::string_view session);
Refs by_session(const Refs& rows, std::string_view session);
/// The first row of that harness whose harness session key is `session`.
const RegistryAgent* by_harness_session(const std::vector<RegistryAgent>& rows, std::string_view harness,
                                        std::string_view session);
/// (Claude session key, log path) of every row that has the key.
std::vector<std::pair<std::string, std::optional<std::string>>> session_log_pairs(
    const std::vector<RegistryAgent>& rows);
/// The distinct non-empty working directories, in first-seen order.
std::vector<std::string> distinct_cwds(const std::vector<RegistryAgent>& rows);
/// Rows not exited whose name is the title.
Refs unclaimed_title(const std::vector<RegistryAgent>& rows, std::string_view title);
/// Paneless live rows whose name or harness title is the title.
Refs portal_viewer_titles(const std::vector<RegistryAgent>& rows, std::string_view title);
/// Rows not exited bound to pane `pane` of session `session`: by their pane
/// reference, else by `server_pane` (asked only when the reference does not match).
Refs pane_bound(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane,
                const std::function<std::optional<uint64_t>(const RegistryAgent&)>& server_pane);
/// Rows whose `jiv_id` or `harness_session_id` is the needle, or starts with it.
Refs local_exact(const std::vector<RegistryAgent>& rows, std::string_view needle);
Refs local_prefix(const std::vector<RegistryAgent>& rows, std::string_view needle);
/// The own id of every row that has one.
std::vector<std::string> own_ids(const std::vector<RegistryAgent>& rows);
/// Rows whose pane reference is (session, pane).
Refs bound_to(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane);
/// The first paneless live row with that attach id.
const RegistryAgent* paneless_by_attach(const std::vector<RegistryAgent>& rows, std::string_view attach_id);
/// The first paneless live row whose name, jiv_id, harness_session_id or attach id is the needle.
const RegistryAgent* row_for_pane(const std::vector<RegistryAgent>& rows, std::string_view needle);
/// Every row's name.
std::set<std::string> known_names(std::vector<RegistryAgent> rows);
/// A selector: rows whose name, jiv_id or harness_session_id is it; whose jiv_id or
/// harness_session_id starts with it; whose lower-cased name contains the needle as given.
Refs selector_exact(const std::vector<RegistryAgent>& rows, std::string_view selector);
Refs selector_prefix(const std::vector<RegistryAgent>& rows, std::string_view selector);
Refs name_search(const std::vector<RegistryAgent>& rows, std::string_view needle);
/// The panes of the exited, and of the live, rows that have one.
std::vector<MuxBinding> exited_panes(const Refs& rows);
std::vector<MuxBinding> live_panes(const Refs& rows);

}  // namespace jiv::agents_view::selections
