#pragma once
// Filing an idea: appended as a wave note to a live node, offered for folding
// into a node that already covers it, or filed as a new node; and the searches
// behind the fold offer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/create/create_cli.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::create_cli {

/// "low", "medium" or "high" from a word trimmed and lower-cased, else the
/// refusal showing the word as typed (exit 2).
Result<std::string, Refusal> wave_normalize_difficulty(std::string_view word);

/// Points inside a wave filing where the caller's own code runs; empty for the verb.
struct WaveSeams {
  std::function<void()> before_write;  ///< after the rows are read, before the write
  std::function<void()> after_write;   ///< after the write, before the read-back
};

/// Appends the wave note to the live node `target` under the graph lock against
/// the version read, proves it landed, and prints its receipt (JSON when `json`).
/// Every refusal has exit code 2 and is printed by the caller.
Result<void, Refusal> file_wave(bool json, const std::string& target, const std::string& title,
                                const std::optional<std::string>& details, const std::string& difficulty,
                                const std::optional<std::string>& source_node, const WaveSeams& seams = {});

/// One candidate found by relatedness or the full-text index.
struct DiscoveryCandidate {
  std::string id;
  double score = 0.0;
  std::string reasons;
  std::vector<std::string> lanes;
  bool operator==(const DiscoveryCandidate&) const = default;
};

/// The pool's best five by relatedness and full-text search, and the search's
/// error text when its lane was unavailable.
struct Discovery {
  std::vector<DiscoveryCandidate> candidates;
  std::optional<std::string> fts_error;
};
Discovery discovery_candidates(const std::filesystem::path& graph, const std::string& title,
                               const std::optional<std::string>& text, const std::vector<json_text::Json>& pool);

/// The file paths a text names, outside code fences and quoted spans, as a set
/// in ascending byte order.
std::vector<std::string> filing_paths(std::string_view text);

/// The plan documents of a plan directory: its regular entries whose extension
/// is exactly "md", in ascending path order; none when it cannot be listed.
std::vector<std::filesystem::path> parse_files_to_modify(const std::filesystem::path& dir);

/// Who holds the live claim on a node; replaceable where the claim store is not wanted.
using HolderOf = std::function<std::optional<std::string>(std::string_view node_id)>;

/// The fold candidates of an idea (best discovery candidates, then the nodes in
/// progress whose plans name a file the idea names) and where the pool came from.
std::pair<std::vector<json_text::Json>, std::string> fold_candidates(const std::string& title,
                                                                     const std::optional<std::string>& text,
                                                                     const std::vector<json_text::Json>& rows,
                                                                     const HolderOf& holder = nullptr);

/// How the idea verb meets its caller: whether standard input is a terminal.
struct IdeaIo {
  std::function<bool()> terminal;  ///< standard input's own answer when empty
};

/// Files the idea; everything it prints on success is printed when it returns.
Result<void, Refusal> idea_create(const IdeaArgs& args, const IdeaIo& io = {});

/// The `idea` verb: the words after it; gives the exit code.
int run_idea(const std::vector<std::string>& words);

}  // namespace jiv::backlog::create_cli
