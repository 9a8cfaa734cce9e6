/*
 * Converts the registry document between JSON and its in-memory form, finds rows by name or
 * session, words the state errors, and selects rows for renames and loss checks. Both decoders end
 * in `decode_at` and both encoders in `write_registry`, so value and text follow the same rules.
 * Session matching rests on `identity::session_handle_tier`, where tier 0 is a match on the full
 * id. The selections return indexes into the vector they were given, which hold only while that
 * vector is unchanged.
 */
#include "registry/row/registry_doc.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "registry/identity/identity.h"
#include "registry/row/internal/registry_entry_codec.h"

namespace jiv::state {

using codec::Ctx;

namespace {

// Unknown members with these names are not written, so the output cannot carry a known key twice.
// `entries` is listed although it is never written, because beside `agents` it would be rejected
// as a duplicate on the next read.
bool is_reserved_key(std::string_view key) {
  return key == "schema_version" || key == "min_writer_version" || key == "writer_rev" || key == "agents" ||
         key == "entries";
}

// Only `schema_version` is required; a document without `agents` decodes to an empty list. The
// first error ends the decoding, so no partly filled document is returned.
Result<Registry, DecodeError> decode_at(const Json& value, const Ctx& ctx) {
  if (!value.is_object()) return Err(DecodeError{detail::invalid_type(value, "struct Registry")});
  Registry doc;
  bool has_schema = false, has_min = false, has_rev = false, has_agents = false;
  Json extra;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "schema_version") {
      // The flag catches a key met twice in the value itself, and `repeats` one that the source
      // text repeated. Decoding an already parsed value has no such notes, so there only the flag
      // applies.
      if (has_schema || ctx.repeats(key)) return Err(codec::duplicate_field(key));
      has_schema = true;
      JIV_ASSIGN_OR_RETURN(auto n, codec::read_uint(v, UINT32_MAX, "u32"));
      doc.schema_version = static_cast<uint32_t>(n);
    } else if (key == "min_writer_version") {
      if (has_min || ctx.repeats(key)) return Err(codec::duplicate_field(key));
      has_min = true;
      // An explicit null reads as absent, yet the key has already been marked as seen, so a second
      // one is still a duplicate.
      if (!v.is_null()) {
        JIV_ASSIGN_OR_RETURN(auto n, codec::read_uint(v, UINT32_MAX, "u32"));
        doc.min_writer_version = static_cast<uint32_t>(n);
      }
    } else if (key == "writer_rev") {
      if (has_rev || ctx.repeats(key)) return Err(codec::duplicate_field(key));
      has_rev = true;
      JIV_ASSIGN_OR_RETURN(auto s, codec::read_opt_string(v));
      doc.writer_rev = std::move(s);
    } else if (key == "agents" || key == "entries") {
      // `entries` is the legacy spelling of `agents`; both together are one key twice.
      if (has_agents || ctx.repeats(key)) return Err(codec::duplicate_field("agents"));
      has_agents = true;
      if (!v.is_array()) return Err(DecodeError{detail::invalid_type(v, "a sequence")});
      // The path uses the spelling found in the document, so that repeated keys noted under
      // `entries` are looked up there and not under `agents`.
      const Ctx list = ctx.child(key);
      doc.agents.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        const Ctx row = list.child(i);
        JIV_ASSIGN_OR_RETURN(auto entry, detail::decode_entry_at(v[i], row.dups, row.path));
        doc.agents.push_back(std::move(entry));
      }
    } else {
      // `extra` stays null until the first unknown key, so the document gets a box only when there
      // is something to keep.
      if (extra.is_null()) extra = Json::object();
      extra[key] = v;
    }
  }
  // Members may come in any order, so a missing key is known only after the whole object has been
  // walked.
  if (!has_schema) return Err(codec::missing_field("schema_version"));
  if (!extra.is_null()) doc.extra = JsonBox(std::move(extra));
  return doc;
}

// Compares exact bytes and ignores the short id, which only `is_rename_candidate` accepts.
bool named_by(const RegistryEntry& row, std::string_view key) {
  if (row.name == key) return true;
  return std::any_of(row.aliases.begin(), row.aliases.end(), [&](const std::string& a) { return a == key; });
}

