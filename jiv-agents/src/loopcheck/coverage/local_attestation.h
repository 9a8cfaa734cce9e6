#pragma once
// Local reviewers' results in the review journal: the latest attestation of each
// reviewer and attester that applies to the head, their verdicts, refused
// invocations, the in-scope chain with its disposition blockers, the rounds spent
// and the owed marks of GitHub verdicts.
//
// A ReviewJournal reads the text once for one branch and head and keeps only the
// lines that can speak about them; every reader below is a function of it, and
// the text-taking forms build one for their call.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "loopcheck/coverage/range_tiling.h"
#include "loopcheck/coverage/reviewer_verdict.h"
#include "plans/disposition_gate/disposition_gate.h"

namespace jiv::loopcheck::coverage {

using Json = json_text::Json;

/// What the readers take from one attestation line. The views point into the
/// journal text, or into the journal's own copies where the line had to be
/// decoded; they live as long as the journal (and its text).
struct AttestationLine {
  std::string_view raw;
  std::string_view reviewer, head_sha, branch, verdict, attester_session_id, retracts_attester, reviewed_base_sha,
      reviewed_head_sha, reviewer_context;
  bool reviewer_is_text = false, verdict_present = false, verdict_is_text = false, reviewer_context_is_text = false;
  std::optional<std::int64_t> reviewed_line_count, reviewed_file_count, review_round;  ///< integers within 64 bits
  const Json* findings = nullptr;      ///< "/data/findings" as it stands, when present
  const Json* dispositions = nullptr;  ///< "/data/dispositions", when present
  bool findings_truncated = false;
  bool pass = false;  ///< "/data/verdict" is exactly "pass"

  bool passed() const { return pass; }
  bool retraction() const { return !retracts_attester.empty(); }
};

bool zero_evidence_attestation(const AttestationLine& a);
bool line_carries_keyed_findings(const AttestationLine& a);

class ReviewJournal {
 public:
  /// `text` must outlive the journal.
  ReviewJournal(std::string_view text, std::string_view branch, std::string_view head);
  ReviewJournal(const ReviewJournal&) = delete;
  ReviewJournal& operator=(const ReviewJournal&) = delete;
  ~ReviewJournal();

  const std::string& branch() const { return branch_; }
  const std::string& head() const { return head_; }
  /// The `review_attestation` lines whose "/data/head_sha" is a text and that
  /// are in scope (an empty head only by the branch rule), in journal order.
  const std::deque<AttestationLine>& attestations() const { return attestations_; }
  /// The `review_invocation` events refused at the head, in journal order.
  const std::vector<Json>& refused_invocations() const { return refused_; }
  /// Lines that are not JSON and mention `review_attestation`. The lines that
  /// cannot be in scope are checked on the first ask: most readers never ask.
  std::uint64_t unreadable_attestations() const;

 private:
  struct Store;
  std::string branch_, head_;
  std::deque<AttestationLine> attestations_;  // a deque: no line is copied as the list grows
  std::vector<Json> refused_;
  mutable std::vector<std::string_view> unchecked_;  ///< out-of-scope lines naming attestations
  mutable std::uint64_t unreadable_ = 0;
  std::unique_ptr<Store> store_;
};

struct LocalPass {
  std::string reviewer, head_sha, branch, reviewed_base_sha;
  std::optional<std::string> attester_session_id, reviewer_context;
  bool passed = false, retraction = false;
  bool operator==(const LocalPass&) const = default;
};

using PassKey = std::pair<std::string, std::optional<std::string>>;

struct LatestAttestations {
  std::vector<LocalPass> passes;  ///< by reviewer, then attester (absent first), then head
  std::set<PassKey> keyed;        ///< keys whose failing attestation carries keyed findings
};

bool attestation_in_scope(std::string_view att_branch, std::string_view att_head, std::string_view branch,
                          std::string_view head);
bool zero_evidence_attestation(const Json& event);
bool line_carries_keyed_findings(const Json& event);

LatestAttestations local_latest_attestations(const ReviewJournal& journal);
LatestAttestations local_latest_attestations(std::string_view text, std::string_view branch, std::string_view head);

ReviewerVerdict local_attestation_verdict(const LocalPass& pass, const FreshnessOf& freshness_of,
                                          const RangeTiling* tiling, const std::optional<std::string>& author_session);

std::vector<ReviewerVerdict> local_refused_verdicts(const ReviewJournal& journal);
std::vector<ReviewerVerdict> local_refused_verdicts(std::string_view text, std::string_view head);

/// In-scope attestations with a non-empty head, kept whole, in journal order.
/// Each line is parsed again: readers of the journal use attestations() instead.
std::vector<Json> in_scope_chain(const ReviewJournal& journal);
std::vector<Json> in_scope_chain(std::string_view text, std::string_view branch, std::string_view head);

/// The disposition gate's view of the in-scope attestations: those with a
/// non-empty head, or, for the reviewer scan, those with a reviewer text.
std::vector<plans::disposition::ChainLink> chain_links(const ReviewJournal& journal, bool with_reviewer_only);

std::vector<plans::disposition::DispositionBlocker> disposition_blockers(const ReviewJournal& journal);
std::vector<plans::disposition::DispositionBlocker> disposition_blockers(std::string_view text, std::string_view branch,
                                                                         std::string_view head);

/// `reviews`: the PR's review objects (null or not an array reads as none).
std::int64_t rounds_since_last_pass(const ReviewJournal& journal, const Json* reviews);
std::int64_t rounds_since_last_pass(std::string_view text, std::string_view branch, std::string_view head,
                                    const Json* reviews);

/// Sets `required` of each GitHub verdict: some owed name is part of its name.
void mark_owed_verdicts(std::vector<ReviewerVerdict>& verdicts, const std::vector<std::string>& owed);

}  // namespace jiv::loopcheck::coverage
