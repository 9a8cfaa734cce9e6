/*
 * Mints ids by drawing random hex until a candidate is in none of four sets: the caller's ids, the
 * archive's, the tombstones and the plans' claims. The three sets read from disk are loaded once,
 * before the first draw, and every attempt is checked against those copies. A free candidate is
 * then written to the tombstone list, where the file lock covers the re-read and the replacement.
 * Reading for a check turns an unreadable list into an empty one, while registering stops there,
 * because it rewrites the whole file.
 */
#include "backlog/node_ids/node_ids.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "config/paths_cli/paths_cli.h"
#include "graph/model/settings.h"
#include "graph/store/archive_read.h"
#include "os/atomic_file/atomic_file.h"
#include "os/entropy/entropy.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::node_ids {

namespace fs = std::filesystem;

namespace {

// The exhaustion message in mint_node_id_in spells this number out, so the two change together.
constexpr int kAttempts = 64;
constexpr std::size_t kPlanCap = 4u << 20;
// A tombstone list of millions of ids still fits; a file past it is not ours to replace.
constexpr std::size_t kTombstoneCap = 256u << 20;
// Registrations are short; a holder past this is stuck, and the mint goes on without it.
constexpr auto kLockWait = std::chrono::seconds(10);

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// Quotes are stripped as runs from each end and need not pair up: `"'ab-1'` gives ab-1. Blanks
// inside the quotes stay, since callers trim before this and not after.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The tombstones as read for a registration: nothing when the file exists but
// cannot be read, since replacing it would forget the ids it holds.
std::optional<std::set<std::string>> tombstones_for_update(const fs::path& file) {
  auto bytes = safe_read::read_regular(file, kTombstoneCap);
  if (!bytes) {
    // Only a missing file counts as a fresh start, which lets the first registration create it;
    // any other read error must stay distinct from an empty list.
    if (bytes.error().kind == safe_read::ReadError::Kind::missing) return std::set<std::string>{};
    return std::nullopt;
  }
  std::set<std::string> ids;
  // Text that does not parse, or is no array, gives an empty set and not nullopt, so a later
  // registration replaces such a file.
  auto doc = json_text::parse(*bytes);
  if (doc && doc->is_array())
    for (const auto& v : *doc)
      if (v.is_string()) ids.insert(v.get<std::string>());
  return ids;
}

void warn(const char* what, const std::string& id) {
  std::fprintf(stderr, "jiv-agents: id-tombstone %s for %s\n", what, id.c_str());
}

// Fits the atomic write to the Replace signature, where a value means failure and nullopt means
// success.
std::optional<std::string> replace_atomically(const fs::path& file, std::string_view bytes) {
  if (auto done = atomic_file::write_file_atomic(file, bytes); !done) return done.error().message();
  return std::nullopt;
}

}  // namespace

std::string normalize_prefix(std::string_view prefix) {
  std::string out(prefix);
  if (out.empty() || out.back() != '-') out += '-';
  return out;
}

std::set<std::string> load_id_tombstones_in(const fs::path& state_dir) {
  // For a collision check an unreadable list is the same as an empty one, so the mint still goes
  // on.
  return tombstones_for_update(state_dir / kTombstones).value_or(std::set<std::string>{});
}

std::set<std::string> archive_ids_in(const fs::path& state_dir) {
  std::set<std::string> ids;
  auto read = graph_store::read_archive_raw(state_dir / "graph-archive.json");
  if (!read || read->kind != graph_store::ArchiveRead::Kind::Entries) return ids;
  for (const auto& row : read->entries)
    if (row.is_object())
      if (auto it = row.find("id"); it != row.end() && it->is_string()) ids.insert(it->get<std::string>());
  return ids;
}

// Reads the front matter line by line and not as YAML: the fence must be the very first line, and
// without a closing fence the reading runs to the end of the document. Both keys may repeat, and
// their ids add up in one set.
std::set<std::string> claimed_ids_of(std::string_view document) {
  std::set<std::string> ids;
  auto lines = text::lines_dropping_cr(document);
  if (lines.empty() || trim(lines[0]) != "---") return ids;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (trim(lines[i]) == "---") break;
    // Only the first colon splits, so `node: a:b` claims a:b.
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(lines[i].substr(0, colon));
    if (key != "claims" && key != "node") continue;
    std::string_view value = trim(lines[i].substr(colon + 1));
    // The bracket, not the key, chooses the list form, so `node: [a, b]` claims two ids. Brackets
    // go in runs, and `[[ab-1]]` gives ab-1.
    if (!value.empty() && value.front() == '[') {
      while (!value.empty() && value.front() == '[') value.remove_prefix(1);
      while (!value.empty() && value.back() == ']') value.remove_suffix(1);
      std::size_t at = 0;
      // After a trailing comma `at` equals the size, where substr is still valid and gives an
      // empty item. For `ab-1,` the comma is at 4 and `at` becomes 5: the last round finds no text
      // and no comma, and ends.
      while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        std::string_view item = value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        item = strip_quotes(trim(item));
        if (!item.empty()) ids.emplace(item);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    } else if (auto v = strip_quotes(value); !v.empty()) {
      ids.emplace(v);
    }
  }
  return ids;
}