// The tier of the first of the row's session ids that `source` matches at all.
std::optional<unsigned> first_session_tier(const RegistryEntry& row, std::string_view source) {
  // Each test asks whether a tier was returned at all, so tier 0 counts as a match. An earlier
  // field wins even with a weaker match: if the harness id matches at tier 1 and a predecessor at
  // tier 0, the answer is 1.
  if (row.harness_session_id)
    if (auto t = identity::session_handle_tier(source, *row.harness_session_id)) return t;
  if (row.related_session_id)
    if (auto t = identity::session_handle_tier(source, *row.related_session_id)) return t;
  for (const auto& p : row.predecessor_session_ids)
    if (auto t = identity::session_handle_tier(source, p)) return t;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Document codec

Result<Registry, DecodeError> decode_registry(const Json& value) { return decode_at(value, Ctx{}); }

// The reading context only points at `dups`, so `dups` has to live until `decode_at` returns.
Result<Registry, DecodeError> decode_registry_text(std::string_view text) {
  Json v;
  detail::DuplicateKeys dups;
  JIV_TRY(detail::parse_noting_duplicates(text, v, dups));
  return decode_at(v, Ctx{&dups, ""});
}

namespace {

// Unknown members go before the rows, and the rows are written last under `agents` whichever
// spelling was read: {"entries":[],"schema_version":1,"x":2} comes back as
// {"schema_version":1,"x":2,"agents":[]}.
template <class S>
void write_registry(S& out, const Registry& doc) {
  out.number("schema_version", doc.schema_version);
  if (doc.min_writer_version) out.number("min_writer_version", *doc.min_writer_version);
  if (doc.writer_rev) out.string("writer_rev", *doc.writer_rev);
  const Json& extra = doc.extra.get();
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!is_reserved_key(it.key())) out.value(it.key(), it.value());
  out.objects("agents", doc.agents, [](auto& sink, const RegistryEntry& row) { codec::entry_members(sink, row); });
}

}  // namespace

Json encode_registry(const Registry& doc) {
  Json out = Json::object();
  // The sink keeps a reference to `out` and fills it in place, so `out` must already be an object
  // and must outlive the sink.
  codec::TreeSink sink(out);
  write_registry(sink, doc);
  return out;
}

std::string encode_registry_text(const Registry& doc) {
  return codec::object_text([&](auto& sink) { write_registry(sink, doc); });
}

// ---------------------------------------------------------------------------
// Lookups

const RegistryEntry* Registry::find(std::string_view key) const {
  // Names and aliases are tried over all rows before any session id. If one row is named "api" and
  // another has the alias "api", the answer is null and session ids are not tried. The session
  // pass has no such check and takes the first holder.
  const RegistryEntry* named = nullptr;
  for (const auto& row : agents) {
    if (!named_by(row, key)) continue;
    if (named) return nullptr;  // two rows answer to the key: ambiguous
    named = &row;
  }
  if (named) return named;
  for (const auto& row : agents)
    if (holds_full_session_id(row, key)) return &row;
  return nullptr;
}

// Applies the rule of `Registry::find` to a list of row pointers and answers with a position; the
// two should change together. The pointers are dereferenced unchecked, so none may be null.
std::optional<size_t> find_row(const std::vector<const RegistryEntry*>& rows, std::string_view key) {
  std::optional<size_t> named;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!named_by(*rows[i], key)) continue;
    if (named) return std::nullopt;  // two rows answer to the key: ambiguous
    named = i;
  }
  if (named) return named;
  for (size_t i = 0; i < rows.size(); ++i)
    if (holds_full_session_id(*rows[i], key)) return i;
  return std::nullopt;
}

// Casting const away is sound because this member is called on a non-const registry. The result
// points into `agents`, so adding or removing rows can invalidate it.
RegistryEntry* Registry::find_mut(std::string_view key) {
  return const_cast<RegistryEntry*>(static_cast<const Registry*>(this)->find(key));
}

const RegistryEntry* Registry::find_by_session(std::string_view harness, std::string_view session_id) const {
  for (const auto& row : agents) {
    // The legacy provider word counts only when `harness` is absent or empty: a row with no
    // harness and the provider "codex" answers to "codex", but a set harness hides the provider.
    const std::string& word = row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
    if (word != harness) continue;
    if (holds_full_session_id(row, session_id)) return &row;
  }
  return nullptr;
}

// Unlike `find`, this ignores aliases and makes a single pass, so the first row that fits wins: a
// row holding the key as its session id beats a later row with that name.
const RegistryEntry* Registry::find_name_or_full_session_id(std::string_view key) const {
  for (const auto& row : agents)
    if (row.name == key || holds_full_session_id(row, key)) return &row;
  return nullptr;
}

// ---------------------------------------------------------------------------
// StateError

