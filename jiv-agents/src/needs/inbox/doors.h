#pragma once
// The operator acting on one attention item from the command line: the answer
// door records the operator's answer to an open item, the archive door closes
// open items without one. Both accept only the mux as the sink.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::attention {
struct AttentionItem;
}
namespace jiv::question_clear {
struct Caller;
}

namespace jiv::needs {

struct NeedsArgs;

/// Records the operator's one answer form for the open item `id`; 0 on
/// success, 1 when the recorder failed, 2 for a refusal (nothing written).
int run_answer(const std::filesystem::path& home, const std::filesystem::path& cwd, const NeedsArgs& args,
               std::string_view id);

/// Closes every open item of `--archive` through the question clearing, with
/// `extra` as the clearing's caller; the not-found and not-open ids show in
/// the result's lines, on standard error and in the exit status.
int run_archive(const std::filesystem::path& home, const std::filesystem::path& cwd, const NeedsArgs& args,
                const std::optional<question_clear::Caller>& extra);

/// Nothing when the item may be handed to its team, else why not.
std::optional<std::string> delegable(const attention::AttentionItem& item, const std::filesystem::path& cwd);

}  // namespace jiv::needs
