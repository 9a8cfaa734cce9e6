// Where the store lives, who may write it, how it is read back (with repairs and
// the quarantine of text that does not parse), and the small values stored in it.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/store/internal/file_io.h"
#include "mux/store/squad_store.h"
#include "mux/wire/places.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::squad_store {

namespace {

constexpr std::string_view kFileName = "squads.json";

// True for empty text as well, so a file of zero length counts as an empty store and not as
// damage.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The kind decides what load() does next: only not_found lets it turn to the legacy file. A
// permission or other failure must therefore not be reported as a missing file, or old data would
// be shown in place of a store that exists.
StoreError read_error(const safe_read::ReadError& e) {
  using K = safe_read::ReadError::Kind;
  StoreError::Kind kind = StoreError::Kind::io;
  if (e.kind == K::missing)
    kind = StoreError::Kind::not_found;
  else if (e.err == EACCES || e.err == EPERM)
    kind = StoreError::Kind::permission_denied;
  return StoreError{kind, e.message()};
}

std::string version_refusal(uint64_t version) {
  return fmt::format("squads.json version {} is not this build's 1", version);
}

// The version of a document that is not this build's: one whose records do not
// read here, such as a newer build's, is still another format, not damage.
std::optional<uint64_t> other_version(std::string_view text, const Result<StoreFile, std::string>& doc) {
  // A document that was read settles the matter by its own version. Otherwise the raw JSON is
  // searched, so {"version":3} with records of another shape still gives 3. Text that is no JSON
  // object, lacks an unsigned version, or says 1 but does not read gives none, which callers treat
  // as damage.
  if (doc) return doc->version == 1 ? std::nullopt : std::optional<uint64_t>(doc->version);
  auto value = json_text::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto v = value->find("version");
  if (v == value->end() || !v->is_number_unsigned() || v->get<uint64_t>() == 1) return std::nullopt;
  return v->get<uint64_t>();
}

// Moves `path` aside under a name no earlier quarantine holds, so two in the same
// second both keep their bytes.
std::optional<fs::path> quarantine(const fs::path& path, fs::path& target) {
  const uint64_t secs = time_text::now_epoch_secs();
  const fs::path base = path.parent_path() / fmt::format("squads.json.corrupt-{}", secs);
  // Set before the first attempt and kept up with later names, because the caller's notice names
  // the target even when the move fails.
  target = base;
  for (unsigned n = 1; n < 1000; ++n) {
    // The flag makes the check for an existing file and the rename one step, so a file that
    // already has this name is not overwritten. The names run from the base to base.1, base.2 and
    // so on, within a bounded number of tries.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) {
      target = fs::path(base.string() + "." + std::to_string(n));
      continue;
    }
    // Only these two errors say that the flag or the call is not supported. Any other error ends
    // the attempt and leaves the file where it was.
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without the no-replace rename: look first, then rename.
    std::error_code ec;
    if (fs::exists(target, ec)) {
      target = fs::path(base.string() + "." + std::to_string(n));
      continue;
    }
    fs::rename(path, target, ec);
    return ec ? std::nullopt : std::optional<fs::path>(target);
  }
  return std::nullopt;
}

// One to 64 characters, ASCII letters, digits, hyphen, dot and underscore. The ranges are spelled
// out so that the locale has no say.
bool valid_worker(const std::optional<std::string>& worker) {
  if (!worker || worker->empty() || worker->size() > 64) return false;
  return std::all_of(worker->begin(), worker->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// B's members that A lacks join A; A keeps the earliest creation stamp.
void fold_into(StoredSquad& a, const StoredSquad& b) {
  for (const StoredMember& m : b.members)
    if (std::find(a.members.begin(), a.members.end(), m) == a.members.end()) a.members.push_back(m);
  // Stamps are compared as text, which follows time for the fixed-width form the store writes. An
  // empty stamp means unknown: it gives way to a known one and does not replace one.
  if (a.created_at.empty() || (!b.created_at.empty() && b.created_at < a.created_at)) a.created_at = b.created_at;
}

// A field of a stamp: an optional sign, then only digits.
std::optional<int64_t> stamp_field(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Nothing after the sign is no number. The fields passed in have at most four characters, so the
  // sum below cannot overflow.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day falls at the end of a year and January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for years below zero as well: year -1 gives era -1 and year 399 within it, where
  // plain division would give era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the shifted year is 1969, so era 4, year 369 and day 306 give 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

namespace internal {

// With HOME unset or empty the path is relative to the current directory.
fs::path legacy_path() {
  const auto home = env::nonempty("HOME");
  return (home ? fs::path(*home) / ".jiv" : fs::path(".jiv")) / kFileName;
}

Result<std::string, StoreError> read_text(const fs::path& path) {
  auto body = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!body) return Err(read_error(body.error()));
  return std::move(*body);
}

Result<std::string, StoreError> read_legacy() {
  // A disabled fallback is reported like a missing file, so load() returns an empty store without
  // a notice.
  if (!proto::legacy_fallback_allowed())
    return Err(StoreError{StoreError::Kind::not_found, "legacy fallback disabled"});
  return read_text(legacy_path());
}

}  // namespace internal

fs::path squads_path() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) return fs::path(*home) / kFileName;
  return proto::mux_sidecar_path(kFileName);
}

