/*
 * Checks the text handling of reviews without any connection: target strings to typed targets,
 * typed targets to request JSON, and reply JSON to a result or an error. Each table pairs an input
 * with its exact outcome.
 */
#include "drivers/codex/codex_review.h"

#include <gtest/gtest.h>

namespace jiv::codex_inject {
namespace {

using T = ReviewTarget;

// Matching is case-sensitive and does not trim. "commit:abc|fix|more" gives the title "fix|more",
// and "commit:abc|" an empty title, which differs from having none. Empty values after the colon
// are accepted.
TEST(CodexReview, the_target_grammar_is_exact_and_takes_the_first_bar_as_the_commit_title) {
  const std::vector<std::pair<std::string, std::optional<T>>> cases = {
      {"uncommittedChanges", T{T::UncommittedChanges{}}},
      {"UncommittedChanges", std::nullopt},
      {" uncommittedChanges", std::nullopt},
      {"commit", std::nullopt},
      {"main", std::nullopt},
      {"commit:", T{T::Commit{"", std::nullopt}}},
      {"commit:abc|fix|more", T{T::Commit{"abc", "fix|more"}}},
      {"commit:abc|", T{T::Commit{"abc", ""}}},
      {"baseBranch:", T{T::BaseBranch{""}}},
      {"custom:look here", T{T::Custom{"look here"}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_review_target(text), want) << text;
}

TEST(CodexReview, requests_and_replies) {
  EXPECT_EQ(
      review_start_request_json_with_id(4, "th", T{T::UncommittedChanges{}}, true),
      R"({"id":4,"method":"review/start","params":{"threadId":"th","target":{"type":"uncommittedChanges"},"delivery":"detached"}})");
  // An empty title is still sent; it is not treated as missing.
  EXPECT_EQ(
      review_start_request_json("th", T{T::Commit{"abc", ""}}, false),
      R"({"id":1,"method":"review/start","params":{"threadId":"th","target":{"type":"commit","sha":"abc","title":""},"delivery":"inline"}})");
  // An empty thread id means "not-confirmed", while a result without the expected fields means
  // "unexpected-response". An error with an empty message is also unexpected, not a server error.
  const std::vector<std::pair<const char*, std::string>> replies = {
      {R"({"id":1,"result":{"turn":{"id":"t"},"reviewThreadId":"r"}})", "ok t r"},
      {R"({"id":1,"result":{"turn":{"id":"t"},"reviewThreadId":""}})", "not-confirmed"},
      {R"({"id":1,"result":{}})", "unexpected-response"},
      {R"({"id":1,"error":{"message":"no"}})", "server-error: no"},
      {R"({"id":1,"error":{"message":""}})", "unexpected-response"},
      {"not json", "invalid-response"},
  };
  for (const auto& [reply, want] : replies) {
    auto r = parse_review_start_response(reply);
    EXPECT_EQ(r ? "ok " + r->turn_id + " " + r->review_thread_id : r.error().message(), want) << reply;
  }
}

}  // namespace
}  // namespace jiv::codex_inject
