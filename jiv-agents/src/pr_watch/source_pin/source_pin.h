#pragma once
// Which checkout a machine-wide update installs the front end from: the git
// facts it reads (each run bounded at 5 s, a failure a missing fact), whether
// that checkout is current with its remote default ref, and the record of the
// decision in a companion file and a legacy path file.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::source_pin {

using Json = json_text::Json;

/// One finished git run.
struct GitOutput {
  std::string out, err;
  int32_t code = -1;  ///< -1 when the child ended on a signal
  bool success = false;
};

/// `git -C dir args...`, bounded at 5 s; nothing for a missing directory, a start failure or a time-out.
std::optional<GitOutput> git(const std::filesystem::path& dir, const std::vector<std::string>& args);
/// The trimmed standard output of a successful run, when not empty.
std::optional<std::string> git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);
/// The remote default ref ("origin/main" when none is set up).
std::string remote_ref(const std::filesystem::path& dir);
/// The first 12 characters of a commit id; "?" for none.
std::string short_id(const std::optional<std::string>& id);

/// Whether a source checkout is current with, behind, or apart from its remote default ref.
struct SyncAnswer {
  std::string status = "unknown";
  std::optional<uint64_t> behind;
  std::optional<std::string> source_head, remote_head, detail;
  Json to_json() const;
};
SyncAnswer sync(const std::filesystem::path& source);

/// Records the answer read from `in`: the companion (private) then the legacy path
/// file; the record answer, or the error text.
Result<Json, std::string> record(const std::filesystem::path& cache, const std::filesystem::path& companion,
                                 std::istream& in);

/// Replaces `target` through ".{name}.{pid}.tmp" beside it and a rename; a private
/// file is 0600 from its creation, and missing directories are made 0700.
Result<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes, bool private_file);

/// The parsed arguments of `resolve`; `checkout` comes from the working directory.
struct ResolveArgs {
  std::vector<std::string> candidates;
  std::optional<std::string> override_path, env_source, checkout;
  std::optional<std::filesystem::path> cache;
};

/// The resolved source with its gate facts and the verdict.
struct ResolveAnswer {
  std::string decision = "allow";
  std::optional<std::string> path, origin, worktree_kind, branch;
  std::optional<bool> detached;
  std::optional<std::string> source_head, remote_ref, remote_head;
  std::optional<bool> ancestor;
  std::string eligibility = "eligible";
  std::optional<uint64_t> behind;
  std::optional<std::string> warning, refusal, guidance, detail;
  Json to_json() const;
};

/// Picks the first qualifying candidate and gates it; never fails.
ResolveAnswer resolve(const ResolveArgs& args);
/// The refusal when no candidate qualifies (no path) or the override does not (its path).
ResolveAnswer no_source_answer(const std::optional<std::string>& path);

/// `jiv-agents source-pin ...`; the words after the verb.
int run_source_pin(std::span<const std::string> args);

/// One line of compact JSON on stdout; 0.
int print_json(const Json& answer);

}  // namespace jiv::source_pin