// Walks from the program's path up to the root. A marker is tested without following links, so a
// link counts even when its target is gone. An error while looking is not reported and the walk
// goes on.
bool in_build_tree(const fs::path& exe) {
  for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    // CMake writes its cache at the top of every build tree; CACHEDIR.TAG marks
    // the output directories of other tools.
    if (fs::exists(fs::symlink_status(p / "CMakeCache.txt", ec)) ||
        fs::exists(fs::symlink_status(p / "CACHEDIR.TAG", ec)))
      return true;
    // The parent of the root is the root itself, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  return false;
}

// An explicitly set home permits writing from wherever the program runs. Without it, a program
// inside a build tree is refused, which keeps test runs away from the user's own store. If the
// program cannot be located, the answer is a refusal too.
Result<void, StoreError> assert_writable() {
  if (env::nonempty("JIV_AGENTS_HOME")) return {};
  std::error_code ec;
  const fs::path exe = census::own_executable(ec);
  if (ec) return Err(StoreError{StoreError::Kind::io, "cannot locate the running program: " + ec.message()});
  if (!in_build_tree(exe)) return {};
  return Err(StoreError{StoreError::Kind::permission_denied,
                        fmt::format("refusing to write {} from a build-tree binary; set JIV_AGENTS_HOME (tests: a temp "
                                    "dir; dogfooding: $HOME/.jiv)",
                                    squads_path().string())});
}

// Does not fail: problems come back as a notice beside an empty store. The legacy file is tried
// only when the primary one is missing, since showing old rows for a primary file that exists but
// cannot be read would pass them off as current.
Loaded load() {
  const fs::path path = squads_path();
  auto text = internal::read_text(path);
  if (text) return loaded_from_raw(path, *text);
  if (text.error().kind == StoreError::Kind::not_found) {
    auto legacy = internal::read_legacy();
    if (legacy) return loaded_from_raw(internal::legacy_path(), *legacy);
    if (legacy.error().kind == StoreError::Kind::not_found) return {};
    Loaded out;
    out.notice = fmt::format("could not read the legacy squads.json ({}); treating as empty", legacy.error().text);
    return out;
  }
  Loaded out;
  out.notice = fmt::format("could not read squads.json ({}); treating as empty", text.error().text);
  return out;
}

// A look without side effects: no legacy fallback, repair, quarantine or notice. Only the rows are
// filled in; generations and the next pane id stay at their defaults.
Loaded peek() {
  Loaded out;
  auto text = internal::read_text(squads_path());
  if (!text || blank(*text)) return out;
  auto doc = read_document(*text);
  if (doc && doc->version == 1) out.squads = std::move(doc->squads);
  return out;
}

