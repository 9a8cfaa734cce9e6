/*
 * Turns the stored registry document into typed rows, by a quick way and a whole-document way. The
 * quick way decodes the metadata with an empty rows array and takes each row from its memo, so a
 * row text seen before is not decoded again. When it cannot cover the document it yields nothing,
 * and decode_stored and read_decoded go on to decode_registry_value, which salvages rows or leaves
 * them out. Both ways end in finish_decoded, which judges the schema version. The memos are shared
 * between threads and are touched only under the row memo lock.
 */
#include "registry/state/decode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/env/env.h"
#include "registry/state/internal/process_state.h"
#include "registry/state/internal/store_parts.h"
#include "registry/state/registry_store.h"

namespace jiv::state::inline store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Ceiling for 64-bit document numbers stored in 32-bit fields: a plain cast would wrap, turning
// 4294967296 into 0.
constexpr uint64_t kU32Max = 4294967295ull;

// The rows array: `agents` when the key is there (whatever its type), else `entries`.
const Json* rows_value(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  auto a = doc.find("agents");
  if (a != doc.end()) return a->is_array() ? &*a : nullptr;
  auto e = doc.find("entries");
  if (e != doc.end() && e->is_array()) return &*e;
  return nullptr;
}

// Accepts integers held as unsigned or signed: 14 gives 14, while -1, 14.0 and "14" give nothing.
std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::string qtext(const std::string& s) { return json_text::quote(s, false); }

std::string row_label(const Json& row) {
  if (row.is_object()) {
    auto n = row.find("name");
    if (n != row.end() && n->is_string()) return qtext(n->get<std::string>());
  }
  return "?";
}

StateError count_mismatch(const fs::path& registry, size_t raw, size_t decoded) {
  return StateError::invariant(fmt::format(
      "registry at {} has raw_rows={} but decoded_rows={}; inspect {} and compare its agents array count with the "
      "decoded count",
      registry.string(), raw, decoded, registry.string()));
}

// Finishes one decoded row; the notice it must print, if any.
std::optional<std::string> finish_row(RegistryEntry& row, bool legacy_schema) {
  // Up to schema 14 the provider moves to legacy_provider and leaves provider empty; a row without
  // one is untouched.
  if (legacy_schema && row.provider) {
    row.legacy_provider = *row.provider;
    row.provider.reset();
  }
  row.backfill_harness_aliases();
  // The notice is returned instead of printed, so finish_memo can keep it with the row and
  // decode_rows can hold it back until every row has decoded.
  if (auto legacy = row.backfill_short_id())
    return fmt::format(
        "jiv agents: warning: registry row {} carries short_id={} and legacy claude_short_id={}; keeping short_id\n",
        qtext(row.name), qtext(row.short_id), qtext(*legacy));
  return std::nullopt;
}

// The boundary is inclusive: 14 is legacy, 15 is not.
bool legacy_schema(const Registry& reg) { return reg.schema_version <= 14; }

void finish_rows(Registry& reg) {
  for (auto& row : reg.agents)
    if (auto notice = finish_row(row, legacy_schema(reg))) std::fputs(notice->c_str(), stderr);
}

// Pass rows_finished as true only for rows that already went through finish_row, whose notices the
// caller has dealt with.
Result<Decoded, StateError> finish_decoded(const fs::path& registry, Registry reg, size_t raw,
                                           bool rows_finished = false);

}  // namespace

