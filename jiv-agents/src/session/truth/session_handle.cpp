/*
 * Resolves a loose needle to a session, then finds, reads or dates its transcript. Registry rows
 * are asked first; when none matches, a needle that looks like the start of a session id is
 * searched among the Claude files and then the Codex ones. That search and `transcript_for` both
 * end in `lookup_path`, which keeps found paths in the cursor cache. `tail_texts` runs the whole
 * chain for one needle, from reading the registry to parsing the end of the file. OpenCode
 * sessions are read from their database instead.
 */
#include "session/truth/session_handle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/claude/claude_drive.h"
#include "drivers/claude/claude_transcript_paths.h"
#include "drivers/claude/config_dirs.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "session/truth/cursor.h"
#include "session/truth/opencode_store.h"

namespace jiv::session_truth {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTailFirstWindow = 256 * 1024;
constexpr uint64_t kTailLastWindow = 8 * 1024 * 1024;

// A missing key, an `extra` that is not an object and a value of another type all count as not
// provisional. The type is tested before `get<bool>`, which would throw on, say, the string
// "true".
bool provisional(const RegistryEntry& row) {
  const Json& extra = row.extra.get();
  if (!extra.is_object()) return false;
  auto it = extra.find("identity_provisional");
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

bool same_nonempty(const std::optional<std::string>& value, const std::string& needle) {
  return value && !value->empty() && *value == needle;
}

bool row_names(const RegistryEntry& row, const std::string& needle) {
  if (row.name == needle) return true;
  if (std::find(row.aliases.begin(), row.aliases.end(), needle) != row.aliases.end()) return true;
  if (!row.short_id.empty() && row.short_id == needle) return true;
  // Only session ids are compared below, and a provisional row must not be found by one.
  // `RowsNaming` stops at the same point, and the two have to agree.
  if (provisional(row)) return false;
  return same_nonempty(row.harness_session_id, needle) || same_nonempty(row.session_id, needle);
}

std::optional<fs::path> search(TruthCursors& c, const Stores& stores, const std::vector<fs::path>& claude_dirs,
                               const std::string& harness, const std::string& id, MonoClock::duration age) {
  if (harness == "claude") return claude_path_for(id, c.claude_hits(claude_dirs, age));
  if (harness == "codex") {
    // The id may stand anywhere in the name, as in rollout-2025-cafe0002.jsonl, so this is a
    // substring test; the first match in the listing is taken.
    for (const auto& file : c.codex_files(stores.codex_sessions, age)) {
      if (file.name.starts_with("rollout-") && file.name.find(id) != std::string::npos) return file.path;
    }
  }
  return std::nullopt;
}

}  // namespace

Stores Stores::ambient() {
  Stores s;
  s.claude_projects = claude_drive::claude_projects_dir();
  for (auto& [id, dir] : claude_roster::isolated_account_dirs()) s.account_projects.push_back(dir / "projects");
  if (auto dir = env::var("JIV_CODEX_SESSIONS_DIR")) s.codex_sessions = fs::path(*dir);
  s.opencode_db = ambient_opencode_db();
  return s;
}

TruthSession session_from_row(const RegistryEntry& row) {
  TruthSession s;
  s.row = &row;
  // A row without a harness counts as Claude, so its transcript is looked up in the Claude stores.
  s.harness = row.harness.value_or("claude");
  s.session_id = row.harness_session_id ? *row.harness_session_id : row.session_id.value_or("");
  if (row.transcript_path) s.transcript_path = fs::path(*row.transcript_path);
  return s;
}

bool is_session_id_prefix(const std::string& text) {
  if (text.size() < 8) return false;
  std::size_t hex = 0;
  // The unsigned type matters: `isxdigit` is undefined for the negative values a plain char can
  // hold for non-ASCII bytes.
  for (unsigned char ch : text) {
    if (std::isxdigit(ch)) {
      ++hex;
    } else if (ch != '-') {
      return false;
    }
  }
  // Dashes add to the length but not to the digits: --------1234567 has 15 characters but only 7
  // hex digits and is refused.
  return hex >= 8;
}

std::optional<TruthSession> resolve_handle(std::span<const RegistryEntry> rows,
                                           const std::string& needle, const Stores& stores, CursorAccess& cursors) {
  if (!rows.empty()) {
    const RegistryEntry* found = nullptr;
    for (const auto& row : rows) {
      if (!row_names(row, needle)) continue;
      if (found) return std::nullopt;  // ambiguous: no prefix search either
      found = &row;
    }
    if (found) return session_from_row(*found);
  }
  if (!is_session_id_prefix(needle)) return std::nullopt;
  // A needle that recently found nothing is refused before any store is listed.
  if (cursors.with([&](TruthCursors& c) { return c.recent_miss(needle); })) return std::nullopt;
  for (const char* harness : {"claude", "codex"}) {
    // A Claude prefix shared by two sessions gives no path either, so the search goes on to Codex
    // and may end as a noted miss.
    if (auto path = lookup_path(cursors, stores, harness, needle)) {
      return TruthSession{nullptr, harness, needle, *path};
    }
  }
  cursors.with([&](TruthCursors& c) { c.note_miss(needle); });
  return std::nullopt;
}

RowsNaming::RowsNaming(std::span<const RegistryEntry> rows) : rows_(rows) {
  named_.reserve(rows.size() * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RegistryEntry& row = rows[i];
    // Every needle row_names answers true for, and no other.
    auto names = [&](std::string_view needle) {
      // The keys are views into the rows' own strings, so those must not change while the index is
      // in use. If row 1 has the alias "shared" and row 2 the same short id, the second insert
      // finds row 1 and sets `several`; a row that repeats its own name finds its own index and
      // stays single.
      auto [it, fresh] = named_.try_emplace(needle, Named{i, false});
      if (!fresh && it->second.row != i) it->second.several = true;
    };
    names(row.name);
    for (const auto& alias : row.aliases) names(alias);
    if (!row.short_id.empty()) names(row.short_id);
    if (provisional(row)) continue;
    if (row.harness_session_id && !row.harness_session_id->empty()) names(*row.harness_session_id);
    if (row.session_id && !row.session_id->empty()) names(*row.session_id);
  }
}

std::span<const RegistryEntry> RowsNaming::operator()(const std::string& needle) const {
  auto it = named_.find(needle);
  if (it == named_.end()) return {};
  // Given every row, `resolve_handle` meets the second match itself and reports the ambiguity. An
  // empty span would send it to the prefix search instead.
  if (it->second.several) return rows_;
  return rows_.subspan(it->second.row, 1);
}

std::optional<fs::path> transcript_for(const TruthSession& session, const Stores& stores, CursorAccess& cursors) {
  // A path recorded in the row wins and is returned without a check that the file exists.
  if (session.transcript_path) return session.transcript_path;
  if ((session.harness == "claude" || session.harness == "codex") && !session.session_id.empty()) {
    return lookup_path(cursors, stores, session.harness, session.session_id);
  }
  return std::nullopt;
}

std::optional<fs::path> lookup_path(CursorAccess& cursors, const Stores& stores, const std::string& harness,
                                    const std::string& session_id) {
  const std::string key = harness + ":" + session_id;
  // The harness is part of the key, so the same id under Claude and Codex gets separate entries.
  // Only found paths are stored here; misses are noted by `resolve_handle`.
  if (auto hit = cursors.with([&](TruthCursors& c) { return c.cached_path(key); })) return hit;
  std::vector<fs::path> claude_dirs{stores.claude_projects};
  claude_dirs.insert(claude_dirs.end(), stores.account_projects.begin(), stores.account_projects.end());
  auto found = cursors.with([&](TruthCursors& c) {
    // The first try allows listings up to 60 seconds old; only when it finds nothing is the search
    // repeated with a limit of 5 seconds, so that a newly written file can be found.
    auto path = search(c, stores, claude_dirs, harness, session_id, std::chrono::seconds(60));
    if (!path) path = search(c, stores, claude_dirs, harness, session_id, std::chrono::seconds(5));
    return path;
  });
  if (found) cursors.with([&](TruthCursors& c) { c.cache_path(key, *found); });
  return found;
}

std::optional<fs::path> claude_path_for(const std::string& needle,
                                        const std::vector<claude_transcript_paths::Hit>& hits) {
  auto first = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.file_name.starts_with(needle); });
  if (first == hits.end()) return std::nullopt;
  // The same file name in several stores is one session, and `choose_from` picks among the copies.
  // A different name with the same beginning makes the needle ambiguous.
  for (auto it = std::next(first); it != hits.end(); ++it) {
    if (it->file_name.starts_with(needle) && it->file_name != first->file_name) return std::nullopt;
  }
  return claude_transcript_paths::choose_from(hits, needle);
}