Loaded loaded_from_raw(const fs::path& path, std::string_view text) {
  Loaded out;
  if (blank(text)) return out;
  auto doc = read_document(text);
  // Must come before the check for a failed read. A newer format often does not read here either,
  // and would otherwise be moved aside as corrupt.
  if (auto version = other_version(text, doc)) {
    // Another build's format: left for that build, and refused to every writer
    // here, so neither build loses the other's workspaces.
    out.notice = fmt::format("{}; left in place and treating as empty", version_refusal(*version));
    return out;
  }
  if (!doc) {
    // Moving the file aside is a write, so it falls under the same rule as the writers.
    if (!assert_writable()) {
      out.notice = "corrupt squads.json left in place; set JIV_AGENTS_HOME to quarantine from a build-tree binary";
      return out;
    }
    fs::path target;
    if (quarantine(path, target))
      out.notice = fmt::format("quarantined corrupt squads.json to {}", target.string());
    else
      out.notice =
          fmt::format("corrupt squads.json could not be quarantined to {}; treating as empty", target.string());
    return out;
  }

  std::vector<StoredSquad>& rows = doc->squads;
  size_t dropped_members = 0;
  for (StoredSquad& row : rows) {
    const size_t before = row.members.size();
    // A member goes only when both of its handles are bad. An attach id of "0badf0" is too short,
    // but with the worker "ok.w-1" the member stays.
    std::erase_if(row.members,
                  [](const StoredMember& m) { return !valid_attach_id(m.attach_id) && !valid_worker(m.worker); });
    dropped_members += before - row.members.size();
  }

  // A row has either a name or a key. Where both are present the name wins, and the former key is
  // remembered to find the row's twin below.
  std::vector<std::optional<std::string>> former_key(rows.size());
  size_t repaired = 0, folds = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].name.empty() && !rows[i].key.empty()) {
      former_key[i] = std::move(rows[i].key);
      rows[i].key.clear();
      ++repaired;
    }
  }
  // A twin is a row without a name that holds the repaired row's former key, on either side of it.
  // The pass above must be finished first, so that repaired rows no longer show their keys here.
  // With {w, k1} and {"", k1}, the second is folded into the first and one row is left. Each
  // repaired row takes at most one twin.
  std::vector<bool> folded(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!former_key[i]) continue;
    for (size_t j = 0; j < rows.size(); ++j) {
      if (j == i || folded[j] || !rows[j].name.empty() || rows[j].key != *former_key[i]) continue;
      fold_into(rows[i], rows[j]);
      folded[j] = true;
      ++folds;
      break;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (folded[i]) continue;
    // Dropping the keys can leave two rows of one name: {w, k1} and {w, k2} both become w, so the
    // second joins the first. Rows that needed no repair are passed on as they are, even when they
    // share a name.
    if (former_key[i] && !rows[i].name.empty()) {
      auto earlier = std::find_if(out.squads.begin(), out.squads.end(),
                                  [&](const StoredSquad& r) { return r.name == rows[i].name; });
      if (earlier != out.squads.end()) {
        fold_into(*earlier, rows[i]);
        ++folds;
        continue;
      }
    }
    out.squads.push_back(std::move(rows[i]));
  }

  const size_t before_records = doc->external_lifecycle.size();
  // A record is tied to its attach id alone, so unlike a member it has no second handle that could
  // keep it.
  for (ExternalLifecycle& r : doc->external_lifecycle)
    if (valid_attach_id(r.attach_id)) out.external_lifecycle.push_back(std::move(r));
  const size_t dropped_records = before_records - out.external_lifecycle.size();

  std::vector<std::string> parts;
  if (dropped_members > 0 && dropped_records == 0)
    parts.push_back(fmt::format("dropped {} malformed workspace member(s)", dropped_members));
  else if (dropped_members > 0)
    parts.push_back(fmt::format("dropped {} malformed workspace member(s) and {} lifecycle record(s)", dropped_members,
                                dropped_records));
  else if (dropped_records > 0)
    parts.push_back(fmt::format("dropped {} malformed lifecycle record(s)", dropped_records));
  if (repaired > 0) {
    std::string part = fmt::format("repaired {} workspace row(s) carrying both a name and a key", repaired);
    if (folds > 0) part += fmt::format(", {} folded into their twin", folds);
    parts.push_back(std::move(part));
  }
  if (!parts.empty()) out.notice = fmt::format("{}", fmt::join(parts, "; "));
  out.generations = std::move(doc->generations);
  out.next_pane_id = doc->next_pane_id;
  return out;
}

// Gives a writer the document it starts from. Missing or blank text starts a new one. Unreadable
// text in the primary place is an error, because writing over it would destroy what is there; the
// same text from the legacy place is simply read as empty.
Result<StoreFile, StoreError> parse_seed(std::optional<std::string_view> text, bool from_legacy) {
  if (!text || blank(*text)) return StoreFile{};
  auto doc = read_document(*text);
  if (doc && doc->version == 1) return std::move(*doc);
  if (from_legacy) return StoreFile{};
  if (auto version = other_version(*text, doc))
    return Err(StoreError{StoreError::Kind::invalid_data, version_refusal(*version)});
  // Here the document cannot have been read: version 1 returned above, and a readable document of
  // another version was caught by other_version. That is why error() may be used.
  return Err(StoreError{StoreError::Kind::invalid_data, doc.error()});
}

std::string origin_key(const std::vector<std::string>& origins) {
  // The set sorts and removes repeats, so {"b","a","a"} and {"a","b"} give the same key.
  std::set<std::string> distinct(origins.begin(), origins.end());
  // 64-bit FNV-1a. With no origins nothing is mixed in, and the key is the starting value
  // cbf29ce484222325.
  uint64_t h = 0xcbf29ce484222325ULL;
  bool first = true;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (const std::string& o : distinct) {
    // The separator keeps {"a","b"} apart from {"ab"}, which would otherwise feed in the same
    // bytes.
    if (!first) mix(0x1F);
    first = false;
    for (char c : o) mix(static_cast<unsigned char>(c));
  }
  return fmt::format("{:016x}", h);
}

