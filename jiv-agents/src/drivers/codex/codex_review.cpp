/*
 * Carries a review request from its text form to the app-server's answer. parse_review_target
 * turns the text into one of the variant's four alternatives, the request builder writes that
 * alternative as a tagged JSON object, and parse_review_start_response takes the ids or an error
 * out of the reply. Sending the request is left to the caller. A new kind of target needs a branch
 * in both the parser and the builder.
 */
#include "drivers/codex/codex_review.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::codex_inject {

std::optional<ReviewTarget> parse_review_target(std::string_view text) {
  if (text == "uncommittedChanges") return ReviewTarget{ReviewTarget::UncommittedChanges{}};
  // The shortest prefixes, "commit:" and "custom:", have seven characters, so no prefixed form is
  // lost here.
  if (text.size() <= 6) return std::nullopt;
  auto rest = [&](std::string_view prefix) { return std::string(text.substr(prefix.size())); };
  if (text.starts_with("baseBranch:")) return ReviewTarget{ReviewTarget::BaseBranch{rest("baseBranch:")}};
  if (text.starts_with("commit:")) {
    std::string r = rest("commit:");
    // Splits at the first bar, so "commit:abc|x|y" gives sha "abc" and title "x|y". "commit:abc|"
    // has an empty title, which differs from having none.
    auto bar = r.find('|');
    if (bar == std::string::npos) return ReviewTarget{ReviewTarget::Commit{r, std::nullopt}};
    return ReviewTarget{ReviewTarget::Commit{r.substr(0, bar), r.substr(bar + 1)}};
  }
  if (text.starts_with("custom:")) return ReviewTarget{ReviewTarget::Custom{rest("custom:")}};
  return std::nullopt;
}

std::string review_start_request_json_with_id(uint64_t id, std::string_view thread_id, const ReviewTarget& target,
                                              bool detached) {
  Json t = Json::object();
  if (std::holds_alternative<ReviewTarget::UncommittedChanges>(target.v)) {
    t["type"] = "uncommittedChanges";
  } else if (const auto* b = std::get_if<ReviewTarget::BaseBranch>(&target.v)) {
    t["type"] = "baseBranch";
    t["branch"] = b->branch;
  } else if (const auto* c = std::get_if<ReviewTarget::Commit>(&target.v)) {
    t["type"] = "commit";
    t["sha"] = c->sha;
    if (c->title) t["title"] = *c->title;
  } else {
    t["type"] = "custom";
    // Relies on Custom being the one alternative left; a further one without its own branch would
    // make std::get throw.
    t["instructions"] = std::get<ReviewTarget::Custom>(target.v).instructions;
  }
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["target"] = t;
  params["delivery"] = detached ? "detached" : "inline";
  return rpc_request_json(id, "review/start", params);
}

std::string review_start_request_json(std::string_view thread_id, const ReviewTarget& target, bool detached) {
  return review_start_request_json_with_id(1, thread_id, target, detached);
}

// The result is looked at before the error: both ids mean success, and one alone means
// "not-confirmed". With neither, the server's message is used if there is one.
Result<ReviewResult, ReviewStartError> parse_review_start_response(std::string_view reply) {
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return Err(ReviewStartError::reason("invalid-response"));
  if (const Json* result = member_of(*doc, "result")) {
    const Json* turn = member_path(*result, {"turn", "id"});
    const Json* review = member_of(*result, "reviewThreadId");
    // Missing, non-string and empty ids all become an empty string, so the checks below need a
    // single test for each id.
    auto text = [](const Json* v) {
      return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? v->get<std::string>() : std::string();
    };
    std::string t = text(turn), r = text(review);
    if (!t.empty() && !r.empty()) return ReviewResult{t, r};
    if (!t.empty() || !r.empty()) return Err(ReviewStartError::reason("not-confirmed"));
  }
  if (const Json* err = member_of(*doc, "error")) {
    const Json* m = member_of(*err, "message");
    if (m && m->is_string() && !m->get_ref<const std::string&>().empty())
      return Err(ReviewStartError::server(m->get<std::string>()));
  }
  return Err(ReviewStartError::reason("unexpected-response"));
}

}  // namespace jiv::codex_inject
