#pragma once
// The `select-read` verb: runs the program's own `backlog next`, `undispatched`
// or `lane-fill` under a time budget (or answers `held` from the question
// journals) and prints a one-line receipt whose status is "ok", "error" or
// "unmeasured".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::select_read {

using json_text::Json;

/// One receipt; absent members are left out of its JSON form.
struct Receipt {
  std::string status;
  std::optional<Json> answer;
  std::int64_t bound_s = 0;
  std::int64_t elapsed_ms = 0;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  /// {"status", "answer", "bound_s", "elapsed_ms", "reason", "detail"} in that order.
  Json to_json() const;
};

/// A receipt with `bound_s` and `elapsed_ms` set.
Receipt receipt(std::string status, std::optional<Json> answer, std::int64_t bound_s, std::optional<std::string> reason,
                std::int64_t elapsed_ms, std::optional<std::string> detail);

/// Runs the mode's child (`program` with the mode's words and `forwarded`) under
/// `bound_s` seconds and classifies what it left.
Receipt select_read(std::string_view mode, const std::vector<std::string>& forwarded, const std::string& program,
                    std::int64_t bound_s);

/// A `backlog next` answer with `_resolved_cwd` filled from `backlog get` when it
/// lacks one, or the shape error.
Result<Json, std::string> enrich_next(Json answer, const std::string& program);

/// The project a select-unmeasured detail names ("project=<word>"), or nothing.
std::optional<std::string> project_from_detail(std::string_view detail);

/// Runs the verb on the words after `select-read`; returns the exit code.
int run(std::span<const std::string> words);

}  // namespace jiv::select_read
