#pragma once
// The one reader of team_names.json and name_history.json: each record as an
// object or as an array of its fields in order, a known key given twice refused,
// unknown keys skipped, and every fault worded with its line and column.

#include <string>
#include <string_view>

#include "base/result/result.h"
#include "teams/names/team_names.h"
#include "teams/names/team_store.h"

namespace jiv::team_names::name_decode {

/// The store in `text`; the message of a fault, without the file's name.
Result<Store, std::string> store(std::string_view text);

/// The history in `text`; the message of a fault, without the file's name.
Result<HistoryStore, std::string> history(std::string_view text);

}  // namespace jiv::team_names::name_decode
