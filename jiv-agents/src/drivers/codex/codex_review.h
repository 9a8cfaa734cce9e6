#pragma once
// The review/start exchange of the Codex app-server: the review-target grammar
// of a `--target` text, the request, and the reply's turn and review thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.h"
#include "drivers/codex/codex_inject.h"

namespace jiv::codex_inject {

/// What a review looks at.
struct ReviewTarget {
  struct UncommittedChanges {
    bool operator==(const UncommittedChanges&) const = default;
  };
  struct BaseBranch {
    std::string branch;
    bool operator==(const BaseBranch&) const = default;
  };
  struct Commit {
    std::string sha;
    std::optional<std::string> title;
    bool operator==(const Commit&) const = default;
  };
  struct Custom {
    std::string instructions;
    bool operator==(const Custom&) const = default;
  };
  std::variant<UncommittedChanges, BaseBranch, Commit, Custom> v;
  bool operator==(const ReviewTarget&) const = default;
};

/// A started review: its turn and the thread the review runs in.
struct ReviewResult {
  std::string turn_id;
  std::string review_thread_id;
  bool operator==(const ReviewResult&) const = default;
};

/// "uncommittedChanges", "baseBranch:<b>", "commit:<sha>[|<title>]" or "custom:<text>", byte for byte.
std::optional<ReviewTarget> parse_review_target(std::string_view text);
/// One compact review/start request: id, method, params {threadId, target, delivery}.
std::string review_start_request_json_with_id(uint64_t id, std::string_view thread_id, const ReviewTarget& target,
                                              bool detached);
/// The same with id 1.
std::string review_start_request_json(std::string_view thread_id, const ReviewTarget& target, bool detached);
/// The turn and review thread of the reply, or "invalid-response", "not-confirmed",
/// the server's message, or "unexpected-response".
Result<ReviewResult, ReviewStartError> parse_review_start_response(std::string_view reply);

}  // namespace jiv::codex_inject
