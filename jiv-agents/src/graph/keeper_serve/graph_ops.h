#pragma once
// The named graph operations over node rows in memory, the field-update rules
// of `update_fields`, the guarded write path that publishes an operation's rows
// (retrying when another writer moved the store), the pure path over rows a
// caller sends, and the JSON form of a guarded write's outcome.

#include <optional>
#include <string>
#include <string_view>

#include "graph/keeper_serve/store_state.h"

namespace jiv::graph_keeper {

/// The parameter `name`, or null when absent or when the parameters are no object.
const Json& param_at(const Json& params, std::string_view name);
/// True when the parameters hold the member `name`.
bool has_param(const Json& params, std::string_view name);
/// A required string parameter; "{name} must be a string" otherwise.
Out<std::string> param_str(const Json& params, std::string_view name);
/// An optional string parameter; anything but a string counts as absent.
std::optional<std::string> opt_str(const Json& params, std::string_view name);
/// The index of the first row whose `id` is exactly `id`.
std::optional<std::size_t> find_exact(const Rows& rows, std::string_view id);

/// One field's change in `update_fields`.
struct FieldUpdate {
  enum class Form { Keep, Clear, Text, Value };
  Form form = Form::Keep;
  Json value;
  /// The update a JSON value asks for, or the `empty_field_update` refusal.
  static Out<FieldUpdate> from_value(std::string_view field, const Json& value);
};
/// Applies the update to an object row; a set key keeps its place, a new one goes last.
void apply_field_update(Json& row, std::string_view field, const FieldUpdate& update);

/// A node's deferral facts: exact id, a non-blank reason, a known kind.
Out<void> defer_facts(Rows& rows, std::string_view node_id, std::string_view reason,
                      const std::optional<std::string>& kind);

/// Runs the operation `name` on the rows in place; its outcome object.
Out<Json> apply_op_impl(Rows& rows, std::string_view name, const Json& params);
/// The `op` method: the operation over fresh rows, published by the guarded write.
Out<Json> handle_op(StoreState& st, const Json& params);
/// The `pure_op` method: the operation over the request's rows.
Out<Json> handle_pure_op(const Json& params);
/// The JSON of a guarded write's outcome.
Json outcome_json(graph_store::MutateOutcome outcome);
/// The string members of an object `plan_rungs`, or none.
std::optional<graph_store::PlanRungs> plan_rung_map(const Json& params);

}  // namespace jiv::graph_keeper
