/*
 * Fills in the model and title that the folded tail of a transcript did not show, and turns the
 * outcome into a small JSON report. The backfills are handed out as part of each format's fold set
 * and search only for values still absent. What a search leaves in the summary, either a model or
 * the cut flag, later decides which kind is reported.
 */
#include "session/truth/model_observation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "session/truth/cursor.h"

namespace jiv::session_truth {

namespace {

// The needle is only a text match, so a line can contain it without being a model record; such a
// line gives nothing.
std::optional<std::string> model_in(std::string_view harness, std::string_view line) {
  auto value = json_text::parse(line);
  if (!value) return std::nullopt;
  return model_of(harness, *value);
}

void backfill_model(TailSummary& summary, const std::filesystem::path& path, uint64_t start, std::string_view harness,
                    std::string_view needle, uint64_t budget) {
  // With the 32 MiB Codex budget, a failed search from 40 MiB sets the flag, while one from 30 MiB
  // could reach the start of the file and leaves it clear.
  auto found = scan_back(path, start, needle, budget, [&](std::string_view line) { return model_in(harness, line); });
  if (found) {
    summary.observe_model(std::move(*found));
  } else {
    // Cut only when the budget, not the start of the file, ended the search.
    summary.model_scan_cut = start > budget;
  }
}

}  // namespace

void backfill_codex(TailSummary& summary, const std::filesystem::path& path, uint64_t start) {
  if (summary.model) return;
  backfill_model(summary, path, start, "codex", "turn_context", kCodexModelBudget);
}

void backfill_claude(TailSummary& summary, const std::filesystem::path& path, uint64_t start) {
  const auto title_search = [&] {
    return scan_back(path, start, "\"agent-name\"", kClaudeTitleBudget, [](std::string_view line) {
      auto value = json_text::parse(line);
      return value ? title_of(*value) : std::nullopt;
    });
  };
  // Each search shares its reads with the kept threads, so the two run one after the other.
  if (!summary.model) backfill_model(summary, path, start, "claude", "\"model\":\"", kClaudeModelBudget);
  // A title that is not found stays absent; unlike the model, it has no flag to say the budget ran
  // out.
  if (!summary.title) summary.title = title_search();
}

const TranscriptFold& claude_fold() {
  // Built once on the first call, so the returned reference stays valid for later callers.
  static const TranscriptFold fold{fold_claude, claude_boundary, kClaudeBoundaryNeedle, backfill_claude,
                                   fold_claude_held};
  return fold;
}

const TranscriptFold& codex_fold() {
  static const TranscriptFold fold{fold_codex, codex_boundary, kCodexBoundaryNeedle, backfill_codex, fold_codex_held};
  return fold;
}

Json observed_model(std::string_view harness, const std::optional<std::filesystem::path>& transcript,
                    const std::optional<TailSummary>& summary) {
  auto kind = [](const char* k) {
    Json out = Json::object();
    out["kind"] = k;
    return out;
  };
  auto unreadable = [&](std::string reason) {
    Json out = kind("unreadable");
    out["reason"] = std::move(reason);
    return out;
  };
  // The order of these checks matters: harness, path and file state are settled before the summary
  // is consulted, so an empty file reports "no-model-yet" even if the summary holds a model.
  if (harness != "claude" && harness != "codex") return kind("not-file-backed");
  if (!transcript) return kind("no-transcript");
  struct stat st {};
  if (::stat(transcript->c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite `errno`.
    const int err = errno;
    if (err == ENOENT) return kind("no-transcript");
    return unreadable(std::generic_category().message(err));
  }
  if (st.st_size == 0) return kind("no-model-yet");
  if (!summary) return unreadable("read failed");
  if (summary->model) {
    Json out = kind("observed");
    out["model"] = *summary->model;
    out["samples"] = summary->model_hits;
    return out;
  }
  if (summary->model_scan_cut) return unreadable("model record past the scan window");
  return kind("no-model-yet");
}

}  // namespace jiv::session_truth
