#pragma once
// Review findings kept only in event journals (`review_finding` rows and their
// `review_finding_resolved` resolutions) brought into the node store.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace jiv::backlog::note_migrate {

/// What one import met and did.
struct ImportCounts {
  std::uint64_t journals = 0, rows = 0, imported = 0, resolutions = 0, duplicates = 0, errors = 0;
};

/// Reads each journal in order (the live file, then the rows only its store
/// holds) and, with `apply`, writes each finding and resolution; a preview counts the same.
ImportCounts import_journals(const std::filesystem::path& graph, const std::vector<std::filesystem::path>& journals,
                             bool apply);

/// The `import` command: the summary printed; 1 when anything failed, else 0.
int run_import(const std::filesystem::path& graph, const std::vector<std::filesystem::path>& journals, bool apply,
               bool json);

}  // namespace jiv::backlog::note_migrate
