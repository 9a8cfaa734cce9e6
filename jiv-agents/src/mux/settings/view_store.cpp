/*
 * Turns a JSON preferences document into typed values and back. read_raw loads the file into a
 * StoreFile of raw JSON values, and the typed readers then interpret one member at a time, each
 * with its own fallback. Saving runs the other way: values become JSON and pass through
 * write_protocol, which locks, rereads, edits, serialises and replaces the file. String tables
 * indexed by enum value link both directions, so their order has to match the enums in the header.
 * No state is held between calls; the file itself is what clients share.
 */
#include "mux/settings/view_store.h"

#include <array>

#include "base/json_text/strict.h"
#include "mux/wire/places.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::view_store {

namespace {

// Indexed by Member, so the order must follow that enum: Member::width is 2 and kKeys[2] is
// "width". serialise walks this table too, so it also fixes the order of members in the file.
constexpr std::array<std::string_view, kMembers> kKeys{
    "density",      "sort",          "width",        "confirm_lifecycle",   "feed_width",   "feed_order",
    "open_target",  "experimental_backlog_view",     "board_layout",        "board_query",  "sideline_view",
    "board_full",   "org_mode",      "org_sessions", "messages_read_marks", "bell_seen_at", "agent_group",
    "card_head",    "manual_order",  "pinned"};

// This table and the four below are indexed by enum value and serve both reading and writing.
// Moving an entry without moving its enumerator would change the meaning of files already saved.
constexpr std::array<std::string_view, 3> kDensity{"slim", "regular", "extended"};
constexpr std::array<std::string_view, 8> kSortColumn{"status",  "agent",   "last_message", "pr",
                                                      "age",     "created", "modified",     "manual"};
constexpr std::array<std::string_view, 4> kSideline{"agents", "messages", "backlog", "org"};
constexpr std::array<std::string_view, 4> kGroup{"workspace", "team", "cwd", "status"};
constexpr std::array<std::string_view, 3> kSection{"expanded", "live_only", "collapsed"};

// The position of the matching name becomes the enum value: "extended" is at index 2 of kDensity,
// which gives Density::Extended. The match is exact and case-sensitive, so "Slim" finds nothing
// and the caller applies its fallback.
template <class E, size_t N>
std::optional<E> spelled(const std::optional<Json>& v, const std::array<std::string_view, N>& names) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (s == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

std::optional<bool> boolean(const std::optional<Json>& v) {
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// Accepts whole numbers from 0 to 65535 and rejects others instead of clamping them: 70000, -1 and
// 80.5 all give nullopt.
std::optional<uint16_t> u16(const std::optional<Json>& v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The JSON library stores signed and unsigned integers separately. Large unsigned values are
  // compared as uint64_t, because reading them as int64_t could turn them negative.
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n <= 65535) return static_cast<uint16_t>(n);
    return std::nullopt;
  }
  auto n = v->get<int64_t>();
  if (n >= 0 && n <= 65535) return static_cast<uint16_t>(n);
  return std::nullopt;
}

std::optional<std::string> text(const std::optional<Json>& v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// All or nothing: one element that is not a string discards the whole list, so ["a",1] gives an
// empty vector and not {"a"}. Callers cannot tell an absent or faulty list from one stored empty.
std::vector<std::string> strings(const std::optional<Json>& v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// The spelling functions are the inverse of spelled. The index is not checked, so the argument
// must be a declared enumerator.
std::string_view spelling(Density v) { return kDensity[static_cast<size_t>(v)]; }
std::string_view spelling(AgentSortColumn v) { return kSortColumn[static_cast<size_t>(v)]; }
std::string_view spelling(SidelineView v) { return kSideline[static_cast<size_t>(v)]; }
std::string_view spelling(AgentGroup v) { return kGroup[static_cast<size_t>(v)]; }
std::string_view spelling(SectionView v) { return kSection[static_cast<size_t>(v)]; }
std::string_view member_key(Member m) { return kKeys[static_cast<size_t>(m)]; }

// Both prefixes are six characters long, hence substr(6). Only the prefix is cut, so "squad:a:b"
// keeps "a:b" as its text, and a bare "squad:" is a valid key with empty text.
std::optional<SectionKey> SectionKey::from_wire(std::string_view s) {
  if (s == "elsewhere") return SectionKey{Kind::Elsewhere, ""};
  if (s.starts_with("squad:")) return SectionKey{Kind::Squad, std::string(s.substr(6))};
  if (s.starts_with("group:")) return SectionKey{Kind::Group, std::string(s.substr(6))};
  return std::nullopt;
}

std::string SectionKey::wire() const {
  switch (kind) {
    case Kind::Squad: return "squad:" + text;
    case Kind::Group: return "group:" + text;
    // An Elsewhere key has no text in its wire form; any text it carries is left out.
    case Kind::Elsewhere: break;
  }
  return "elsewhere";
}

fs::path view_path() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) return fs::path(*home) / "mux-view.json";
  return proto::mux_sidecar_path("mux-view.json");
}

// Only a missing file leads on to the legacy path. Any other read error on the main file makes the
// result Unreadable, so older content never stands in for a file that exists but failed to load.
StoreFile read_raw(const fs::path& file, const std::optional<fs::path>& legacy) {
  StoreFile out;
  auto body = safe_read::read_regular(file, safe_read::kStateDocCap);
  if (!body && body.error().kind == safe_read::ReadError::Kind::missing) {
    if (!legacy) return out;
    body = safe_read::read_regular(*legacy, safe_read::kStateDocCap);
    // With both files absent, `out` goes back untouched, and its state is still the default
    // Missing.
    if (!body && body.error().kind == safe_read::ReadError::Kind::missing) return out;
  }
  // Faults return this separate object, so a version or members already collected in `out` before
  // the fault never reach the caller.
  StoreFile bad;
  bad.state = ReadState::Unreadable;
  if (!body) return bad;
  auto parsed = json_text::parse_strict(*body);
  if (!parsed || !parsed->value.is_object()) return bad;
  for (auto& [k, v] : parsed->value.items()) {
    if (k == "version") {
      // An absent version stays 0. One that is not an unsigned number, or exceeds 32 bits,
      // condemns the whole file, since the later narrowing cast would otherwise alter it.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return bad;
      out.version = static_cast<uint32_t>(v.get<uint64_t>());
    } else if (k == "sections") {
      // Unlike the members below, which are kept raw whatever their type, sections of the wrong
      // type make the whole file Unreadable.
      if (!v.is_object()) return bad;
      out.sections = v;
    } else {
      // A key that matches no entry is not recorded, so it disappears from the file at the next
      // write.
      for (size_t i = 0; i < kMembers; ++i)
        if (k == kKeys[i]) {
          // Null counts as unset. This lets the nulls that serialise writes for feed_order and
          // open_target read back as absent.
          if (!v.is_null()) out.members[i] = v;
          break;
        }
    }
  }
  out.state = ReadState::Clean;
  return out;
}

// Entries are judged one by one: an unknown key or view name skips that entry only. The raw entry
// stays in f.sections and so survives later writes.
SectionMap load(const StoreFile& f) {
  SectionMap out;
  for (const auto& [k, v] : f.sections.items()) {
    auto key = SectionKey::from_wire(k);
    auto view = spelled<SectionView>(std::optional<Json>(v), kSection);
    if (key && view) out[*key] = *view;
  }
  return out;
}

Density density(const StoreFile& f) {
  return spelled<Density>(f.at(Member::density), kDensity).value_or(Density::Regular);
}

// Accepts a bare string or an object with column and direction. Any fault in the object gives the
// full default of Status ascending, never a mix of stored and default parts.
AgentSort sort(const StoreFile& f) {
  const auto& v = f.at(Member::sort);
  if (!v) return {};
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "squad") return {AgentSortColumn::Agent, false};
    return {};  // "status", "attention" and every other string read as the fallback alike
  }
  // The contains checks must come before the lookups: operator[] on a const JSON object is
  // undefined for a missing key.
  if (!v->is_object() || !v->contains("column") || !v->contains("direction")) return {};
  auto col = spelled<AgentSortColumn>(std::optional<Json>((*v)["column"]), kSortColumn);
  const Json& dir = (*v)["direction"];
  if (!col || !dir.is_string()) return {};
  const auto& d = dir.get_ref<const std::string&>();
  if (d != "ascending" && d != "descending") return {};
  return {*col, d == "descending"};
}

