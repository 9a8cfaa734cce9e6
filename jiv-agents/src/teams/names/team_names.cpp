#include "teams/names/team_names.h"

#include <algorithm>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "mail/control_drain/mail_control_drain.h"
#include "registry/state/decode.h"
#include "session/lifecycle/handoffs_dir.h"
#include "teams/names/name_decode.h"
#include "teams/names/team_identity.h"
#include "teams/names/team_store.h"

namespace jiv::team_names {

using json_text::Json;

namespace {

constexpr std::size_t kMaxFile = 64u << 20;

}  // namespace

std::filesystem::path history_path(const std::filesystem::path& store) {
  return store.parent_path() / "name_history.json";
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

namespace {

/// The code point starting at `s[0]` and its length in bytes; nothing for bytes
/// that do not start a well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, size_t>> first_code_point(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || s.size() < len) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, len};
}

/// The upper-case mapping of the alphabets names are written in: Latin (with
/// the sharp s becoming two capitals), Greek and Cyrillic. Other characters map
/// to themselves.
std::u32string upper_mapping(char32_t c) {
  if (c >= U'a' && c <= U'z') return {static_cast<char32_t>(c - 0x20)};
  if (c == 0xDF) return U"SS";
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return {static_cast<char32_t>(c - 0x20)};
  if (c == 0xFF) return {0x178};
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs capital and small letters; the odd/even split
    // flips between 0x138 and 0x149 and again after 0x178.
    const bool odd_is_small = (c < 0x138) || (c > 0x148 && c < 0x178);
    if (odd_is_small ? (c % 2 == 1) : (c % 2 == 0 && c != 0x178)) return {static_cast<char32_t>(c - 1)};
    return {c};
  }
  if (c == 0x131) return U"I";
  if (c == 0x17F) return U"S";
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return {static_cast<char32_t>(c - 0x20)};
  if (c == 0x3C2) return {0x3A3};
  if (c >= 0x430 && c <= 0x44F) return {static_cast<char32_t>(c - 0x20)};
  if (c >= 0x450 && c <= 0x45F) return {static_cast<char32_t>(c - 0x50)};
  return {c};
}

}  // namespace

std::string display(const std::string& name) {
  if (name.empty()) return name;
  auto first = first_code_point(name);
  if (!first) return name;
  std::string out;
  for (char32_t c : upper_mapping(first->first)) text::append_utf8(out, c);
  out.append(name, first->second, std::string::npos);
  return out;
}