Result<Decoded, StateError> decode_registry_value(const fs::path& registry, Json document) {
  size_t raw = 0;
  // Counted before decoding, as the yardstick for every later result; it stays 0 when there is no
  // rows array.
  if (const Json* rows = rows_value(document)) raw = rows->size();

  std::optional<Registry> reg;
  std::string typed_error;
  if (auto strict = decode_registry(document)) {
    // A decode that succeeds with fewer or more rows than stored is an error, not a partial
    // result: 5 raw and 4 decoded rows fail here.
    if (strict->agents.size() != raw) return Err(count_mismatch(registry, raw, strict->agents.size()));
    reg = std::move(*strict);
  } else {
    typed_error = strict.error().message();
    // Salvage: a row whose only fault is its spawn provenance is kept without it.
    if (const Json* rows = rows_value(document)) {
      Json kept = Json::array();
      std::vector<std::string> notes;
      for (const auto& row : *rows) {
        if (decode_entry(row)) {
          kept.push_back(row);
          continue;
        }
        if (row.is_object() && row.contains("spawn_provenance")) {
          Json copy = row;
          copy.erase("spawn_provenance");
          if (decode_entry(copy)) {
            notes.push_back(fmt::format("row {}: undecodable spawn_provenance dropped, row kept", row_label(row)));
            kept.push_back(std::move(copy));
            continue;
          }
        }
        // A row that fails even without its provenance goes in unchanged, so the array keeps its
        // length and order and the second decode judges it.
        kept.push_back(row);
      }
      // Without a note nothing was changed, and decoding the same document again could only fail
      // the same way.
      if (!notes.empty()) {
        Json copy = document;
        // The rows go back under the key rows_value took them from; the edit is made on a copy, so
        // the code below still sees the document as loaded.
        copy[document.contains("agents") ? "agents" : "entries"] = std::move(kept);
        if (auto again = decode_registry(copy); again && again->agents.size() == raw) {
          if (env::var("JIV_VERBOSE") == "1")
            for (const auto& n : notes) std::fprintf(stderr, "jiv agents: registry %s\n", n.c_str());
          reg = std::move(*again);
        }
      }
    }
    if (!reg) {
      std::optional<uint64_t> version;
      if (document.is_object())
        if (auto sv = document.find("schema_version"); sv != document.end()) version = non_negative(*sv);
      // Tolerance is only for documents that state a newer version. A missing, negative or
      // non-integer version counts as not newer, and the failure is reported.
      if (!version || *version <= kRegistrySchemaVersion) {
        // With no raw rows a count mismatch would read 0 against 0, so the typed error is reported
        // alone.
        if (raw == 0) return Err(StateError::json(typed_error));
        StateError e = count_mismatch(registry, raw, 0);
        e.text += "; typed error: " + typed_error;
        return Err(e);
      }
      // A newer document: read row by row, leaving out what this build cannot represent.
      Registry tolerant;
      // Indexes of the rows left out. If rows 1 and 3 of four do not decode, the message lists [1,
      // 3] and the result has 2 agents with raw_rows 4.
      std::vector<size_t> skipped;
      if (const Json* rows = rows_value(document)) {
        for (size_t i = 0; i < rows->size(); ++i) {
          if (auto row = decode_entry((*rows)[i])) {
            tolerant.agents.push_back(std::move(*row));
          } else {
            skipped.push_back(i);
          }
        }
      }
      if (!skipped.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < skipped.size(); ++i) list += (i ? ", " : "") + std::to_string(skipped[i]);
        list += "]";
        std::fprintf(stderr,
                     "jiv agents: registry: skipped row(s) %s this jiv cannot represent at schema_version=%llu. Those "
                     "agents are invisible to this process until it is upgraded.\n",
                     list.c_str(), static_cast<unsigned long long>(*version));
      }
      // The document is known to be an object from here on, since the version was read from one of
      // its members.
      if (auto mw = document.find("min_writer_version"); mw != document.end())
        if (auto v = non_negative(*mw)) tolerant.min_writer_version = static_cast<uint32_t>(std::min(*v, kU32Max));
      if (auto wr = document.find("writer_rev"); wr != document.end() && wr->is_string())
        tolerant.writer_rev = wr->get<std::string>();
      // Members not read into a typed field are carried along in extra; both row keys are left
      // out, so the rows are not held twice.
      Json extra = Json::object();
      for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string& k = it.key();
        if (k == "schema_version" || k == "min_writer_version" || k == "writer_rev" || k == "agents" || k == "entries")
          continue;
        extra[k] = it.value();
      }
      if (!extra.empty()) tolerant.extra = JsonBox(std::move(extra));
      // Clamped because a version that wrapped to 0 would be refused by finish_decoded as
      // unsupported.
      tolerant.schema_version = static_cast<uint32_t>(std::min(*version, kU32Max));
      reg = std::move(tolerant);
    }
  }

  // A value is present on every path here: the strict, the salvaged or the tolerant registry.
  return finish_decoded(registry, std::move(*reg), raw);
}

