#include "merge/provenance/merge_provenance.h"

namespace jiv::merge_provenance {

bool has_record(const std::filesystem::path&, const std::string&, std::int64_t) { return false; }

void record_outside_merge(const std::filesystem::path&, std::int64_t, const std::string&,
                          const std::optional<std::string>&, const std::optional<std::string>&) {}

void record_outcome(std::uint64_t, const std::string&, const std::string&) {}

}  // namespace jiv::merge_provenance