std::optional<uint16_t> width(const StoreFile& f) { return u16(f.at(Member::width)); }
std::optional<uint16_t> feed_width(const StoreFile& f) { return u16(f.at(Member::feed_width)); }
bool confirm_lifecycle(const StoreFile& f) { return boolean(f.at(Member::confirm_lifecycle)).value_or(false); }
bool experimental_backlog_view(const StoreFile& f) {
  return boolean(f.at(Member::experimental_backlog_view)).value_or(false);
}
bool board_full(const StoreFile& f) { return boolean(f.at(Member::board_full)).value_or(false); }
// This switch falls back to true, unlike the other boolean readers here, so a stored 0 or null
// leaves it on.
bool card_head(const StoreFile& f) { return boolean(f.at(Member::card_head)).value_or(true); }
SidelineView sideline_view(const StoreFile& f) {
  return spelled<SidelineView>(f.at(Member::sideline_view), kSideline).value_or(SidelineView::Agents);
}
AgentGroup agent_group(const StoreFile& f) {
  return spelled<AgentGroup>(f.at(Member::agent_group), kGroup).value_or(AgentGroup::Workspace);
}
std::optional<std::string> feed_order(const StoreFile& f) { return text(f.at(Member::feed_order)); }
std::optional<std::string> open_target(const StoreFile& f) { return text(f.at(Member::open_target)); }
std::optional<std::string> bell_seen_at(const StoreFile& f) { return text(f.at(Member::bell_seen_at)); }
std::vector<std::string> manual_order(const StoreFile& f) { return strings(f.at(Member::manual_order)); }
std::vector<std::string> pinned(const StoreFile& f) { return strings(f.at(Member::pinned)); }

