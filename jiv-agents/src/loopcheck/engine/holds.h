#pragma once
// Operator questions as a stopping session meets them: an answered question
// must become a decision record before the session stops, and an open question
// that blocks the session parks it instead of letting it spin.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::loopcheck {

namespace review_findings {
/// The stored events of `types` in the journal, one JSON text each, in store
/// order; the journal is imported first (once per fire, see read_once_per_fire).
Result<std::vector<std::string>, std::string> event_lines_of(const std::filesystem::path& journal,
                                                             const std::vector<std::string>& types);
/// As above, only the events whose data names `session_id` (a non-empty id).
Result<std::vector<std::string>, std::string> event_lines_of(const std::filesystem::path& journal,
                                                             const std::vector<std::string>& types,
                                                             const std::string& session_id);
}  // namespace review_findings

namespace holds {

struct QuestionGate {
  enum class Kind { Pass, Block, Hold } kind = Kind::Pass;
  std::string message;
};

using EventSink = std::function<void(std::string_view type, const nlohmann::ordered_json& data)>;

QuestionGate question_gates(const std::filesystem::path& project, const std::filesystem::path& global,
                            const std::filesystem::path& cwd, std::string_view session_id, std::string_view node,
                            const EventSink& emit);

}  // namespace holds
}  // namespace jiv::loopcheck
