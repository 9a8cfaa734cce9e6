#include "loopcheck/coverage/local_attestation.h"

#include <limits>
#include <map>
#include <unordered_set>

#include "base/text/lower.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/range_tiling.h"

namespace jiv::loopcheck::coverage {

namespace jl = journal_lines;
using review_freshness::Freshness;

namespace {

std::string_view data_text_or_empty(const Json& ev, std::string_view key) {
  const std::string* s = jl::data_text(ev, key);
  return s != nullptr ? std::string_view(*s) : std::string_view{};
}

bool event_in_scope(const Json& ev, std::string_view branch, std::string_view head) {
  return attestation_in_scope(data_text_or_empty(ev, "branch"), data_text_or_empty(ev, "head_sha"), branch, head);
}

// A JSON integer that fits a signed 64-bit value, or none (fractions included).
std::optional<std::int64_t> int64_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

LocalPass pass_of(const Json& ev) {
  LocalPass p;
  p.reviewer = std::string(jl::strip_slashes(data_text_or_empty(ev, "reviewer")));
  p.head_sha = std::string(data_text_or_empty(ev, "head_sha"));
  p.branch = std::string(data_text_or_empty(ev, "branch"));
  p.reviewed_base_sha = std::string(data_text_or_empty(ev, "reviewed_base_sha"));
  std::string_view retracts = data_text_or_empty(ev, "retracts_attester");
  p.retraction = !retracts.empty();
  if (p.retraction) {
    p.attester_session_id = std::string(retracts);
  } else if (std::string_view a = data_text_or_empty(ev, "attester_session_id"); !a.empty()) {
    p.attester_session_id = std::string(a);
  }
  if (const std::string* c = jl::data_text(ev, "reviewer_context")) p.reviewer_context = *c;
  p.passed = data_text_or_empty(ev, "verdict") == "pass";
  return p;
}

}  // namespace

ReviewJournal::ReviewJournal(std::string_view text, std::string_view branch, std::string_view head)
    : branch_(branch), head_(head) {
  jl::for_each_line(text, [&](std::string_view line) {
    bool escaped = line.find('\\') != std::string_view::npos;
    bool names_attestation = line.find("review_attestation") != std::string_view::npos;
    bool attestation = escaped || names_attestation;
    bool invocation = escaped || line.find("review_invocation") != std::string_view::npos;
    if (!attestation && !invocation) return;
    bool wanted = (attestation && jl::may_be_in_scope(line, branch_, head_)) ||
                  (invocation && !head_.empty() && jl::may_hold(line, head_));
    if (!wanted) {
      // Out of scope whatever it says; it counts only when it cannot be read.
      if (names_attestation && !jl::is_json(line)) ++unreadable_;
      return;
    }
    auto ev = jl::parse(line);
    if (!ev) {
      if (names_attestation) ++unreadable_;
      return;
    }
    if (jl::has_type(*ev, "review_attestation")) {
      if (jl::data_text(*ev, "head_sha") != nullptr && event_in_scope(*ev, branch_, head_)) {
        attestations_.push_back(std::move(*ev));
      }
    } else if (jl::has_type(*ev, "review_invocation")) {
      std::string_view h = data_text_or_empty(*ev, "head_sha");
      if (data_text_or_empty(*ev, "stage") == "refused" && !h.empty() && h == head_) refused_.push_back(std::move(*ev));
    }
  });
}

bool attestation_in_scope(std::string_view att_branch, std::string_view att_head, std::string_view branch,
                          std::string_view head) {
  return (!att_head.empty() && att_head == head) || (!att_branch.empty() && att_branch == branch);
}

bool zero_evidence_attestation(const Json& event) {
  auto lines = int64_of(jl::data_value(event, "reviewed_line_count"));
  if (!lines || *lines != 0) return false;
  auto files = int64_of(jl::data_value(event, "reviewed_file_count"));
  return !(files && *files > 0);
}

bool line_carries_keyed_findings(const Json& event) {
  const Json* f = jl::data_value(event, "findings");
  if (f == nullptr || !f->is_array() || f->empty()) return false;
  for (const Json& el : *f) {
    const std::string* k = jl::text_at(el, "finding_key");
    if (k != nullptr && !k->empty()) return true;
  }
  return false;
}

LatestAttestations local_latest_attestations(const ReviewJournal& journal) {
  std::map<PassKey, LocalPass> latest;
  LatestAttestations out;
  for (const Json& ev : journal.attestations()) {
    if (jl::data_text(ev, "reviewer") == nullptr || data_text_or_empty(ev, "head_sha").empty()) continue;
    if (zero_evidence_attestation(ev)) continue;
    LocalPass p = pass_of(ev);
    PassKey key{p.reviewer, p.attester_session_id};
    if (p.retraction) {
      auto it = latest.find(key);
      if (it != latest.end() && it->second.head_sha != p.head_sha) continue;
    }
    if (!p.passed && !p.retraction && line_carries_keyed_findings(ev)) out.keyed.insert(key);
    latest.insert_or_assign(std::move(key), std::move(p));
  }
  // The map's order is the list's: reviewer, then attester with none first; one
  // record per key leaves the head nothing to order.
  out.passes.reserve(latest.size());
  for (auto& [key, p] : latest) out.passes.push_back(std::move(p));
  return out;
}

LatestAttestations local_latest_attestations(std::string_view text, std::string_view branch, std::string_view head) {
  return local_latest_attestations(ReviewJournal(text, branch, head));
}

ReviewerVerdict local_attestation_verdict(const LocalPass& pass, const FreshnessOf& freshness_of,
                                          const RangeTiling* tiling, const std::optional<std::string>& author_session) {
  Freshness f = freshness_of(pass.head_sha);
  ReviewerVerdict v;
  bool on_chain = false;
  if (tiling != nullptr && tiling->tiled) {
    for (const std::string& h : tiling->chain_heads) on_chain = on_chain || h == pass.head_sha;
  }
  v.verdict = on_chain || !f.is_stale() ? CoverageVerdict::reviewed : CoverageVerdict::stale;
  v.freshness = f;
  v.name = pass.reviewer;
  v.reviewed_sha = pass.head_sha;
  v.reviewer_context = pass.reviewer_context;
  v.producer = Producer::local_attestation;
  v.required = true;
  v.passed = pass.passed;
  v.scope = pass.branch.empty() ? AttestationScope::legacy_head_match : AttestationScope::attested_branch;
  if (!pass.attester_session_id) {
    v.attestation_origin = AttestationOrigin::unknown;
  } else if (!author_session) {
    v.attestation_origin = AttestationOrigin::unmeasured;
  } else {
    v.attestation_origin =
        *pass.attester_session_id == *author_session ? AttestationOrigin::self_attested : AttestationOrigin::other_session;
  }
  return v;
}

std::vector<ReviewerVerdict> local_refused_verdicts(const ReviewJournal& journal) {
  std::vector<ReviewerVerdict> out;
  for (const Json& ev : journal.refused_invocations()) {
    ReviewerVerdict v;
    const std::string* verb = jl::data_text(ev, "verb");
    std::string_view name = jl::strip_slashes(verb != nullptr ? std::string_view(*verb) : std::string_view("review"));
    v.name = name.empty() ? "review" : std::string(name);
    v.reviewed_sha = journal.head();
    if (std::string_view r = data_text_or_empty(ev, "reason"); !r.empty()) v.refusal_reason = std::string(r);
    v.producer = Producer::local_attestation;
    v.required = true;
    v.attestation_origin = AttestationOrigin::unknown;
    v.verdict = CoverageVerdict::refused;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<ReviewerVerdict> local_refused_verdicts(std::string_view text, std::string_view head) {
  return local_refused_verdicts(ReviewJournal(text, "", head));
}

std::vector<Json> in_scope_chain(const ReviewJournal& journal) {
  std::vector<Json> out;
  for (const Json& ev : journal.attestations()) {
    if (!data_text_or_empty(ev, "head_sha").empty()) out.push_back(ev);
  }
  return out;
}

std::vector<Json> in_scope_chain(std::string_view text, std::string_view branch, std::string_view head) {
  return in_scope_chain(ReviewJournal(text, branch, head));
}

std::vector<plans::disposition::DispositionBlocker> disposition_blockers(const ReviewJournal& journal) {
  return plans::disposition::disposition_blockers_on_chain(in_scope_chain(journal));
}

std::vector<plans::disposition::DispositionBlocker> disposition_blockers(std::string_view text, std::string_view branch,
                                                                         std::string_view head) {
  return disposition_blockers(ReviewJournal(text, branch, head));
}

std::int64_t rounds_since_last_pass(const ReviewJournal& journal, const Json* reviews) {
  std::int64_t highest = 0;
  std::unordered_set<std::string> commits;
  for (const Json& ev : journal.attestations()) {
    std::string_view h = data_text_or_empty(ev, "head_sha");
    if (h.empty()) continue;
    auto round = int64_of(jl::data_value(ev, "review_round"));
    if (round && *round >= 0) {
      highest = std::max(highest, *round);
    } else {
      commits.emplace(h);
    }
  }
  if (reviews != nullptr && reviews->is_array()) {
    for (const Json& r : *reviews) {
      const std::string* state = jl::text_at(r, "state");
      if (state == nullptr || state->empty() || !r.is_object()) continue;
      auto c = r.find("commit");
      if (c == r.end()) continue;
      const std::string* oid = jl::text_at(*c, "oid");
      if (oid != nullptr && !oid->empty()) commits.insert(*oid);
    }
  }
  return std::max(highest, static_cast<std::int64_t>(commits.size()));
}

std::int64_t rounds_since_last_pass(std::string_view text, std::string_view branch, std::string_view head,
                                    const Json* reviews) {
  return rounds_since_last_pass(ReviewJournal(text, branch, head), reviews);
}

void mark_owed_verdicts(std::vector<ReviewerVerdict>& verdicts, const std::vector<std::string>& owed) {
  std::vector<std::string> lowered;
  for (const std::string& o : owed) {
    if (!o.empty()) lowered.push_back(text::unicode_lower(o));
  }
  for (ReviewerVerdict& v : verdicts) {
    if (v.producer != Producer::github_app) continue;
    std::string name = text::unicode_lower(v.name);
    v.required = false;
    for (const std::string& o : lowered) v.required = v.required || name.find(o) != std::string::npos;
  }
}

}  // namespace jiv::loopcheck::coverage
