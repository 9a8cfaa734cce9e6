#pragma once
// What the verbs share to build their control verbs: the wire JSON of the
// values they carry, written by the records' own writers.

#include <optional>
#include <string>
#include <string_view>

#include "mux/records/records.h"
#include "mux/wire/records.h"

namespace jiv::mux_cli {

/// A JSON string literal.
std::string quoted_json(std::string_view s);
/// A tab selector, a direction and a workspace target in their wire forms. No
/// workspace is the current route; "id:N" a workspace id; any other text a name.
std::string tab_sel_json(const proto::TabSel& sel);
std::string dir_json(proto::Dir d);
std::string squad_target_json(const std::optional<std::string>& squad);

/// Builds the verb from its JSON and runs it through `run_on_existing_server`.
int run_verb_json(const std::optional<std::string>& flag, const std::optional<std::string>& env, bool json,
                  const std::string& verb_json);

}  // namespace jiv::mux_cli
