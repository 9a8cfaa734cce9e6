/*
 * Measures a node's prose, reads its state object and removes that state under a revision check.
 * Both prose counts go through one normalisation, so CR LF costs no more than LF and outer white
 * space costs nothing. Clearing reads the revision first, then hands mutate_rows a guard that
 * compares it again and journals the state, and a step that erases it. Prose and state members
 * that are missing or of the wrong type read as absent, empty or zero, not as errors.
 */
#include "graph/store/node_state.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/db/note_history.h"

namespace jiv::backlog::node_state {

using graph_store::Json;
using graph_store::Rows;
using graph_store::StoreError;

// Each kind prints only its own fields, so whoever builds a StateError must fill the ones that go
// with its kind or the text shows blanks or zeros. The return after the switch serves a value
// outside the enumerators.
std::string StateError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("no node resolves to '{}'", node_id);
    case Kind::Conflict:
      return fmt::format(
          "state conflict: current revision {} != submitted {}; re-read with `jiv backlog get <node>` and resubmit",
          current, submitted);
    case Kind::EmptyNote:
      return "note text is empty; to clear current state use the named clear action";
    case Kind::HistoryWrite:
      return fmt::format("history write failed, state unchanged: {}", text);
    case Kind::Store:
      return store.message();
  }
  return text;
}

namespace {

StateError store_error(StoreError e) {
  StateError s;
  s.kind = StateError::Kind::Store;
  s.store = std::move(e);
  return s;
}

// Absent, null and non-string members all give nothing, so a caller cannot tell them apart.
std::optional<std::string> opt_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

size_t count_member(const Json& v) { return v.is_string() ? count_prose(v.get_ref<const std::string&>()) : 0; }

size_t details_count(const Json& row) {
  auto it = row.find("details");
  return it == row.end() ? 0 : count_member(*it);
}

size_t state_count(const Json& row) {
  auto it = row.find("current_state");
  if (it == row.end() || !it->is_object()) return 0;
  auto b = it->find("body");
  return b == it->end() ? 0 : count_member(*b);
}

}  // namespace

// A CR is dropped only when an LF follows; a lone CR inside the text stays and is counted. For
// example " a\r\nb \r\n" becomes "a\nb", which count_prose measures as 3.
std::string normalize_prose(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  return std::string(text::trim(s, text::Blanks::Unicode));
}

size_t count_prose(std::string_view text) { return graph_store::char_count(normalize_prose(text)); }

size_t prose_total(const Json& row) {
  if (!row.is_object()) return 0;
  return details_count(row) + state_count(row);
}

// Shows both parts so that the reader sees which one to shorten: details of 4200 and a state of
// 900 give total=5100 limit=5000. Nothing is compared here; the caller decides whether the budget
// is exceeded.
std::string budget_message(std::string_view node_id, const Json& row) {
  size_t d = row.is_object() ? details_count(row) : 0, s = row.is_object() ? state_count(row) : 0;
  return fmt::format(
      "prose budget exceeded on {}: details={} state={} total={} limit={}. Put long evidence in a file, then note its "
      "path.",
      node_id, d, s, d + s, kProseLimit);
}

std::optional<CurrentStateView> read_state(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("current_state");
  if (it == row.end() || !it->is_object()) return std::nullopt;
  const Json& cs = *it;
  CurrentStateView v;
  v.body = opt_string(cs, "body").value_or("");
  v.updated_at = opt_string(cs, "updated_at");
  v.source_session_id = opt_string(cs, "source_session_id");
  v.source_harness = opt_string(cs, "source_harness");
  // The JSON library keeps signed and unsigned integers as separate kinds, so both are accepted. A
  // negative, fractional or non-numeric revision leaves the default 0, the same value row_revision
  // gives a row without a state.
  auto r = cs.find("revision");
  if (r != cs.end()) {
    if (r->is_number_unsigned())
      v.revision = r->get<std::uint64_t>();
    else if (r->is_number_integer() && r->get<std::int64_t>() >= 0)
      v.revision = r->get<std::uint64_t>();
  }
  return v;
}

std::uint64_t row_revision(const Json& row) {
  auto v = read_state(row);
  return v ? v->revision : 0;
}

// Nothing holds the graph still after this read, so the number may be out of date when it is used;
// that is why clear_state compares it again in its guard.
Result<std::uint64_t, StateError> current_revision(const std::filesystem::path& graph_path, std::string_view node_id) {
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return Err(store_error(rows.error()));
  graph_store::apply_defaults(*rows, false);
  if (const Json* row = graph_store::find_row(*rows, node_id)) return row_revision(*row);
  StateError e;
  e.kind = StateError::Kind::NotFound;
  e.node_id = std::string(node_id);
  return Err(e);
}

Result<void, StateError> clear_state(const std::filesystem::path& graph_path, std::string_view node_id,
                                     std::optional<std::uint64_t> expected_revision) {
  JIV_ASSIGN_OR_RETURN(std::uint64_t stored, current_revision(graph_path, node_id));
  if (expected_revision && *expected_revision != stored) {
    StateError e;
    e.kind = StateError::Kind::Conflict;
    e.current = stored;
    e.submitted = *expected_revision;
    return Err(e);
  }
  // A row without a state reads as revision 0, so clearing it succeeds with no write and no
  // history record.
  if (stored == 0) return {};
  // Used by the guard even when the caller gave no expected revision, which ties the clear to the
  // state seen here: if 4 was read and another writer stores 5 in the meantime, the guard refuses.
  const std::uint64_t read_revision = stored;
  const std::string id(node_id);
  // The cleared state goes to the note history under the lock, before the
  // write: a history that cannot be written refuses the clear, so the prose is
  // never gone from both the row and the journal.
  graph_store::Hook guard = [&](const Rows& on_disk) -> Result<void, StoreError> {
    const Json* row = graph_store::find_row(on_disk, id);
    if (!row) return Err(StoreError::refused(fmt::format("state write target vanished: {}", id)));
    std::uint64_t now = row_revision(*row);
    if (now != read_revision)
      return Err(
          StoreError::refused(fmt::format("state-conflict: current revision {} != submitted {}", now, read_revision)));
    if (!row->contains("current_state")) return {};
    auto appended = note_history::append(graph_path, id, "state_cleared", read_revision, std::nullopt,
                                         (*row)["current_state"], std::nullopt, std::nullopt);
    if (!appended) return Err(StoreError::refused(fmt::format("history write failed: {}", appended.error().message())));
    return {};
  };
  // Edits the rows it is handed, not those of the earlier read, so other changes made since then
  // are not put back.
  graph_store::MutationStep step = [&](Rows& rows) -> Result<graph_store::StepAnswer, StoreError> {
    Json* row = graph_store::find_row(rows, id);
    if (!row) return graph_store::StepAnswer::no_change;
    row->erase("current_state");
    return graph_store::StepAnswer::write;
  };
  // Errors from mutate_rows are wrapped as Kind::Store; only the early comparison above produces
  // Kind::Conflict.
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(5), std::nullopt, &guard, step);
  if (!out) return Err(store_error(out.error()));
  return {};
}

}  // namespace jiv::backlog::node_state