std::map<std::string, std::string> messages_read_marks(const StoreFile& f) {
  std::map<std::string, std::string> out;
  const auto& v = f.at(Member::messages_read_marks);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, e] : v->items()) {
    // One mark that is not a string discards them all, including those already copied.
    if (!e.is_string()) return {};
    out[k] = e.get<std::string>();
  }
  return out;
}

// Both fields must be present and valid, otherwise the complete default layout is returned. A
// layout with good columns and a bad focus_pct does not keep its columns.
BoardLayout board_layout(const StoreFile& f) {
  const auto& v = f.at(Member::board_layout);
  if (!v || !v->is_object() || !v->contains("columns") || !v->contains("focus_pct")) return {};
  auto pct = u16(std::optional<Json>((*v)["focus_pct"]));
  const Json& cols = (*v)["columns"];
  if (!pct || !cols.is_array()) return {};
  BoardLayout out;
  // A new BoardLayout starts with the six default columns. Without this clear the stored ones
  // would be appended to them, and a stored empty list could not be read back as empty.
  out.columns.clear();
  for (const auto& c : cols) {
    if (!c.is_string()) return {};
    out.columns.push_back(c.get<std::string>());
  }
  out.focus_pct = *pct;
  return out;
}

// Missing fields are allowed and stay unset, but a field of the wrong type rejects the whole
// query. nullopt therefore means nothing usable is stored, while an empty object gives a present
// query with no fields set.
std::optional<BoardQueryPrefs> board_query(const StoreFile& f) {
  const auto& v = f.at(Member::board_query);
  if (!v || !v->is_object()) return std::nullopt;
  BoardQueryPrefs out;
  // Each pair is copied, but its second half points into `out`, so assigning through slot fills
  // the result directly.
  for (auto [key, slot] : {std::pair{"lanes", &out.lanes}, std::pair{"view", &out.view}, std::pair{"q", &out.q},
                           std::pair{"sel", &out.sel}}) {
    if (!v->contains(key)) continue;
    const Json& m = (*v)[key];
    if (!m.is_string()) return std::nullopt;
    *slot = m.get<std::string>();
  }
  if (v->contains("sets")) {
    const Json& sets = (*v)["sets"];
    if (!sets.is_object()) return std::nullopt;
    for (const auto& [name, values] : sets.items()) {
      if (!values.is_array()) return std::nullopt;
      // Creating the entry before the loop keeps the name of a set whose array is empty.
      auto& list = out.sets[name];
      for (const auto& e : values) {
        if (!e.is_string()) return std::nullopt;
        list.push_back(e.get<std::string>());
      }
    }
  }
  return out;
}

