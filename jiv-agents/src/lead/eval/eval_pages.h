#pragma once
// The pages a grader reads for one folded lead session: metrics, timeline,
// failures and reforms, the fold record and the window summaries under
// `data/`, and an index page beside the evaluation directory. A page is only
// ever created, never replaced, so a rerun keeps every page already graded.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::lead_eval {

struct Fold;

/// Creates `path` (and its missing parents) holding `bytes`, exclusively: a
/// path that exists, or appears meanwhile, or is a link, is left alone and
/// reported as "kept {file name}" on `out`.
Result<void, std::string> write_if_missing(const std::filesystem::path& path, std::string_view bytes,
                                           std::ostream& out);

/// Writes the pages of `fold` (rendered as `record`) into `dir`, then the
/// index "{dir name}.md" beside it. The first failing write stops the run; the
/// files written before it stay, and the index, written last, is missing.
Result<void, std::string> write_eval(const Fold& fold, const json_text::Json& record,
                                     const std::filesystem::path& dir, std::ostream& out);

}  // namespace jiv::lead_eval
