#pragma once
// The harness matrix documents: the capability matrix (one row per harness, one
// cell per feature key, the journey classes, the measured counts and the readers
// legend) and the verb matrix (one row per skill, the worst declared need per
// harness), both projections of a capability table, and the door that prints them
// or writes them into the repository.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::harness_matrix {

namespace hc = harness_capabilities;

/// The twelve harnesses the matrices show as columns, in the system's order.
inline constexpr std::array<std::string_view, 12> KNOWN_HARNESSES = {
    "claude", "codex", "gemini", "agy", "opencode", "pi", "hermes", "openclaw", "cursor-agent", "grok", "zcode",
    "jivane"};

/// The ten journey classes, in the order of the journey table.
inline constexpr std::array<std::string_view, 10> JOURNEY_CLASSES = {
    "fresh-install",       "spawn-turn-resume", "parent-children", "send-during-active-work", "wait-for-ci",
    "compact-reopen",      "restart-viewport",  "review-ship",     "native-remote-view",      "cleanup"};

/// One feature cell: a claimed state is shown only with its measurement receipt.
std::string features_cell(const hc::ProbeDecl* probe, const hc::FeatureClaim* claim);
/// The feature cells of one harness, one per key in the given order.
std::vector<std::string> feature_cells(const std::vector<std::string>& keys, std::string_view harness,
                                       const hc::HarnessContract& contract);
/// The instrument column of one journey class.
std::string journey_instrument_cell(const hc::HarnessContract& contract, std::string_view journey);
/// One harness's cell of one journey class; only wait-for-CI is settled, by the watch lease.
std::string journey_harness_cell(std::string_view journey, std::string_view harness);
/// "- {harness}: ..." with the count of receipts over the declared feature keys.
std::string measured_line(const hc::HarnessContract& contract, std::string_view harness);
/// "- {harness}: ..." with the sorted receipts of the row.
std::string reader_line(const hc::HarnessContract& contract, std::string_view harness);
/// The capability matrix document over the given columns.
std::string render_matrix(const hc::HarnessContract& contract, const std::vector<std::string>& harnesses);

/// The front matter between an opening "---\n" and the first "\n---" after it.
std::optional<std::string_view> frontmatter(std::string_view text);
/// The word between the first two backticks (or after the first, or the whole text).
std::string_view cell_state_word(std::string_view cell);
/// 0 absent, 1 unmeasured, 2 capable, 3 native or any other word.
int state_rank(std::string_view word);
/// The loop need's state on a row, with the refusal note where dispatch refuses to loop.
std::pair<std::string, std::optional<std::string>> loop_cell(const hc::HarnessCapabilities* row);
/// The verb matrix cell of one verb's needs on one harness column; a loop refusal
/// joins `notes` once.
std::string verb_cell(std::string_view harness, const std::vector<std::string>& needs,
                      const std::vector<std::string>& columns, const hc::HarnessContract& contract,
                      std::vector<std::string>& notes);

/// The readable entries of a directory sorted by the bytes of their file names.
Result<std::vector<std::filesystem::path>, std::string> sorted_entries(const std::filesystem::path& dir);

/// One skill of the verb matrix.
struct SkillRecord {
  std::string name;
  std::vector<std::string> needs;
};
/// "loop", the contract's feature keys, then the known harness names.
std::vector<std::string> need_vocabulary(const hc::HarnessContract& contract);
/// Every skills/*/SKILL.md under the root, in byte order of the directories.
Result<std::vector<SkillRecord>, std::string> skill_needs(const std::filesystem::path& root,
                                                          const std::vector<std::string>& vocabulary);
/// The verb matrix document over the known harness columns.
std::string render_verb_matrix(const hc::HarnessContract& contract, const std::vector<SkillRecord>& skills);

/// The `harness-matrix` verb over the words after it; returns its exit status.
int run_client(const std::vector<std::string>& args);

}  // namespace jiv::harness_matrix
