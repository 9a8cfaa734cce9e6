#pragma once
// The small list rules the lead loop and the wakes share: a scope's words, the
// recovery switches a directory's configuration turns off, the backlog nodes of
// the worker being woken, and the order a resume tries transcripts in.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::loop_lead {

/// The scope's comma-separated words, trimmed, blanks dropped, a key of `map`
/// replaced by its value, in the text's order with duplicates kept.
std::vector<std::string> scope_words(std::string_view scope, const std::map<std::string, std::string>& map);

/// The dotted names of `recovery.enabled` and `autonomy.enabled`, in that order,
/// that the configuration of `dir` sets to the boolean false.
std::vector<std::string> turned_off_switches(const std::filesystem::path& dir);

/// The open nodes (next, ready, in review, in progress) that belong to the woken
/// worker: the given node by id, else those whose newest open execute session
/// is the worker's. Input order.
std::vector<json_text::Json> woken_worker_nodes(const std::vector<json_text::Json>& nodes,
                                                std::string_view worker_session,
                                                const std::optional<std::string>& node_id);

/// A transcript a resume may take its working directory from.
struct ResumeCandidate {
  std::filesystem::path transcript;
  std::filesystem::file_time_type modified;
};

/// Newest first; equal times keep their input order, the path never decides.
void order_resume_candidates(std::vector<ResumeCandidate>& candidates);

}  // namespace jiv::loop_lead
