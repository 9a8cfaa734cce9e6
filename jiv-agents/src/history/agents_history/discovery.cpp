/*
 * Boils a transcript down to a few facts by walking it line by line: runs of consecutive turns on
 * one model, the permission modes and the first agent name. `find_many` locates the files for a
 * list of session ids and passes each to `read_facts`, leaving out those that give no facts. Lines
 * that are not JSON or lack a known type are skipped, but a line that is not UTF-8 discards the
 * whole result.
 */
#include "history/agents_history/discovery.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "history/agents_history/records.h"
#include "history/transcript_tail/transcript_tail.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_history {

namespace {

// A transcript line carries whole tool outputs; one past this is passed over
// rather than held, so a damaged file cannot take the memory of the run.
constexpr std::size_t kLineCap = 64 * safe_read::kMiB;

// The pointer refers into `v` and is valid only as long as `v` lives. Null covers a value that is
// not an object, a missing key and a member that is not a string.
const std::string* string_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Only the last run can grow, so turns on A, A, B, A give three runs and not two.
void add_turn(TranscriptFacts& f, const std::string& model, const Json& line) {
  const auto stamp = str_at(line, "timestamp");
  if (!f.runs.empty() && f.runs.back().model == model) {
    ++f.runs.back().turns;
    // A turn without a stamp leaves the last known one in place. The run's first stamp is never
    // filled in later.
    if (stamp) f.runs.back().last_stamp = stamp;
    return;
  }
  f.runs.push_back(ModelRun{model, stamp, stamp, 1});
}

}  // namespace

std::optional<TranscriptFacts> read_facts(const std::filesystem::path& transcript) {
  TranscriptFacts f;
  // Tells a walk stopped at a bad line apart from one that reached the end.
  bool broken = false;
  auto read = safe_read::each_line(transcript, kLineCap, [&](std::string_view text) {
    if (!text::valid_utf8(text)) {
      broken = true;
      return false;
    }
    auto line = json_text::parse(text);
    if (!line) return true;
    const std::string* type = string_member(*line, "type");
    if (!type) return true;
    if (*type == "assistant" || *type == "turn_context") {
      const bool claude = *type == "assistant";
      // Claude lines keep the model under "message", Codex lines under "payload". A type was found
      // above, so the line is known to be an object.
      const auto holder = line->find(claude ? "message" : "payload");
      if (holder == line->end()) return true;
      const std::string* model = string_member(*holder, "model");
      // The "<synthetic>" model is passed over only on assistant lines; in a turn_context it
      // counts like any other.
      if (!model || (claude && *model == "<synthetic>")) return true;
      add_turn(f, *model, *line);
    } else if (*type == "agent-name") {
      // An empty name does not take the slot, so a later real one can still fill it.
      if (!f.agent_name)
        if (const std::string* name = string_member(*line, "agentName"); name && !name->empty()) f.agent_name = *name;
    } else if (*type == "permission-mode") {
      if (const std::string* mode = string_member(*line, "permissionMode"); mode && !mode->empty())
        f.permission_modes.push_back(*mode);
    }
    return true;
  });
  if (!read || broken) return std::nullopt;
  f.path = transcript;
  return f;
}

std::map<std::string, TranscriptFacts> find_many(const std::vector<std::string>& session_ids) {
  std::map<std::string, TranscriptFacts> out;
  for (const auto& [id, path] : transcript_tail::find_transcripts(session_ids))
    if (auto facts = read_facts(path)) out.emplace(id, std::move(*facts));
  return out;
}

}  // namespace jiv::agents_history