namespace {

Result<Decoded, StateError> finish_decoded(const fs::path&, Registry reg_in, size_t raw, bool rows_finished) {
  std::optional<Registry> reg(std::move(reg_in));
  if (!rows_finished) finish_rows(*reg);
  if (reg->schema_version == 0) return Err(StateError::unsupported_schema(0, kRegistrySchemaVersion));
  if (reg->schema_version > kRegistrySchemaVersion) {
    // Storing the version and fetching the previous one is a single atomic step, so of several
    // threads reading the same newer version at once only one prints.
    uint32_t prev = internal::last_announced_schema().exchange(reg->schema_version);
    if (prev != reg->schema_version) {
      // Without min_writer_version the schema version itself is the requirement. If this build
      // understands N, a document at N+2 with minimum N gets the additive message, and one with no
      // minimum gets the refusal message.
      uint32_t effective = reg->min_writer_version.value_or(reg->schema_version);
      if (effective > kRegistrySchemaVersion) {
        std::fprintf(stderr,
                     "jiv agents: registry schema_version=%u requires min_writer_version=%u; this jiv understands %u. "
                     "writer_rev=%s; writes are refused until upgrade with `jiv doctor update`.\n",
                     reg->schema_version, effective, kRegistrySchemaVersion,
                     reg->writer_rev.value_or("unstamped").c_str());
      } else {
        std::fprintf(stderr,
                     "jiv agents: registry schema_version=%u is an additive bump ahead of this jiv's "
                     "schema_version=%u; unknown fields are preserved and writes stay allowed.\n",
                     reg->schema_version, kRegistrySchemaVersion);
      }
    }
  }
  return Decoded{std::move(*reg), raw};
}

// The memo's row decoded on its own and finished under `legacy`, each worked
// out once; nothing when the row does not decode on its own. Called under the
// row memo lock.
const registry_store::RowMemo::Finished* finish_memo(registry_store::RowMemo& memo, bool legacy) {
  // The flag is set whatever the outcome, so a row text that does not decode is tried once and
  // afterwards recognised by its empty decoded.
  if (!memo.decode_tried) {
    memo.decode_tried = true;
    if (auto d = decode_entry(memo.value)) memo.decoded = std::make_unique<const RegistryEntry>(std::move(*d));
  }
  if (!memo.decoded) return nullptr;
  // One slot for each way of finishing, since the same text ends up with a different provider
  // under a legacy schema.
  registry_store::RowMemo::Finished& finished = memo.finished_as[legacy ? 1 : 0];
  if (!finished.row) {
    // Finishing works on a copy, because memo.decoded must stay unfinished for the other slot.
    RegistryEntry row = *memo.decoded;
    finished.notice = finish_row(row, legacy);
    finished.row = std::make_shared<const RegistryEntry>(std::move(row));
  }
  return &finished;
}

}  // namespace

namespace {

// The quick way of decoding stored rows: each row decoded on its own and
// finished once per text (see finish_memo), copied out of what the process
// remembers. It holds while the metadata and every row decode on their own;
// nothing otherwise, and then nothing was printed.
std::optional<Result<Decoded, StateError>> decode_rows(const fs::path& registry, const Json& meta,
                                                       const std::vector<registry_store::StoredRow>& rows,
                                                       std::vector<std::shared_ptr<const RegistryEntry>>* loaded_rows) {
  // Metadata that carries a rows key of its own would be a second source of rows, so the
  // whole-document way decides.
  if (!meta.is_object() || meta.contains("agents") || meta.contains("entries")) return std::nullopt;
  Json head_doc = meta;
  head_doc["agents"] = Json::array();
  auto head = decode_registry(head_doc);
  if (!head) return std::nullopt;
  const bool legacy = legacy_schema(*head);
  std::vector<RegistryEntry> entries;
  entries.reserve(rows.size());
  std::vector<std::shared_ptr<const RegistryEntry>> finished;
  finished.reserve(rows.size());
  // These point into the memos, so they are used only while the lock is held.
  std::vector<const std::string*> notices;
  {
    std::lock_guard<std::mutex> g(internal::row_memo_lock());
    for (const auto& r : rows) {
      const auto* f = finish_memo(*r.memo, legacy);
      // Stopping early leaves entries shorter than rows, which the checks below take as the sign
      // to print nothing and decline.
      if (!f) break;
      if (f->notice) notices.push_back(&*f->notice);
      // The registry gets its own copy, which the caller may change; the shared pointer keeps the
      // remembered row as loaded.
      entries.push_back(*f->row);
      finished.push_back(f->row);
    }
    // Printed as finishing the rows prints them, in row order.
    if (entries.size() == rows.size())
      for (const auto* n : notices) std::fputs(n->c_str(), stderr);
  }
  if (entries.size() != rows.size()) return std::nullopt;
  head->agents = std::move(entries);
  if (loaded_rows) *loaded_rows = std::move(finished);
  return finish_decoded(registry, std::move(*head), rows.size(), true);
}

}  // namespace

