/*
 * Turns the text of a failed GitHub read into a kind word, and later the kind into one sentence of
 * advice. `make` calls `classify` only when the caller names no kind; `classify` returns at the
 * first test that matches, so the order of its tests is part of the result. `remedy_for` looks at
 * the stored kind and not at the message, and a kind without a branch there gets the retry
 * sentence.
 */
#include "backlog/merge_state/pr_read_error.h"

#include <initializer_list>

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::backlog::merge_state {

namespace {

bool has_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

// A whole word among the maximal runs of letters and digits.
bool has_word(std::string_view s, std::initializer_list<std::string_view> words) {
  // Decodes the code point at `i`, reports whether it is a letter or digit and returns the offset
  // after it. A zero length counts as one byte, so the scan moves on even over bytes that do not
  // decode.
  auto step = [&](std::size_t i, bool* alnum) {
    auto cp = text::decode_lenient(s, i);
    *alnum = cp.valid && text::is_alphanumeric(cp.cp);
    return i + (cp.len ? cp.len : 1);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    bool alnum = false;
    std::size_t next = step(i, &alnum);
    if (!alnum) {
      i = next;
      continue;
    }
    // Each run is compared as a whole: "re-auth required" splits into "re", "auth" and "required"
    // and matches "auth", while "author" does not.
    const std::size_t start = i;
    while (i < s.size()) {
      next = step(i, &alnum);
      if (!alnum) break;
      i = next;
    }
    for (auto w : words)
      if (s.substr(start, i - start) == w) return true;
  }
  return false;
}

}  // namespace

PrReadError PrReadError::make(std::string message, std::string_view kind) {
  // Must come before the return, which moves `message` away.
  std::string k = kind.empty() ? classify(message) : std::string(kind);
  return PrReadError{std::move(message), std::move(k), std::nullopt};
}

std::string PrReadError::classify(std::string_view raw) {
  // The needles are all in lower case, so the text has to be folded first.
  const std::string t = text::unicode_lower(raw);
  // Has to precede the "not found" test below, which would also match "not found on path".
  if (has_any(t, {"not found on path", "toolmissing"})) return "availability";
  if (has_any(t, {"unconditional", "routed, never rationed", "graphql reserve", "use `jiv do pr info"}))
    return "routing_refusal";
  if (has_word(t, {"auth", "credentials", "authenticated", "authentication"}) ||
      has_any(t, {"bad credentials", "not logged in", "http 401", "status 401"}))
    return "authentication";
  if (has_any(t, {"could not resolve owner/repo", "no repo context"})) return "repository_context";
  // Stands before the timeout test, so "404 after the read timed out" is a missing reference and
  // not something to retry.
  if (has_any(t, {"not found", "404", "could not resolve to a repository", "could not resolve to a pullrequest"}))
    return "not_found";
  if (has_any(t, {"3,000-file cap"})) return "evidence_incomplete";
  // "http 5" is a prefix test for the whole 5xx range, such as "http 502".
  if (has_any(t, {"rate limit", "quota", "http 5", "status 5", "bad gateway", "internal server error"}))
    return "availability";
  if (has_any(t, {"not json", "malformed", "parse", "json value", "no output"})) return "malformed";
  if (has_any(t, {"timeout", "timed out", "network", "transport", "connection", "unavailable"})) return "availability";
  return "reader_error";
}

std::string PrReadError::remedy_for(const PrReadError& e, std::int64_t pr, const std::optional<std::string>& repo) {
  if (e.remedy) return *e.remedy;
  const std::string n = std::to_string(pr);
  const std::string& k = e.kind;
  if (k == "malformed") return "Inspect the malformed GitHub response and fix the reader; this is not retryable.";
  if (k == "not_found") {
    // Gives `team/widgets#12` with a repository and `PR #12` without one.
    std::string ref = repo ? *repo + "#" + n : "PR #" + n;
    return "Stored PR reference " + ref +
           " was not found. Repair it with `jiv backlog update <node> --pr-url <correct-url>`; do not retry against "
           "the ambient repository.";
  }
  if (k == "reader_error") return "The REST reader raised an unexpected error; inspect the reader before retrying.";
  if (k == "authentication") return "Run `gh auth login`; authentication failures are not retryable.";
  if (k == "routing_refusal")
    return "Use `jiv do pr info " + n + (repo ? " --repo " + *repo : std::string()) +
           "` as the route. This refusal is unconditional and is not retryable.";
  if (k == "evidence_incomplete")
    return "GitHub's REST files endpoint reached its 3,000-file cap without a complete tail; review the full PR "
           "evidence before using `jiv backlog done <node> --force --reason TEXT`.";
  // Reached by "availability", by "repository_context" and by any kind not named above.
  return "Retry the GitHub read for PR #" + n + " when availability returns.";
}

}  // namespace jiv::backlog::merge_state
