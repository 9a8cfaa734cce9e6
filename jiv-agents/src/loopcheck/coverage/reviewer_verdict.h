#pragma once
// One reviewer's standing on a pull request's head, as the coverage of that head
// is judged: the records the posture, the local attestations and the coverage
// classification speak in.

#include <optional>
#include <string>

#include "review/freshness/freshness.h"

namespace jiv::loopcheck::coverage {

enum class CoverageVerdict { reviewed, stale, refused, errored, absent };
enum class ReviewState { reviewed, reviewer_refused, unreviewed };
enum class AttestationOrigin { self_attested, other_session, unmeasured, unknown };
enum class AttestationScope { attested_branch, legacy_head_match };
enum class Producer { local_attestation, github_app };

struct ReviewerVerdict {
  Producer producer = Producer::github_app;
  std::string name;
  CoverageVerdict verdict = CoverageVerdict::absent;
  bool human_approval = false, author_approval = false;
  AttestationOrigin attestation_origin = AttestationOrigin::unknown;
  std::string reviewed_sha;
  std::optional<review_freshness::Freshness> freshness;
  std::optional<AttestationScope> scope;
  std::optional<std::string> refusal_reason, reviewer_context;
  bool required = true;
  bool passed = false;  ///< never written; the coverage classification reads it
  bool operator==(const ReviewerVerdict&) const = default;
};

}  // namespace jiv::loopcheck::coverage
