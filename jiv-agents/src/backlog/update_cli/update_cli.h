#pragma once
// `backlog update <id>` with the legacy field flags. Every value is checked
// before the graph is read; the pull-request links are worked out against the
// stored node (a number is never stored without its repository); the mutator
// steps run in a fixed order on a private copy of every row; the write is
// optimistic under the graph lock, read back, and checked for what a claim
// stamp or clear was asked to do. The doors (`--status`, `--leave`, `--set`)
// go to the graph patch verb instead, never mixed with legacy flags.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/patch/patch.h"
#include "backlog/update_args/update_args.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::update_cli {

using json_text::Json;
using Rows = std::vector<Json>;

/// The verb: the process exit code.
int run(const std::vector<std::string>& args);

Refusal refused(std::string message, int code);

/// "S", "M" or "L" from the front matter of the plan `--plan-path` names.
std::optional<std::string> linked_plan_size(const UpdateArgs& args);

// ---- Pull-request links --------------------------------------------------------

/// An optional "+" or "-", then ASCII digits and nothing else, within 64 bits.
std::optional<std::int64_t> integer_text_value(std::string_view text);

/// The links worked out before the write.
struct DerivedPr {
  std::optional<std::int64_t> number_from_url;
  std::optional<std::string> pr_url;
  std::optional<std::string> added_pr_url;
  bool pr_number_cleared = false;
  bool operator==(const DerivedPr&) const = default;
};

Result<DerivedPr, Refusal> derive_pr_links(const UpdateArgs& args, const std::optional<std::string>& project_root,
                                           const std::filesystem::path& graph_path);

Result<void, Refusal> check_url_shape(std::string_view url, std::string_view flag,
                                      std::optional<std::int64_t> expected);

Result<std::string, Refusal> resolve_or_refuse(std::int64_t number, std::string_view url_flag, bool cross_check,
                                               const std::optional<std::string>& repo,
                                               const std::optional<std::string>& cwd,
                                               const std::optional<std::string>& recorded_url);

// ---- Mutators ------------------------------------------------------------------

/// What the write path hands the mutators besides the rows and the flags.
struct PassThrough {
  std::optional<std::string> details;
  bool details_from_file = false;
  std::optional<std::string> project_root;
  std::optional<std::string> plan_size;
  DerivedPr derived;
};

struct MutatorOutcome {
  std::vector<std::string> notes;
  std::optional<std::string> newly_numbered;
  std::optional<std::string> previous_parent;
};

/// The flags applied to the row at `index`, in the fixed order of the steps;
/// the first refusal ends them (the rows may be half changed then).
Result<MutatorOutcome, Refusal> apply_mutators(Rows& rows, std::size_t index, const UpdateArgs& args,
                                               const PassThrough& in);

// ---- The write -----------------------------------------------------------------

/// Reads, mutates, derives and writes under the lock (three attempts 50 ms
/// apart), reads back, checks the claim, prints the result, stamps the
/// shipping session and projects the plans.
Result<void, Refusal> write_update(const std::filesystem::path& graph_path, const UpdateArgs& args,
                                   const PassThrough& in);
/// The same with the spacing of attempts and the graph-lock wait given.
Result<void, Refusal> write_update(const std::filesystem::path& graph_path, const UpdateArgs& args,
                                   const PassThrough& in, const patch::Pacing& pacing,
                                   std::chrono::nanoseconds lock_wait);

}  // namespace jiv::backlog::update_cli
