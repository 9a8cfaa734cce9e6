#pragma once
// Two questions about the review journal: which attestations of this repository
// the global journal holds that the project journal lacks, and which configured
// local reviewers have not attested the head with a pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopcheck/coverage/local_attestation.h"

namespace jiv::loopcheck::coverage {

/// reviewer (leading "/" removed), head, verdict, attester: equal identities are
/// the same attestation, whatever else they carry.
struct AttestationIdentity {
  std::string reviewer, head, verdict, attester;
  bool operator==(const AttestationIdentity&) const = default;
  auto operator<=>(const AttestationIdentity&) const = default;
};

std::optional<AttestationIdentity> attestation_identity(const Json& event);

/// The global `review_attestation` lines of `repo` whose identity the project
/// text lacks, each once and followed by "\n"; empty when `repo` is empty.
std::string missing_global_attestations(std::string_view global_text, std::string_view project_text,
                                        std::string_view repo);

struct UnattestedReviewer {
  std::string name;
  std::optional<std::string> superseded_pass_head;
  bool attested_not_pass = false;
  bool operator==(const UnattestedReviewer&) const = default;
};

struct UnattestedScan {
  std::vector<UnattestedReviewer> reviewers;  ///< in the order of the configured names
  std::uint64_t unreadable = 0;
};

UnattestedScan unattested_reviewers_scan(const ReviewJournal& journal, const std::vector<std::string>& reviewers,
                                         const FreshnessOf& freshness_of, bool rounds_exhausted);
UnattestedScan unattested_reviewers_scan_text(std::string_view text, const std::vector<std::string>& reviewers,
                                              const FreshnessOf& freshness_of, std::string_view branch,
                                              std::string_view head, bool rounds_exhausted);

}  // namespace jiv::loopcheck::coverage