TailTexts tail_texts(const std::string& needle, std::size_t n) {
  std::vector<RegistryEntry> rows;
  const fs::path registry = paths::AgentsHome::from_env().registry_json();
  // If the registry cannot be read or decoded, `rows` stays empty and the needle can still resolve
  // as a session-id prefix.
  if (auto document = registry_store::read(registry)) {
    if (auto decoded = state::decode_registry_value(registry, std::move(*document))) {
      rows = std::move(decoded->registry.agents);
    }
  }
  const Stores stores = Stores::ambient();
  auto handle = resolve_handle(rows, needle, stores, global());
  if (!handle) return {{}, fmt::format("{} resolves to no session", needle)};
  RecordParser parser = nullptr;
  // Only a registry row can lead here, since the prefix search yields just Claude or Codex
  // sessions.
  if (handle->harness == "opencode") {
    TailTexts out;
    for (auto& record : opencode_records_db(stores.opencode_db, handle->session_id, n)) {
      out.texts.push_back(std::move(record.text));
    }
    return out;
  }
  if (handle->harness == "claude") {
    parser = &parse_claude_record;
  } else if (handle->harness == "codex") {
    parser = &parse_codex_record;
  } else {
    return {{}, fmt::format("{}: no transcript reader for harness {}", needle, handle->harness)};
  }
  auto path = transcript_for(*handle, stores, global());
  if (!path) return {{}, fmt::format("{} names no readable transcript", needle)};
  std::error_code ec;
  // The size is taken once, so all windows end at the same byte even if the session is still being
  // written.
  const uint64_t size = fs::file_size(*path, ec);
  if (ec) return {{}, fmt::format("{}: {}", path->string(), ec.message())};
  std::vector<std::string> texts;
  // The window grows from 256 KiB to 1 MiB, 4 MiB and then 8 MiB, where the limit cuts the
  // fourfold 16 MiB. It stops earlier once `n` texts are found or the whole file is covered, so a
  // session with very long records may yield fewer than `n`.
  for (uint64_t window = kTailFirstWindow;; window = std::min(window * 4, kTailLastWindow)) {
    const uint64_t from = size > window ? size - window : 0;
    auto bytes = read_range(*path, from, size);
    if (!bytes) return {{}, fmt::format("{}: {}", path->string(), "cannot be read")};
    // A window that begins past byte 0 may start in the middle of a record, hence the 1 for its
    // first line.
    texts = tail_records(*bytes, from > 0 ? 1 : 0, parser);
    if (!(window < kTailLastWindow && window < size && texts.size() < n)) break;
  }
  if (texts.size() > n) texts.erase(texts.begin(), texts.end() - static_cast<std::ptrdiff_t>(n));
  return {std::move(texts), std::nullopt};
}