Result<Decoded, StateError> decode_stored(const fs::path& registry, const registry_store::Write& write,
                                          std::vector<std::shared_ptr<const RegistryEntry>>* loaded_rows) {
  // The quick result may itself be an error, such as schema version 0, and is then final; only an
  // empty one leads to the whole-document way.
  if (auto quick = decode_rows(registry, write.meta(), write.rows(), loaded_rows)) return std::move(*quick);
  // The whole-document way, with its salvage and messages, for anything the
  // quick way does not cover; the loaded rows are then copies.
  auto d = decode_registry_value(registry, write.document());
  if (d && loaded_rows) {
    loaded_rows->clear();
    for (const auto& r : d->registry.agents) loaded_rows->push_back(std::make_shared<const RegistryEntry>(r));
  }
  return d;
}

Result<Decoded, StateError> read_decoded(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto stored, registry_store::read_stored(registry));
  if (auto quick = decode_rows(registry, stored.meta, stored.rows, nullptr)) return std::move(*quick);
  // The metadata is moved only here, after the quick way has declined and no longer needs it.
  return decode_registry_value(registry, registry_store::assemble(std::move(stored.meta), stored.rows));
}

Result<std::optional<SettledRows>, StateError> decode_settled(const fs::path& registry,
                                                              const registry_store::Write& write) {
  // Returned as a success without a value: it tells the caller to take another way, not that
  // reading failed.
  const std::optional<SettledRows> none;
  const Json& meta = write.meta();
  const auto& rows = write.rows();
  if (!meta.is_object() || meta.contains("agents") || meta.contains("entries")) return none;
  Json head_doc = meta;
  head_doc["agents"] = Json::array();
  auto head = decode_registry(head_doc);
  if (!head) return none;
  const bool legacy = legacy_schema(*head);
  SettledRows out;
  out.rows.reserve(rows.size());
  {
    std::lock_guard<std::mutex> g(internal::row_memo_lock());
    for (const auto& r : rows) {
      auto& memo = *r.memo;
      const auto* f = finish_memo(memo, legacy);
      if (!f) return none;
      // Must come before the checks below, which read the settled flag and the written form from
      // the same memo.
      registry_store::settle(memo, legacy);
      if (!*f->settled || !memo.written) return none;
      if (r.own_identity) {
        if (memo.written->identity != *r.own_identity) return none;
      } else {
        // The comparison is remembered together with the written form it was made for, so it is
        // repeated only when the memo has a different written form. A row with its own identity is
        // compared each time, as the memo cannot answer for it.
        if (memo.identity_checked != memo.written) {
          memo.identity_matches = memo.written->identity == memo.identity;
          memo.identity_checked = memo.written;
        }
        if (!memo.identity_matches) return none;
      }
      // A bare pointer into the memo's finished row; the memo has to outlive the result.
      out.rows.push_back(f->row.get());
    }
  }
  // Runs after the last point that returns nothing, because it may print the schema announcement,
  // which must not appear when the caller has to decode again.
  JIV_ASSIGN_OR_RETURN(auto d, finish_decoded(registry, std::move(*head), rows.size(), true));
  out.head = std::move(d.registry);
  return std::optional<SettledRows>(std::move(out));
}

// Decodes the whole document without the memos and drops raw_rows, so a caller that must notice
// left-out rows needs read_decoded.
Result<Registry, StateError> load_registry(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto doc, registry_store::read(registry));
  JIV_ASSIGN_OR_RETURN(auto d, decode_registry_value(registry, std::move(doc)));
  return std::move(d.registry);
}

Result<std::optional<Registry>, StateError> try_load_registry(const fs::path& registry) {
  JIV_ASSIGN_OR_RETURN(auto r, load_registry(registry));
  return std::optional<Registry>(std::move(r));
}

}  // namespace jiv::state::inline store
