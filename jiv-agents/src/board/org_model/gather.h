#pragma once
// The org model's inputs: the board inputs gathered beside one run of
// `jiv-agents org-fold` over the leads' team entries, stamped with the time both
// finished. The fold's failure is a text inside the result, never a failure of
// the gathering; the board inputs are kept whatever the fold did.

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "board/org_model/org_model.h"

namespace jiv::org_model {

/// The longest the fold child may run; it is killed at the bound.
inline constexpr std::chrono::seconds kFoldBound{30};

/// The team entries of the live leads among `agents`, in order, as one compact JSON array.
std::string teams_json(const std::vector<proto::AgentRow>& agents);

/// One run of `program` (found on PATH) with `org-fold --graph G --teams-json J
/// --format json`, its input closed: the fold's JSON, or one of the four failure texts.
std::variant<Json, std::string> run_fold(const std::string& program, const std::filesystem::path& graph,
                                         const std::string& teams, std::chrono::seconds bound = kFoldBound);

/// The board inputs of `graph` (through `blocking`) and the fold, run at the same time.
OrgInputs gather(std::vector<proto::AgentRow> agents, const std::filesystem::path& graph,
                 const backlog_model::BlockingGather& blocking = backlog_model::gather_blocking);

}  // namespace jiv::org_model