// Eight random bytes make 16 lowercase hex digits. If they cannot be read in full, the key is
// built from the clock; its leading t is no hex digit, so it cannot equal a random key.
std::string mint_key() {
  unsigned char bytes[8];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    // A read may be cut short or interrupted by a signal, so it is repeated until the buffer is
    // full. A partly filled buffer is not used.
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == sizeof bytes) return text::hex_lower(bytes, sizeof bytes);
  }
  return fmt::format("t{:x}", time_text::now_epoch_secs());
}

std::string now_iso() { return epoch_to_iso_public(time_text::now_epoch_secs()); }

std::string epoch_to_iso_public(uint64_t secs) { return time_text::rfc3339_like_from_secs(secs); }

std::optional<int64_t> parse_stamp_epoch(std::string_view s) {
  // Only the first 19 characters count. A fraction or zone behind them is ignored, so
  // "2023-11-14T22:13:20.5+01:00" gives the same 1700000000 as the form ending in Z.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return std::nullopt;
  auto y = stamp_field(s.substr(0, 4));
  auto mo = stamp_field(s.substr(5, 2));
  auto d = stamp_field(s.substr(8, 2));
  auto h = stamp_field(s.substr(11, 2));
  auto mi = stamp_field(s.substr(14, 2));
  auto se = stamp_field(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  return days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se;
}

bool valid_attach_id(std::string_view text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Records the number of members at the time of the call. collapse_groups empties the rows it
// folds, so a record made from such a row afterwards would say 0.
PrunedSquad PrunedSquad::from(const StoredSquad& row) {
  return PrunedSquad{row.name, row.key, row.origins, row.members.size()};
}

// Each group lists indexes into squads, which must be in range. One row per group takes over the
// contents of the others; those are emptied but not erased, so indexes stay valid, and their
// positions are returned for the caller to deal with.
std::vector<size_t> collapse_groups(std::vector<StoredSquad>& squads,
                                    const std::map<std::string, std::vector<size_t>>& groups, bool created_only) {
  std::vector<size_t> out;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::vector<size_t> order = members;
    // The keeper comes first: the row with the most members, then the latest stamp, or the stamp
    // alone with created_only. Rows with 1, 3 and 3 members, stamped March, January and February,
    // sort as 2, 1, 0, so row 2 stays and 1 and 0 are returned.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const StoredSquad& x = squads[a];
      const StoredSquad& y = squads[b];
      if (!created_only && x.members.size() != y.members.size()) return x.members.size() > y.members.size();
      return x.created_at > y.created_at;
    });
    StoredSquad& keeper = squads[order.front()];
    for (size_t i = 1; i < order.size(); ++i) {
      StoredSquad& other = squads[order[i]];
      std::move(other.members.begin(), other.members.end(), std::back_inserter(keeper.members));
      std::move(other.tab_specs.begin(), other.tab_specs.end(), std::back_inserter(keeper.tab_specs));
      std::move(other.tab_trees.begin(), other.tab_trees.end(), std::back_inserter(keeper.tab_trees));
      other.members.clear();
      other.tab_specs.clear();
      other.tab_trees.clear();
      out.push_back(order[i]);
    }
    // unique() below keeps the first of equal neighbours. Sorting by id brings them together, and
    // placing live members before tombstones lets a live one win.
    std::stable_sort(keeper.members.begin(), keeper.members.end(), [](const StoredMember& a, const StoredMember& b) {
      if (a.attach_id != b.attach_id) return a.attach_id < b.attach_id;
      return !a.tombstone && b.tombstone;
    });
    keeper.members.erase(
        std::unique(keeper.members.begin(), keeper.members.end(),
                    [](const StoredMember& a, const StoredMember& b) { return a.attach_id == b.attach_id; }),
        keeper.members.end());
    // The keeper's own specs were in the list first and the sort is stable, so for a tab name
    // found in several rows the keeper's spec survives.
    std::stable_sort(keeper.tab_specs.begin(), keeper.tab_specs.end(),
                     [](const StoredTabSpec& a, const StoredTabSpec& b) { return a.tab_name < b.tab_name; });
    keeper.tab_specs.erase(
        std::unique(keeper.tab_specs.begin(), keeper.tab_specs.end(),
                    [](const StoredTabSpec& a, const StoredTabSpec& b) { return a.tab_name == b.tab_name; }),
        keeper.tab_specs.end());
    keeper.tab_trees.erase(std::unique(keeper.tab_trees.begin(), keeper.tab_trees.end()), keeper.tab_trees.end());
  }
  return out;
}

}  // namespace jiv::squad_store