namespace {

// The last history this thread read or wrote, by its bytes. A naming reads the
// history for its used names and again under the history lock to append, and
// a check-in or a draw follows another: a reading that finds the same bytes
// takes the entries decoded from them instead of decoding them again, and an
// append to bytes that are this thread's own encoding of their entries adds
// the new entry to that text instead of encoding every entry again. Both are
// keyed by the whole content, never by a file's stamp, so another writer's
// history is always decoded.
struct HistoryMemo {
  std::filesystem::path path;
  std::string bytes;
  HistoryStore doc;
  bool encoded_here = false;  ///< `bytes` is encode_history(doc)
};

HistoryMemo& history_memo() {
  thread_local HistoryMemo memo;
  return memo;
}

bool memo_holds(const std::filesystem::path& path, const std::string& bytes) {
  const HistoryMemo& memo = history_memo();
  return memo.path == path && memo.bytes == bytes;
}

// The history's bytes; nothing for a missing file.
Result<std::optional<std::string>, std::string> history_bytes(const std::filesystem::path& path) {
  auto bytes = safe_read::read_regular(path, kMaxFile);
  if (!bytes) {
    if (bytes.error().kind == safe_read::ReadError::Kind::missing) return std::optional<std::string>();
    return Err("name history unreadable at " + path.string() + ": " + bytes.error().reason);
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<HistoryStore, std::string> decode_history(const std::filesystem::path& path, const std::string& bytes) {
  auto h = name_decode::history(bytes);
  if (!h) return Err("name history malformed at " + path.string() + " (" + h.error() + "); fix or delete the file");
  if (h->version != 1)
    return Err("name history at " + path.string() + " has version " + std::to_string(h->version) +
               ", this jiv understands 1");
  return h;
}

Json entry_json(const NameHistoryEntry& e) {
  return Json{{"name", e.name},
              {"scope", e.scope},
              {"session", e.session ? Json(*e.session) : Json(nullptr)},
              {"kind", e.kind},
              {"ts", e.ts}};
}

// How the names array closes in the written form.
constexpr std::string_view kNamesClose = "\n  ]\n}";

// `bytes` (the written form of a history with at least one entry) with
// `entry` added as its last entry, as encode_history writes it; nothing when
// the text does not end as that form does.
std::optional<std::string> spliced(const std::string& bytes, const NameHistoryEntry& entry) {
  if (bytes.size() < kNamesClose.size() || bytes.compare(bytes.size() - kNamesClose.size(), kNamesClose.size(),
                                                         kNamesClose) != 0)
    return std::nullopt;
  // An array element sits four spaces in, every line of it.
  const std::string item = json_text::indented_dumps(entry_json(entry), 2, false);
  std::string out = bytes.substr(0, bytes.size() - kNamesClose.size());
  out.reserve(bytes.size() + item.size() * 2);
  out += ",\n    ";
  for (char c : item) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += kNamesClose;
  return out;
}

}  // namespace

std::string encode_history(const HistoryStore& history) {
  Json names = Json::array();
  for (const auto& e : history.names) names.push_back(entry_json(e));
  return json_text::indented_dumps(Json{{"version", history.version}, {"names", std::move(names)}}, 2, false);
}

Result<HistoryStore, std::string> history_read(const std::filesystem::path& store) {
  const auto path = history_path(store);
  JIV_ASSIGN_OR_RETURN(auto bytes, history_bytes(path));
  if (!bytes) return HistoryStore{};
  if (memo_holds(path, *bytes)) return history_memo().doc;
  JIV_ASSIGN_OR_RETURN(auto h, decode_history(path, *bytes));
  history_memo() = HistoryMemo{path, std::move(*bytes), h, false};
  return h;
}

std::set<std::string> history_names(HistoryStore history) {
  std::set<std::string> out;
  for (auto& e : history.names) out.insert(ascii_lower(std::move(e.name)));
  return out;
}

Result<void, std::string> history_append_locked(const std::filesystem::path& store, const NameHistoryEntry& entry) {
  const auto path = history_path(store);
  JIV_ASSIGN_OR_RETURN(auto bytes, history_bytes(path));
  // Taken out of the memo, which holds only what ends up on disk.
  HistoryMemo memo = std::exchange(history_memo(), HistoryMemo{});
  HistoryStore h;
  std::optional<std::string> out;
  if (bytes && memo.path == path && memo.bytes == *bytes) {
    h = std::move(memo.doc);
    if (memo.encoded_here && !h.names.empty()) out = spliced(*bytes, entry);
  } else if (bytes) {
    JIV_ASSIGN_OR_RETURN(h, decode_history(path, *bytes));
  }
  h.names.push_back(entry);
  if (!out) out = encode_history(h);
  auto w = atomic_file::write_file_atomic(path, *out);
  if (!w) return Err("state io error: " + w.error().text);
  history_memo() = HistoryMemo{path, std::move(*out), std::move(h), true};
  return {};
}

Result<std::optional<std::string>, std::string> pending_draw(const std::filesystem::path& store,
                                                             const std::string& scope) {
  JIV_ASSIGN_OR_RETURN(auto h, history_read(store));
  const std::string canon = territory::canonical_scope(scope);
  for (auto it = h.names.rbegin(); it != h.names.rend(); ++it)
    if (it->kind == "drawn" && it->scope == canon) return std::optional<std::string>(it->name);
  return std::optional<std::string>();
}

namespace {

/// A letter of a mention after "@" or of a hand-off note's name: ASCII only, so
/// digits, "_", "-", "'" and every other character end the run.
bool mention_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// The senders, recipients and "@" mentions of the bus lines that count as names.
void add_bus_names(const std::vector<json_text::Json>& lines, std::set<std::string>& used) {
  for (const auto& line : lines) {
    if (line.is_object())
      for (const char* key : {"from", "to"}) {
        auto v = line.find(key);
        if (v == line.end() || !v->is_string()) continue;
        const std::string name(text::trim(v->get_ref<const std::string&>(), text::Blanks::Unicode));
        if (is_person_name(name)) used.insert(ascii_lower(name));
      }
    const std::string raw = json_text::compact_dumps(line, false);
    for (size_t at = raw.find('@'); at != std::string::npos; at = raw.find('@', at + 1)) {
      size_t end = at + 1;
      while (end < raw.size() && mention_letter(raw[end])) ++end;
      const size_t run = end - at - 1;
      if (run >= 2 && run <= 24) used.insert(ascii_lower(raw.substr(at + 1, run)));
    }
  }
}

/// Every run of 2-24 ASCII letters in the names of earlier hand-off notes, whose
/// file names carry the names of the sessions that wrote them.
void add_handoff_names(const std::optional<std::filesystem::path>& home, std::set<std::string>& used) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd.clear();
  const auto dir = finalize::existing_handoffs_dir(std::nullopt, std::nullopt, cwd, home);
  if (!dir) return;
  std::filesystem::directory_iterator it(*dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!text::valid_utf8(name)) continue;
    for (size_t at = 0; at < name.size();) {
      if (!mention_letter(name[at])) {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < name.size() && mention_letter(name[end])) ++end;
      if (const size_t run = end - at; run >= 2 && run <= 24) used.insert(ascii_lower(name.substr(at, run)));
      at = end;
    }
  }
}

}  // namespace