TailSummary opencode_summary(CursorAccess& cursors, const Stores& stores, const std::string& session_id,
                             const std::string& key) {
  std::error_code ec;
  if (!fs::exists(stores.opencode_db, ec) || ec) return TailSummary{};
  // The version is read before entering `with`, so that this database query does not run inside
  // the cursor access.
  const auto version = opencode_version(stores.opencode_db, session_id);
  return cursors.with([&](TruthCursors& c) {
    return c.store_summary(key, version, OpencodeSource{stores.opencode_db, session_id});
  });
}

std::optional<std::pair<double, std::string>> age_fallback(const TruthSession& session,
                                                           const std::optional<fs::path>& transcript) {
  if (session.harness == "claude" || session.harness == "codex") {
    if (!transcript) return std::nullopt;
    struct stat st {};
    // `stat` gives the time in epoch seconds directly. With 1700000000 seconds and 500000000
    // nanoseconds the result is 1700000000.5; times before 1970 count as unknown.
    if (::stat(transcript->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return std::pair{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                     std::string("mtime")};
  }
  // Every harness other than Claude and Codex ends here, and `transcript` is not consulted.
  if (auto at = opencode_activity_epoch(ambient_opencode_db(), session.session_id)) {
    return std::pair{*at, std::string("opencode-db")};
  }
  return std::nullopt;
}

}  // namespace jiv::session_truth
