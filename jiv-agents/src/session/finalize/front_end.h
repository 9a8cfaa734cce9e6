#pragma once
// What the end of a session hands to the outside front end, in one place: the
// argument lists of its Python modules and of the `jiv` verbs it passes on, and
// the bounded runs of both. Each child runs in its own process group and is
// killed with it at its step's limit, so a hung front end cannot hang a stop.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::finalize {

/// How long one front-end module may run.
inline constexpr std::chrono::milliseconds kModuleStepLimit{60000};
/// How long one `jiv` verb may run.
inline constexpr std::chrono::milliseconds kJivStepLimit{30000};

/// "-m jiv.verify_advise" with its six flags, each with its value.
std::vector<std::string> verify_advise_args(std::string_view node_id, std::string_view plan_path,
                                            std::string_view session_id, std::string_view reason,
                                            std::string_view events, std::string_view global_events);
/// "-m jiv.cost._session_cost --json {cost key}".
std::vector<std::string> session_cost_args(std::string_view cost_key);
/// "-m jiv.cost._register {manifest} {cost key} --termination-reason {reason}",
/// then "--cost-json {json}" when a cost was read; the key is passed even empty.
std::vector<std::string> register_args(std::string_view manifest, std::string_view cost_key, std::string_view reason,
                                       const std::optional<std::string>& cost_json);
/// "-m jiv.cli do plan validate {plan}".
std::vector<std::string> plan_validate_args(std::string_view plan);

/// `jiv` "do pr info", then the number when one is given.
std::vector<std::string> pr_info_args(const std::optional<std::string>& number);
/// `jiv` "inbox outstanding --json".
std::vector<std::string> outstanding_list_args();
/// `jiv` "inbox outstanding ask {question} --ask {note}", then "--node {id}" with a node.
std::vector<std::string> outstanding_ask_args(std::string_view question, std::string_view note,
                                              const std::optional<std::string>& node);
/// `jiv` "doctor event push-parent --type run_summary --run {run} --reason {reason}",
/// then "--node {node}" when there is one.
std::vector<std::string> push_parent_args(std::string_view run, std::string_view reason,
                                          const std::optional<std::string>& node);

/// Runs a module argument list (from "-m" on) with the interpreter of `py_module`
/// in `cwd`, at most `limit`; a run cut short there comes back `timed_out`.
Result<bounded_cmd::Output, bounded_cmd::Error> run_module(const std::filesystem::path& cwd,
                                                           std::vector<std::string> args,
                                                           std::chrono::milliseconds limit = kModuleStepLimit);

/// Runs `jiv` (`scrape::jiv_bin`) with `args` in `cwd`, at most `limit`.
Result<bounded_cmd::Output, bounded_cmd::Error> run_jiv(const std::filesystem::path& cwd, std::vector<std::string> args,
                                                        std::chrono::milliseconds limit = kJivStepLimit);

/// The exit of a finished run as written in messages: "Some(N)" for exit code N,
/// "None" when a signal ended it.
std::string exit_code_text(const bounded_cmd::Output& run);

/// A child's output decoded leniently and trimmed at both ends.
std::string trimmed_text(std::string_view bytes);

/// "timed out after {N}s": why a run cut short at `limit` failed.
std::string timed_out_text(std::chrono::milliseconds limit);

/// Writes what a child printed to standard error, which is all the end of a
/// session writes to (its standard output may be a hook's answer).
void pass_through(const bounded_cmd::Output& run);

}  // namespace jiv::finalize
