#pragma once
// A journal's text narrowed to what one head and branch can need: the whole
// rows of some types, and of the attestations only those of the head or the
// branch (and those sharing a head with them), read through their indexes.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {

struct AttestationScope {
  std::vector<std::string> whole_types;  ///< read whole, beside the attestations
  std::vector<std::string> heads;        ///< attestations whose head is one of these
  std::string branch;                    ///< and those whose "/data/branch" is this (none when empty)
};

/// Like journal_text_checked of the types plus "review_attestation" (lines kept
/// without a type included), except that the stored attestations are only
/// those of the scope's heads, of its branch, without a head, or at a head of
/// one of its branch's attestations. Rows stored after the narrowed read and
/// the live tail come whole, in order. No store is an error: the caller reads
/// the whole text instead.
Result<std::string, StoreError> attestation_scoped_text(const std::filesystem::path& journal,
                                                        const AttestationScope& scope);

}  // namespace jiv::event_store