std::set<std::string> plan_claimed_ids_in(const fs::path& plans_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(plans_dir, ec), end;
  // A directory that cannot be opened sets `ec` and the loop never starts; an error while
  // advancing ends it and keeps the ids gathered so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // The comparison is case-sensitive, so b.MD is passed over.
    if (p.extension() != ".md") continue;
    auto text = safe_read::read_regular(p, kPlanCap);
    if (!text) continue;
    ids.merge(claimed_ids_of(*text));
  }
  return ids;
}

void register_tombstone(const fs::path& state_dir, const std::string& id, const Replace& replace) {
  std::error_code ec;
  // The directory comes first because the lock file lives in it.
  private_mode::create_private_directories(state_dir, ec);
  if (ec) return warn("dir missing", id);
  // Every registration holds the lock from its read to its rename, so none is
  // lost to another that read the list before it.
  auto lock = file_lock::lock_exclusive(state_dir / kTombstonesLock, kLockWait);
  if (!lock) return warn("write failed", id);
  const fs::path file = state_dir / kTombstones;
  auto ids = tombstones_for_update(file);
  if (!ids) return warn("write failed", id);
  // An id already listed needs no write, so `replace` is not called.
  if (!ids->insert(id).second) return;
  std::string bytes;
  try {
    json_text::Json list = json_text::Json::array();
    // The set iterates in sorted order, which keeps the file sorted and free of duplicates.
    for (const auto& s : *ids) list.push_back(s);
    bytes = json_text::compact_dumps(list);
  } catch (const std::exception&) {
    // An exception must not escape from here, or a mint that already has its id would fail.
    return warn("serialize failed", id);
  }
  if (auto failed = (replace ? replace : Replace(replace_atomically))(file, bytes)) warn("write failed", id);
}

Result<std::string, std::string> mint_node_id_in(const std::set<std::string>& existing, const MintPlaces& at) {
  const std::string prefix = normalize_prefix(at.prefix);
  // Eight bytes give 16 hex digits, so a width of 40 becomes 16. The clamp is done on the 64-bit
  // value, before the cast could narrow it. Width 0 leaves the bare prefix as the one possible
  // candidate.
  const std::size_t width = at.width > 16 ? 16 : static_cast<std::size_t>(at.width);
  std::set<std::string> archived, tombstoned, claimed;
  // Without a state directory both sets stay empty and the new id is not registered either.
  if (at.state_dir) {
    archived = archive_ids_in(*at.state_dir);
    tombstoned = load_id_tombstones_in(*at.state_dir);
  }
  if (at.plans_dir) claimed = plan_claimed_ids_in(*at.plans_dir);
  const Draw draw = at.draw ? at.draw : Draw(entropy::fill);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char bytes[8];
    // A failed draw ends the mint at once, without using up the remaining attempts and with
    // nothing registered.
    if (int err = draw(bytes, sizeof bytes)) return Err("mint entropy failed: " + std::string(std::strerror(err)));
    // Bytes 01 23 45 67 89 ab cd ef with prefix "ab" and width 8 give ab-01234567; the digits past
    // the width are dropped.
    std::string candidate = prefix + text::hex_lower(bytes, sizeof bytes).substr(0, width);
    if (existing.count(candidate) || archived.count(candidate) || tombstoned.count(candidate) ||
        claimed.count(candidate))
      continue;
    // Registration reports its own trouble on stderr and returns nothing, so the candidate is
    // handed out even when it could not be recorded.
    if (at.state_dir) register_tombstone(*at.state_dir, candidate, at.replace);
    return candidate;
  }
  return Err(std::string("node-ID space near exhaustion after 64 mint attempts"));
}

Result<std::string, std::string> mint_node_id(const std::set<std::string>& existing) {
  MintPlaces at;
  at.prefix = settings::node_id_prefix();
  at.width = settings::node_id_hex_width();
  at.state_dir = settings::state_dir();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the current directory cannot be read, an empty path is passed on in its place. `draw` and
  // `replace` stay unset, which selects the defaults.
  at.plans_dir = paths_cli::plans_dir_for(ec ? fs::path() : cwd);
  return mint_node_id_in(existing, at);
}

}  // namespace jiv::backlog::node_ids
