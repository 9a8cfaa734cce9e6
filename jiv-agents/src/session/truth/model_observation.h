#pragma once
// The model a Claude Code or Codex session really runs, and the name its
// operator gave a Claude Code session, as its transcript shows them. The folds
// see them in the read tail; after a cold read the backward searches look in
// the older part of the file for what the tail did not hold, each within its
// byte budget. `observed_model` turns what was found into the report carried
// under `observed_model` of the truth payload.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "session/truth/truth_record.h"

namespace jiv::session_truth {

struct TranscriptFold;

/// Backward search budgets.
inline constexpr uint64_t kCodexModelBudget = 32ull * 1024 * 1024;
inline constexpr uint64_t kClaudeModelBudget = 4ull * 1024 * 1024;
inline constexpr uint64_t kClaudeTitleBudget = 1ull * 1024 * 1024;

/// Completes the model (and the title) of a summary whose folded text begins at `start`.
void backfill_claude(TailSummary& summary, const std::filesystem::path& path, uint64_t start);
void backfill_codex(TailSummary& summary, const std::filesystem::path& path, uint64_t start);

/// The fold sets of the two transcript formats.
const TranscriptFold& claude_fold();
const TranscriptFold& codex_fold();

/// {"kind": ...} and the keys its kind carries.
Json observed_model(std::string_view harness, const std::optional<std::filesystem::path>& transcript,
                    const std::optional<TailSummary>& summary);

}  // namespace jiv::session_truth
