/*
 * Derives one lookup key per registry row and uses it to join rows with what was observed about
 * their sessions. The key is worked out afresh at each use, so observed titles must be keyed by
 * the same rule or their rows are not found. Titles go through two separate steps: one reports
 * differences and changes nothing, the other writes into the registry it is given. The socket
 * index stands apart from both and is built from session records on disk.
 */
#include "daemon/reconcile/row_truth.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/claude_home.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/validate.h"

namespace jiv::row_truth {

namespace {

// Blank text becomes nullopt, which is what lets row_truth_handle fall through from a blank uuid
// to the session id.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The pointer aims into `obj`, so it is valid only while that document lives unchanged.
const std::string* text_member(const json_text::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> row_truth_handle(const state::RegistryEntry& row) {
  if (auto uuid = trimmed(row.claude_session_uuid)) return uuid;
  return trimmed(row.harness_session_id);
}

Probes batched_row_probes(const std::vector<state::RegistryEntry>& rows, const Prober& prober) {
  std::vector<std::string> handles;
  handles.reserve(rows.size());
  for (const auto& row : rows)
    if (auto h = row_truth_handle(row)) handles.push_back(std::move(*h));
  if (handles.empty()) return {};
  return prober(handles);
}

std::vector<TitleChange> title_changes(const std::vector<state::RegistryEntry>& rows, const ObservedTitles& titles) {
  std::vector<TitleChange> out;
  for (const auto& row : rows) {
    auto handle = row_truth_handle(row);
    // The handle may come from the uuid alone, so the session id copied into the change needs its
    // own check.
    if (!handle || !row.harness_session_id || row.harness_session_id->empty()) continue;
    auto it = titles.find(*handle);
    // An absent harness_title differs from any observed title, so an untitled row is reported with
    // an empty `from`.
    if (it == titles.end() || row.harness_title == it->second) continue;
    out.push_back({row.name, *row.harness_session_id, row.harness_title, it->second});
  }
  return out;
}

void apply_title_changes(state::Registry& reg, const std::vector<state::RegistryEntry>& rows,
                         const ObservedTitles& titles) {
  for (const auto& [handle, title] : titles) {
    const state::RegistryEntry* source = nullptr;
    for (const auto& row : rows)
      if (row_truth_handle(row) == handle) {
        source = &row;
        break;
      }
    if (!source) continue;
    auto key = state::registry_write_key(*source);
    // The session is tried first because the given row's name may be out of date after a rename.
    state::RegistryEntry* target = key.session_id ? reg.find_by_session_mut(key.harness, *key.session_id) : nullptr;
    if (!target) target = reg.find_mut(source->name);
    if (target) target->harness_title = title;
  }
}

std::map<std::string, std::string> sessions_socket_index(const claude_ask::ClaudeHome& home) {
  std::map<std::string, std::string> index;
  for (const auto& file : home.session_records()) {
    auto text = safe_read::read_regular(file, 1u << 20);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    const std::string* kind = text_member(*doc, "kind");
    const std::string* job = text_member(*doc, "jobId");
    const std::string* sock = text_member(*doc, "messagingSocketPath");
    if (!kind || *kind != "bg" || !job || !sock) continue;
    // Copies the strings out before `doc` goes away; try_emplace leaves an earlier record's socket
    // in place.
    index.try_emplace(*job, *sock);
  }
  return index;
}

}  // namespace jiv::row_truth
