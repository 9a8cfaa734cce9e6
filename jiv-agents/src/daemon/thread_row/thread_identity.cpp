#include "daemon/thread_row/thread_identity.h"

#include "base/text/text.h"

namespace jiv::thread_row {

namespace {

bool holds_unicode_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) return true;
    i += cp.len;
  }
  return false;
}

}  // namespace

std::string_view effective_harness(const state::RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

bool is_codex_thread_entry(const state::RegistryEntry& row) {
  return effective_harness(row) == "codex" && row.host_mode && *row.host_mode == "interactive" &&
         row.short_id.empty() && !row.mux;
}

ResumeIdentity codex_thread_resume_identity(const state::RegistryEntry& row) {
  if (!is_codex_thread_entry(row)) return std::monostate{};
  const std::string& name = row.name;
  if (!row.harness_session_id || text::trim(*row.harness_session_id, text::Blanks::Unicode).empty())
    return IdentityRefusal{"codex thread row '" + name + "' is missing harness_session_id"};
  const std::string& sid = *row.harness_session_id;
  // A short handle or a padded value names no thread the app-server can reopen.
  if (sid.size() < 9 || holds_unicode_space(sid))
    return IdentityRefusal{"codex thread row '" + name + "' requires a full harness_session_id, got " +
                           text::debug_quoted(sid)};
  if (row.codex_session_id && *row.codex_session_id != sid)
    return IdentityRefusal{"codex thread row '" + name + "' has mismatched harness_session_id and codex_session_id"};
  auto cwd = text::trim(row.cwd, text::Blanks::Unicode);
  if (cwd.empty()) return IdentityRefusal{"codex thread row '" + name + "' is missing cwd"};
  return ThreadIdentity{sid, std::string(cwd)};
}

}  // namespace jiv::thread_row