OrgMode org_mode(const StoreFile& f) {
  // save_org_prefs has its own copy of this table and of the sessions one below. The copies must
  // stay in step, or a saved mode would read back as another one or as the fallback.
  static constexpr std::array<std::string_view, 3> kModes{"tree", "table", "graph"};
  return spelled<OrgMode>(f.at(Member::org_mode), kModes).value_or(OrgMode::Tree);
}

OrgSessions org_sessions(const StoreFile& f) {
  static constexpr std::array<std::string_view, 3> kSessions{"current", "former", "all"};
  return spelled<OrgSessions>(f.at(Member::org_sessions), kSessions).value_or(OrgSessions::Current);
}

std::pair<OrgMode, OrgSessions> load_org_prefs(const fs::path& file) {
  // Both values come from a single read, so they belong to the same state of the file.
  const StoreFile f = read_raw(file);
  return {org_mode(f), org_sessions(f)};
}

// The ordered JSON type keeps insertion order, so equal content gives equal text. The version is
// written as 1 whatever f.version holds.
std::string serialise(const StoreFile& f) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["sections"] = f.sections.is_object() ? f.sections : Json::object();
  for (size_t i = 0; i < kMembers; ++i) {
    auto m = static_cast<Member>(i);
    // Unset members are left out, except feed_order and open_target, which are written as null.
    // Raw values go out unchecked, so one that its reader would refuse is still preserved.
    if (f.members[i])
      doc[std::string(kKeys[i])] = *f.members[i];
    else if (m == Member::feed_order || m == Member::open_target)
      doc[std::string(kKeys[i])] = nullptr;
  }
  return doc.dump(2) + "\n";
}

namespace {

// One locked read-modify-write: `change` edits the fresh read.
template <class Change>
Saved write_protocol(const fs::path& file, Change&& change) {
  std::error_code ec;
  // The error code is not examined; the outcome is decided by the lock and the write below.
  fs::create_directories(file.parent_path(), ec);
  fs::path lock_path = file;
  // += extends the file name itself, giving "mux-view.json.lock" beside the document, where /=
  // would add a path component.
  lock_path += ".lock";
  // Five tries twenty milliseconds apart.
  auto lock = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(80), std::chrono::milliseconds(20));
  if (!lock) return Saved::Dropped;
  // The read has to follow the lock. Reading earlier would let another client store a change in
  // between, which this write would then overwrite with old values.
  StoreFile cur = read_raw(file);
  // Missing passes this check, so the first save starts from an empty StoreFile and creates the
  // document.
  if (cur.state == ReadState::Unreadable) return Saved::Unreadable;
  change(cur);
  cur.version = 1;
  std::string bytes;
  // dump throws when a string is not valid UTF-8. Serialising before the file is touched leaves
  // the stored document as it was.
  try {
    bytes = serialise(cur);
  } catch (const std::exception&) {
    return Saved::Dropped;
  }
  if (!atomic_file::write_file_atomic(file, bytes, 0644)) return Saved::Dropped;
  return Saved::Stored;
}

Json sort_json(AgentSort s) {
  Json o = Json::object();
  o["column"] = std::string(spelling(s.column));
  o["direction"] = s.descending ? "descending" : "ascending";
  return o;
}

// Starting from an explicit array makes an empty list store as [] and not as null, which would
// read back as unset.
Json list_json(const std::vector<std::string>& names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

}  // namespace

// All the values go into one write, so related members change together. Each value replaces its
// member whole, without a type check; a null is written as null and reads back as unset.
Saved save_members(const fs::path& file, const std::vector<std::pair<Member, Json>>& values) {
  return write_protocol(file, [&](StoreFile& f) {
    for (const auto& [m, v] : values) f.members[static_cast<size_t>(m)] = v;
  });
}