namespace {

StateError carrying(StateError::Kind kind, std::string text) {
  StateError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

StateError StateError::io(std::string text) { return carrying(Kind::Io, std::move(text)); }
StateError StateError::json(std::string text) { return carrying(Kind::Json, std::move(text)); }
StateError StateError::unsupported_schema(uint32_t found, uint32_t understood) {
  StateError e = carrying(Kind::UnsupportedSchema, {});
  e.found = found;
  e.understood = understood;
  return e;
}
// `found` carries the minimum writer version here, and `message` prints it as min_writer.
StateError StateError::writer_too_old(std::string location, std::optional<std::string> writer_rev, uint32_t min_writer,
                                      std::string reader_rev, uint32_t understood) {
  StateError e = carrying(Kind::WriterTooOld, {});
  e.location = std::move(location);
  e.writer_rev = std::move(writer_rev);
  e.found = min_writer;
  e.reader_rev = std::move(reader_rev);
  e.understood = understood;
  return e;
}
StateError StateError::invariant(std::string text) { return carrying(Kind::Invariant, std::move(text)); }
// The two number fields are reused for the step itself: `found` holds the present schema version
// and `understood` the one it would be raised to.
StateError StateError::source_ahead_bump(std::string location, uint32_t current, uint32_t next,
                                         std::string source_location) {
  StateError e = carrying(Kind::SourceAheadBump, {});
  e.location = std::move(location);
  e.found = current;
  e.understood = next;
  e.source_location = std::move(source_location);
  return e;
}
StateError StateError::write_guard(std::string text) { return carrying(Kind::WriteGuard, std::move(text)); }
StateError StateError::cancelled(std::string text) { return carrying(Kind::Cancelled, std::move(text)); }
StateError StateError::busy(std::string text) { return carrying(Kind::Busy, std::move(text)); }

std::string StateError::message() const {
  switch (kind) {
    case Kind::Io:
      return "state io error: " + text;
    case Kind::Json:
      return "state json error: " + text;
    case Kind::UnsupportedSchema:
      return fmt::format(
          "registry schema_version {} unsupported; this jiv understands 1..={}. Upgrade or downgrade jiv to match.",
          found, understood);
    case Kind::WriterTooOld:
      return fmt::format(
          "registry writer is too old for {}: writer_rev={}, min_writer={}; this jiv reader_rev={}, understands={}. "
          "Run `jiv doctor update` to upgrade.",
          location, writer_rev ? *writer_rev : std::string("unstamped"), found, reader_rev, understood);
    case Kind::Invariant:
      return "registry invariant violation: " + text;
    case Kind::SourceAheadBump:
      return fmt::format(
          "refusing to raise the shared registry at {} from schema_version={} to schema_version={}: this jiv is "
          "running from source at {}, not from the deployed install, so the bump exists only on this branch and "
          "every deployed reader on the machine would degrade until it merges. Either deploy this schema (jiv "
          "doctor update), or point this checkout at its own registry (set JIV_AGENTS_HOME).",
          location, found, understood, source_location);
    case Kind::WriteGuard:
      return "registry write guard: " + text;
    case Kind::Cancelled:
      return "cancelled during shutdown: " + text;
    case Kind::Busy:
      return "registry busy: " + text;
  }
  // Reached only when `kind` holds none of the values listed above.
  return text;
}

// ---------------------------------------------------------------------------
// Row tests

std::optional<std::string> full_session_id_held(const RegistryEntry& row, std::string_view handle) {
  // A handle that matches nothing gives an empty optional, which is not equal to 0, so only full
  // ids pass. Weaker matches are passed over instead of ending the search as they do in
  // `first_session_tier`. The stored id is returned, not the handle.
  if (row.harness_session_id && identity::session_handle_tier(handle, *row.harness_session_id) == 0u)
    return row.harness_session_id;
  if (row.related_session_id && identity::session_handle_tier(handle, *row.related_session_id) == 0u)
    return row.related_session_id;
  for (const auto& p : row.predecessor_session_ids)
    if (identity::session_handle_tier(handle, p) == 0u) return p;
  return std::nullopt;
}

bool holds_full_session_id(const RegistryEntry& row, std::string_view handle) {
  return full_session_id_held(row, handle).has_value();
}

// Identity is the name, the session id and the `jiv_id` together, so a change in one of them makes
// the row a new one. Two absent session ids compare equal.
bool identity_absent_from(const RegistryEntry& row, const std::vector<RegistryEntry>& rows) {
  for (const auto& other : rows)
    if (other.name == row.name && other.harness_session_id == row.harness_session_id && other.jiv_id == row.jiv_id)
      return false;
  return true;
}

bool is_rename_candidate(const RegistryEntry& row, std::string_view source) {
  if (row.name == source) return true;
  // The emptiness check keeps a row without a short id from matching an empty `source`.
  if (!row.short_id.empty() && row.short_id == source) return true;
  for (const auto& a : row.aliases)
    if (a == source) return true;
  return first_session_tier(row, source).has_value();
}

// Names and aliases share one set, so an old name that lives on as another row's alias still
// counts. Empty session and short ids are left out, as they would tie unrelated rows together.
AccountingKeys AccountingKeys::of(const std::vector<RegistryEntry>& later) {
  AccountingKeys keys;
  for (const auto& row : later) {
    if (row.harness_session_id && !row.harness_session_id->empty()) keys.session_ids.insert(*row.harness_session_id);
    if (!row.short_id.empty()) keys.short_ids.insert(row.short_id);
    keys.names.insert(row.name);
    for (const auto& a : row.aliases) keys.names.insert(a);
  }
  return keys;
}

// One shared key is enough to account for the row. Its own aliases are not consulted: a row "a"
// with the alias "b" is not accounted for merely because "b" is still there.
bool is_unaccounted(const RegistryEntry& row, const AccountingKeys& keys) {
  if (row.harness_session_id && !row.harness_session_id->empty() && keys.session_ids.count(*row.harness_session_id))
    return false;
  if (!row.short_id.empty() && keys.short_ids.count(row.short_id)) return false;
  if (keys.names.count(row.name)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Selections

std::vector<size_t> removed_rows(const std::vector<RegistryEntry>& before, const std::vector<RegistryEntry>& after) {
  // A row whose name is still held in its place is accounted for by that name;
  // the key sets are built only for the rest, which most writes do not have.
  std::vector<size_t> open;
  // With names a, b, c before and a, c after, positions 1 and 2 are left open; c is then found
  // among the later names, and only position 1 is reported if b's ids are gone too.
  for (size_t i = 0; i < before.size(); ++i)
    if (i >= after.size() || before[i].name != after[i].name) open.push_back(i);
  if (open.empty()) return {};
  const AccountingKeys keys = AccountingKeys::of(after);
  std::vector<size_t> out;
  for (size_t i : open)
    if (is_unaccounted(before[i], keys)) out.push_back(i);
  return out;
}

// An absent session id is written as an empty string, so both keys are present in the result.
Json lost_row_object(const RegistryEntry& row) {
  Json o = Json::object();
  codec::put(o, "harness_session_id", Json(row.harness_session_id.value_or(std::string())));
  codec::put(o, "name", Json(row.name));
  return o;
}

std::vector<size_t> rename_source_candidates(const std::vector<RegistryEntry>& rows, std::string_view source) {
  std::vector<size_t> out;
  // A full session id outranks every name and handle; only a row's first
  // matching session field counts, so a handle match there disqualifies it.
  for (size_t i = 0; i < rows.size(); ++i)
    if (first_session_tier(rows[i], source) == 0u) out.push_back(i);
  // When one row is named like `source` and another holds it as its full session id, only the
  // second is returned.
  if (!out.empty()) return out;
  for (size_t i = 0; i < rows.size(); ++i)
    if (is_rename_candidate(rows[i], source)) out.push_back(i);
  return out;
}

// The advice in the ambiguity error works because a full session id match shuts out names and
// weaker handles; two rows holding the same full id remain ambiguous.
Result<size_t, RenameError> resolve_rename_source(const std::vector<RegistryEntry>& rows, std::string_view source) {
  auto candidates = rename_source_candidates(rows, source);
  if (candidates.empty()) return Err(RenameError{fmt::format("no such agent: {}", source)});
  if (candidates.size() > 1) return Err(RenameError{fmt::format("{} is ambiguous - use its full session id", source)});
  return candidates.front();
}

// The source row is left out, so renaming a row to one of its own aliases does not report the row
// itself. Nothing is changed here; the caller gets the positions.
std::vector<size_t> rename_displaced_rows(const std::vector<RegistryEntry>& rows, size_t source_index,
                                          std::string_view new_name) {
  std::vector<size_t> out;
  for (size_t i = 0; i < rows.size(); ++i)
    if (i != source_index && named_by(rows[i], new_name)) out.push_back(i);
  return out;
}

// The test for an empty `before` is a shortcut, as the scan would find nothing there either.
// Otherwise each later row is compared with the earlier ones regardless of position, so reordering
// alone reports nothing.
std::vector<size_t> rows_with_new_identity(const std::vector<RegistryEntry>& before,
                                           const std::vector<RegistryEntry>& after) {
  std::vector<size_t> out;
  for (size_t i = 0; i < after.size(); ++i)
    if (before.empty() || identity_absent_from(after[i], before)) out.push_back(i);
  return out;
}

}  // namespace jiv::state
