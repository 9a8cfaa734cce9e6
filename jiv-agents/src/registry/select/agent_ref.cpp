/*
 * Turns reference text into a registry row by walking the rows in order. The matching test looks
 * at either the id fields or the name fields, and resolve combines it with a caller's filter and
 * insists on a single hit. Address resolution runs that walk once per kind and reconciles the two
 * results. Mail sender lookup is a separate scan with its own looser id rule and no ambiguity
 * check.
 */
#include "registry/select/agent_ref.h"

#include <algorithm>

namespace jiv::agent_ref {

using state::AgentStatus;
using state::RegistryEntry;

AgentRef AgentRef::id(std::string text) { return AgentRef{Kind::Id, std::move(text)}; }
AgentRef AgentRef::name(std::string text) { return AgentRef{Kind::Name, std::move(text)}; }

bool is_active(const RegistryEntry& row) { return state::is_live(row.status); }

bool has_ended(const RegistryEntry& row, const FinishedTest& finished) {
  switch (row.status) {
    case AgentStatus::Failed:
    case AgentStatus::Exited:
    case AgentStatus::PermanentDead:
      return true;
    case AgentStatus::Orphaned:
      // With an empty test function an orphaned row counts as not ended.
      return finished && finished(row);
    default:
      return false;
  }
}

Filter every_row() {
  return [](const RegistryEntry&) { return true; };
}
Filter active_rows() { return is_active; }
Filter not_ended(FinishedTest finished) {
  // The filter owns its copy of the test, but whatever that test captured by reference must still
  // outlive the filter.
  return [finished = std::move(finished)](const RegistryEntry& row) { return !has_ended(row, finished); };
}
Filter ended_only(FinishedTest finished) {
  return [finished = std::move(finished)](const RegistryEntry& row) { return has_ended(row, finished); };
}

bool matches(const RegistryEntry& row, const AgentRef& ref) {
  const std::string& t = ref.text;
  if (ref.kind == AgentRef::Kind::Id) {
    // An absent optional never equals a string, so empty text does not match a row that lacks
    // these ids.
    if (row.jiv_id == t || row.harness_session_id == t || row.related_session_id == t) return true;
    return std::find(row.predecessor_session_ids.begin(), row.predecessor_session_ids.end(), t) !=
           row.predecessor_session_ids.end();
  }
  if (row.name == t) return true;
  if (std::find(row.aliases.begin(), row.aliases.end(), t) != row.aliases.end()) return true;
  return !row.short_id.empty() && row.short_id == t;
}

Resolved resolve(const std::vector<RegistryEntry>& rows, const AgentRef& ref, const Filter& filter) {
  Resolved out;
  bool found = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The filter runs only on rows that match, so an orphaned row's verdict is
    // computed only when the walk reaches it as a candidate.
    if (!matches(rows[i], ref) || (filter && !filter(rows[i]))) continue;
    if (found) return Resolved{Resolved::Kind::Ambiguous};
    found = true;
    // The pointer aims into the caller's vector and dangles once that vector reallocates or drops
    // the row.
    out = Resolved{Resolved::Kind::Unique, &rows[i], i};
  }
  return out;
}

Resolved resolve_address(const std::vector<RegistryEntry>& rows, std::string_view address, const Filter& filter) {
  const Resolved by_id = resolve(rows, AgentRef::id(std::string(address)), filter);
  const Resolved by_name = resolve(rows, AgentRef::name(std::string(address)), filter);
  using K = Resolved::Kind;
  if (by_id.kind == K::Ambiguous || by_name.kind == K::Ambiguous) return Resolved{K::Ambiguous};
  // Text that is row 0's session id and row 1's name is ambiguous, while text that is both the id
  // and the name of row 0 yields row 0.
  if (by_id.kind == K::Unique && by_name.kind == K::Unique)
    return by_id.index == by_name.index ? by_id : Resolved{K::Ambiguous};
  if (by_id.kind == K::Unique) return by_id;
  return by_name;
}

std::optional<size_t> find_mail_sender(const std::vector<RegistryEntry>& rows, std::string_view sender, size_t from) {
  for (size_t i = from; i < rows.size(); ++i) {
    const RegistryEntry& row = rows[i];
    if (!is_active(row)) continue;
    if (row.harness_session_id && *row.harness_session_id == sender) return i;
    if (row.related_session_id && *row.related_session_id == sender) return i;
    if ((row.harness == "opencode" || row.harness == "claude") && row.harness_session_id && sender.size() == 8) {
      // In UTF-8 a byte of the form 10xxxxxx continues a character, so if the ninth byte is one,
      // the eight-byte head cuts a character in half and is refused.
      const std::string& id = *row.harness_session_id;
      // The head must end on a character boundary of the session id.
      bool boundary = id.size() == 8 || (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80);
      if (id.size() >= 8 && boundary && id.compare(0, 8, sender) == 0) return i;
    }
  }
  return std::nullopt;
}

}  // namespace jiv::agent_ref
