/*
 * Finds the latest activity among a pull request's reviews and comments, files each required bot
 * by its verdict, and gives reviewer records their text and JSON forms. The bots are judged one by
 * one over the same two arrays, with the caller's freshness function handed on to bot_verdict. The
 * enum texts are separate from that pass; verdict_json puts those for verdict, origin and scope
 * into its object.
 */
#include "loopcheck/coverage/review_info.h"

namespace jiv::loopcheck::coverage {

namespace {

// Compares timestamps as plain strings, which gives time order only while they share one ISO 8601
// form and zone. Items that are no object, or whose key is missing, not a string or empty, are
// passed over.
void take_later(std::string& latest, const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return;
  const auto& s = it->get_ref<const std::string&>();
  if (!s.empty() && s > latest) latest = s;
}

}  // namespace

ReviewInfo compute_review_info(const nlohmann::json& view, const std::vector<std::string>& bots,
                               const FreshnessFn& fresh) {
  const auto& reviews = array_member(view, "reviews");
  const auto& comments = array_member(view, "comments");
  ReviewInfo out;
  std::string latest;
  for (const auto& r : reviews) take_later(latest, r, "submittedAt");
  for (const auto& c : comments) take_later(latest, c, "createdAt");
  // With no usable timestamp the text is "none", never an empty string.
  out.latest_activity = latest.empty() ? "none" : latest;
  for (const auto& bot : bots) {
    const BotVerdict v = bot_verdict(bot, reviews, comments, fresh);
    switch (v.kind) {
      // A bot that has reviewed owes nothing, so it appears in none of the lists.
      case BotVerdict::Kind::reviewed: break;
      case BotVerdict::Kind::stale: out.stale_bots.emplace_back(bot, v.commit); break;
      case BotVerdict::Kind::refused: out.bots_refused.push_back(bot); break;
      case BotVerdict::Kind::outstanding: out.bots_without_verdict.push_back(bot); break;
    }
  }
  return out;
}

std::string_view verdict_text(CoverageVerdict v) {
  switch (v) {
    case CoverageVerdict::reviewed: return "reviewed";
    case CoverageVerdict::stale: return "stale";
    case CoverageVerdict::refused: return "refused";
    case CoverageVerdict::errored: return "errored";
    // Leaves the switch for the shared return, so there is no default and a compiler can warn
    // about a new enumerator without a case.
    case CoverageVerdict::absent: break;
  }
  return "absent";
}

std::string_view review_state_text(ReviewState s) {
  switch (s) {
    case ReviewState::reviewed: return "reviewed";
    case ReviewState::reviewer_refused: return "reviewer_refused";
    case ReviewState::unreviewed: break;
  }
  return "unreviewed";
}

std::string_view origin_text(AttestationOrigin o) {
  switch (o) {
    case AttestationOrigin::self_attested: return "self_attested";
    case AttestationOrigin::other_session: return "other_session";
    case AttestationOrigin::unmeasured: return "unmeasured";
    case AttestationOrigin::unknown: break;
  }
  return "unknown";
}

std::string_view scope_text(AttestationScope s) {
  return s == AttestationScope::attested_branch ? "attested_branch" : "legacy_head_match";
}

// The ordered type keeps keys as they are inserted, so moving a line here changes the emitted
// text.
nlohmann::ordered_json verdict_json(const ReviewerVerdict& v) {
  nlohmann::ordered_json o;
  o["producer"] = v.producer == Producer::local_attestation ? "local_attestation" : "github_app";
  o["name"] = v.name;
  o["verdict"] = verdict_text(v.verdict);
  if (v.human_approval) o["human_approval"] = true;
  if (v.author_approval) o["author_approval"] = true;
  o["attestation_origin"] = origin_text(v.attestation_origin);
  if (!v.reviewed_sha.empty()) o["reviewed_sha"] = v.reviewed_sha;
  if (v.freshness) o["freshness"] = v.freshness->as_label();
  if (v.scope) o["scope"] = scope_text(*v.scope);
  if (v.refusal_reason) o["refusal_reason"] = *v.refusal_reason;
  if (v.reviewer_context) o["reviewer_context"] = *v.reviewer_context;
  // Written only when false; a reader has to take a missing key as required.
  if (!v.required) o["required"] = false;
  return o;
}

}  // namespace jiv::loopcheck::coverage
