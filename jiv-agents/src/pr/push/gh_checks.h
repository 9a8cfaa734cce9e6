#pragma once
// One `gh api` call of PR authoring, the check rows of a commit and the
// workflow runs those rows lead to.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_push {

/// `gh api --allow-escape-sequences PATH EXTRA...` in `cwd` (labelled "pr-push",
/// 60 s), asked once more without the flag by a `gh` that does not know it; its
/// standard output, or "gh api {path} failed: {stderr}" (or the runner's text).
Result<std::string, std::string> gh_api(const std::string& program, const std::filesystem::path& cwd,
                                        const std::string& path, const std::vector<std::string>& extra);

/// The check rows of commit `sha`. Not built yet: always the error below, so a
/// caller that would act on the runs acts on none.
Result<std::vector<json_text::Json>, std::string> read_checks_rows(const std::string& program,
                                                                    const std::filesystem::path& cwd,
                                                                    const std::string& sha);

/// The workflow run ids the rows' links lead to, ascending, each once.
std::vector<std::uint64_t> pending_run_ids(const std::vector<json_text::Json>& rows);

}  // namespace jiv::pr_push
