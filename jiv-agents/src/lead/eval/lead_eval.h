#pragma once
// Where a lead's evaluation lives: the journals its check-ins are read from,
// its evaluation directory ("lead-{scope tail}-{handle}" in the leads
// directory of the project's evals tree) and the fold-failed index a failed
// fold leaves beside that directory, so the session is not folded for ever.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::lead_eval {

/// `events.jsonl` in the agents home and in its parent, then the existing
/// `events.jsonl` of each registry row's space directory not listed yet; the
/// first two alone when the registry cannot be read. Never fails.
std::vector<std::filesystem::path> checkin_journals(const std::filesystem::path& agents_home);

/// The first eight characters of a session id (all of it when shorter).
std::string handle(const std::string& session);

using PlansDir = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

/// The evaluation directory of `session`: the plans content directory of
/// `cwd`, "..", "evals", "leads", "lead-{scope tail}-{handle}", the scope tail
/// from the first row's `/data/scope` (else "session"). Refused when the plans
/// directory does not resolve, or when the tail is not one plain name (empty,
/// "." or "..", or holding "/" or NUL), which would leave the leads directory.
Result<std::filesystem::path, std::string> default_eval_dir_for(const std::string& session,
                                                                const std::vector<nlohmann::json>& rows,
                                                                const std::filesystem::path& cwd,
                                                                const PlansDir& plans_dir = nullptr);

/// The index page of an evaluation directory: "{dir name}.md" beside it, or
/// "eval.md" inside it when the name is empty, "." or "..", or not UTF-8.
std::filesystem::path index_page_path(const std::filesystem::path& dir);

/// Creates `dir` and writes "{dir name}.md" beside it, unless it exists: the
/// front matter (session, handle, transcript, "status: fold-failed"), a "# Lead
/// eval" heading and "The mechanical fold failed: {message}" on one line. An
/// index already there is kept and reported on `out`.
Result<void, std::string> write_fold_failed_index(const std::filesystem::path& dir, const std::string& session,
                                                  const std::filesystem::path& transcript,
                                                  const std::string& message);
Result<void, std::string> write_fold_failed_index(const std::filesystem::path& dir, const std::string& session,
                                                  const std::filesystem::path& transcript, const std::string& message,
                                                  std::ostream& out);

}  // namespace jiv::lead_eval