Result<std::set<std::string>, std::string> used_names(const std::filesystem::path& store,
                                                      const std::filesystem::path& registry,
                                                      const std::optional<std::filesystem::path>& claims_root) {
  JIV_ASSIGN_OR_RETURN(auto names, used_and_history_names(store, registry, claims_root));
  return std::move(names.used);
}

Result<UsedNames, std::string> used_and_history_names(const std::filesystem::path& store,
                                                      const std::filesystem::path& registry,
                                                      const std::optional<std::filesystem::path>& claims_root) {
  auto reg = state::load_registry(registry);
  if (!reg) return Err(reg.error().message());
  return used_and_history_names(store, *reg, claims_root);
}

Result<UsedNames, std::string> used_and_history_names(const std::filesystem::path& store,
                                                      const state::Registry& registry,
                                                      const std::optional<std::filesystem::path>& claims_root) {
  JIV_ASSIGN_OR_RETURN(auto h, history_read(store));
  UsedNames out{{}, history_names(std::move(h))};
  std::set<std::string>& used = out.used;
  used = out.history;
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  for (const auto& [scope, record] : doc.teams) used.insert(ascii_lower(record.name));
  for (const auto& row : registry.agents) {
    used.insert(ascii_lower(row.name));
    for (const auto& alias : row.aliases) used.insert(ascii_lower(alias));
  }
  // The mail bus lives under the state root, the store's grandparent.
  if (const auto agents = store.parent_path(); !agents.empty() && agents.has_relative_path())
    if (const auto root = agents.parent_path(); !root.empty() && root != agents)
      add_bus_names(mail_control_drain::read_bus_segments(mail_control_drain::bus_log_path(root)), used);
  // Hand-off notes are found from the home, the store's great-grandparent.
  std::optional<std::filesystem::path> home;
  if (const auto agents = store.parent_path(); !agents.empty() && agents.has_relative_path())
    if (const auto root = agents.parent_path(); !root.empty() && root != agents)
      if (auto up = root.parent_path(); !up.empty() && up != root) home = std::move(up);
  add_handoff_names(home, used);
  // The claim store answers what it holds; when it cannot, the other sources still count.
  if (auto held = claims::list(std::string_view("name:"), claims_root, false))
    for (const auto& c : *held)
      if (c.key.rfind("name:", 0) == 0) used.insert(ascii_lower(c.key.substr(5)));
  return out;
}

}  // namespace jiv::team_names

namespace jiv::team_identity {

using json_text::Json;

namespace {

/// The first of the row's session keys that holds non-empty text.
std::optional<std::string> session_identity(const Json& row) {
  for (const char* key : {"harness_session_id", "cc_session_id", "short_id"}) {
    auto it = row.find(key);
    if (it != row.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Result<Json, std::string> resolve(const Json& payload) {
  auto rows = payload.is_object() ? payload.find("rows") : payload.end();
  if (!payload.is_object() || rows == payload.end() || !rows->is_array())
    return Err(std::string("team-identity: payload needs a rows array"));
  auto expect = payload.find("expect");
  if (expect == payload.end()) return Err(std::string("team-identity: payload needs an expect object"));
  auto name = expect->is_object() ? expect->find("name") : expect->end();
  if (!expect->is_object() || name == expect->end() || !name->is_string() || name->get<std::string>().empty())
    return Err(std::string("team-identity: expect needs a non-empty name"));
  std::optional<std::string> session;
  if (auto s = expect->find("harness_session_id"); s != expect->end() && !s->is_null()) {
    if (!s->is_string()) return Err(std::string("team-identity: expect session must be a string or null"));
    session = s->get<std::string>();
  }
  for (size_t i = 0; i < rows->size(); ++i) {
    const Json& row = (*rows)[i];
    if (!row.is_object()) continue;
    auto row_name = row.find("name");
    if (row_name == row.end() || *row_name != *name) continue;
    if (session_identity(row) == session) return Json{{"matched", true}, {"index", i}};
  }
  return Json{{"matched", false}};
}

}  // namespace jiv::team_identity