Saved save_width(const fs::path& file, uint16_t w) { return save_members(file, {{Member::width, w}}); }
Saved save_feed_width(const fs::path& file, uint16_t w) { return save_members(file, {{Member::feed_width, w}}); }
Saved save_prefs(const fs::path& file, Density d, AgentSort s) {
  return save_members(file, {{Member::density, std::string(spelling(d))}, {Member::sort, sort_json(s)}});
}
Saved save_preset(const fs::path& file, Density d, AgentSort s, uint16_t w) {
  return save_members(file,
                      {{Member::density, std::string(spelling(d))}, {Member::sort, sort_json(s)}, {Member::width, w}});
}
Saved save_agent_group(const fs::path& file, AgentGroup g) {
  return save_members(file, {{Member::agent_group, std::string(spelling(g))}});
}
Saved save_card_head(const fs::path& file, bool on) { return save_members(file, {{Member::card_head, on}}); }
Saved save_manual_order(const fs::path& file, const std::vector<std::string>& names) {
  return save_members(file, {{Member::manual_order, list_json(names)}});
}
Saved save_pinned(const fs::path& file, const std::vector<std::string>& names) {
  return save_members(file, {{Member::pinned, list_json(names)}});
}
Saved save_sideline_view(const fs::path& file, SidelineView v) {
  return save_members(file, {{Member::sideline_view, std::string(spelling(v))}});
}
Saved save_confirm_lifecycle(const fs::path& file, bool on) {
  return save_members(file, {{Member::confirm_lifecycle, on}});
}
// Loading takes no lock; only the write path does.
std::optional<BoardQueryPrefs> load_board_query(const fs::path& file) { return board_query(read_raw(file)); }
BoardLayout load_board_layout(const fs::path& file) { return board_layout(read_raw(file)); }

// Unset fields are omitted, but sets is always written: a query with only q = "x" becomes
// {"q":"x","sets":{}}. The earlier stored query is replaced, not merged, so omitted fields are
// cleared.
Saved save_board_query(const fs::path& file, const BoardQueryPrefs& p) {
  Json v = Json::object();
  if (p.lanes) v["lanes"] = *p.lanes;
  if (p.view) v["view"] = *p.view;
  if (p.q) v["q"] = *p.q;
  Json sets = Json::object();
  for (const auto& [name, values] : p.sets) sets[name] = values;
  v["sets"] = std::move(sets);
  if (p.sel) v["sel"] = *p.sel;
  return save_members(file, {{Member::board_query, std::move(v)}});
}

Saved save_board_layout(const fs::path& file, const BoardLayout& l) {
  Json v = Json::object();
  v["columns"] = l.columns;
  v["focus_pct"] = l.focus_pct;
  return save_members(file, {{Member::board_layout, std::move(v)}});
}

Saved save_board_full(const fs::path& file, bool on) { return save_members(file, {{Member::board_full, on}}); }
Saved save_experimental_backlog_view(const fs::path& file, bool on) {
  return save_members(file, {{Member::experimental_backlog_view, on}});
}

Saved save_org_prefs(const fs::path& file, OrgMode mode, OrgSessions who) {
  static constexpr std::array<const char*, 3> kModes{"tree", "table", "graph"};
  static constexpr std::array<const char*, 3> kSessions{"current", "former", "all"};
  return save_members(file, {{Member::org_mode, std::string(kModes[static_cast<size_t>(mode)])},
                             {Member::org_sessions, std::string(kSessions[static_cast<size_t>(who)])}});
}

// Merges by wire key: sections not in the map keep their stored values, so leaving an entry out
// does not delete it.
Saved save(const fs::path& file, const SectionMap& map) {
  // Returns before the lock and the read, so an empty map reports Stored whatever condition the
  // file is in.
  if (map.empty()) return Saved::Stored;
  return write_protocol(file, [&](StoreFile& f) {
    if (!f.sections.is_object()) f.sections = Json::object();
    for (const auto& [k, v] : map) f.sections[k.wire()] = std::string(spelling(v));
  });
}

}  // namespace jiv::view_store
