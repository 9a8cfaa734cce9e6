#pragma once
// The first pass over a pull request's reviews and comments for its required
// bots, and the JSON forms of the reviewer records that the coverage event
// carries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopcheck/coverage/bot_verdict.h"
#include "loopcheck/coverage/reviewer_verdict.h"

namespace jiv::loopcheck::coverage {

struct ReviewInfo {
  std::string latest_activity = "none";
  std::vector<std::string> bots_without_verdict, bots_refused;
  std::vector<std::pair<std::string, std::string>> stale_bots;  ///< (login, reviewed commit)
};

/// `view` holds "reviews" and "comments"; each bot is filed by its verdict.
ReviewInfo compute_review_info(const nlohmann::json& view, const std::vector<std::string>& bots,
                               const FreshnessFn& fresh);

std::string_view verdict_text(CoverageVerdict v);
std::string_view review_state_text(ReviewState s);
std::string_view origin_text(AttestationOrigin o);
std::string_view scope_text(AttestationScope s);
/// The verdict's object, in field order, with the optional keys only when set.
nlohmann::ordered_json verdict_json(const ReviewerVerdict& v);

}  // namespace jiv::loopcheck::coverage
