#pragma once
// Who covers a backlog node (the role scope that owns it and the lead session that
// holds that scope), and the launch notice that lead gets, once, by mail.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::dispatch_credit {


/// The coverage of the request's `node` from the backlog, the configured projects and
/// the registry: {"node", "owner", "lead"}, all null without a node.
json_text::Json covering_role(const json_text::Json& request);

/// The coverage decision over given inputs: the covering row with the smallest
/// territory wins, the earlier one on a tie.
json_text::Json covering_role_in(const std::string& node, const std::optional<json_text::Json>& node_row,
                                 const std::vector<json_text::Json>& rows,
                                 const std::map<std::string, std::string>& projects);

/// The notice text for a worker (name, harness, model, effort) started on `node`.
std::string launch_mail_text(const std::string& node, const json_text::Json& worker);

/// Mails the launch notice to the covering lead's session through `jiv agents mail
/// send`: {"node", "mailed", "reason"} or {"node", "mailed", "receipt"}.
json_text::Json launch_credit_mail(const json_text::Json& request);

}  // namespace jiv::dispatch_credit
