/*
 * Boils a process table down to at most three named groups of outside load, and keeps one question
 * record as JSON on disk. Rows first pass through excluded_pids; the survivors are summed under
 * the name app_group_name gives them, then ranked by CPU. The record leaves through ask_text and
 * write_pending and returns through pending_ask and parse_ask, with ask_path naming the file both
 * times. Nothing is cached between calls, so the file is the only shared state. A key renamed or
 * retyped in the writer needs the same change in the parser, which refuses a whole record over one
 * bad field.
 */
#include "daemon/machine_watch/ask.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "base/json_text/json_text.h"
#include "home/state_layout/state_layout.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::machine_load::ask {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::size_t kAskCap = std::size_t{1} << 20;

// The view points into the caller's text and must not outlive it. For "  node\tserver.js" the word
// starts at 2 and ends at 6, giving "node"; a text of blanks only gives an empty view.
std::string_view first_word(std::string_view command) {
  const auto ws = " \t\n\r\f\v";
  const auto b = command.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = command.find_first_of(ws, b);
  return command.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

std::string_view last_piece(std::string_view s) {
  const auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// This system's own programs: jiv, jiv-agents, jiv-agents-daemon, jiv-agents-worker.
bool own_program(std::string_view command) {
  // Only the program itself is tested, not its arguments: "/usr/local/bin/jiv-agents-daemon
  // --serve" is cut to "jiv-agents-daemon" and matches. The test is a bare prefix, so "jivx"
  // counts as well, while "ji" is too short.
  const auto base = last_piece(first_word(command));
  return base.size() >= 3 && base.substr(0, 3) == "jiv";
}

}  // namespace

// The fields are filled by position, so the order of declaration in StoredGroup matters here.
StoredGroup stored(const OutsideGroup& g) { return StoredGroup{g.name, g.pids, g.cpu_pct, g.rss_kb, g.bundle}; }

std::optional<std::string> app_bundle(std::string_view command) {
  // The first match wins, so a simulator nested inside Xcode.app is counted under Xcode.
  const auto at = command.find(".app/Contents/");
  if (at == std::string_view::npos) return std::nullopt;
  const auto prefix = command.substr(0, at);
  // A blank alone is allowed, since "/Applications/Google Chrome" is one path. A blank followed by
  // a slash means a second path has begun: in "/usr/bin/python3
  // /Applications/Tool.app/Contents/..." the bundle is only an argument, and the group is python3.
  if (prefix.find(" /") != std::string_view::npos) return std::nullopt;
  return std::string(last_piece(prefix));
}

std::string app_group_name(std::string_view command) {
  if (auto b = app_bundle(command)) return *b;
  return std::string(last_piece(first_word(command)));
}

std::unordered_set<std::uint32_t> excluded_pids(const std::vector<census::ProcRow>& rows,
                                               const std::set<std::uint32_t>& fleet) {
  // Fleet pids go in even when no row carries them, so children that still name such a parent are
  // caught too.
  std::unordered_set<std::uint32_t> excluded(fleet.begin(), fleet.end());
  for (const auto& r : rows)
    if (own_program(r.command)) excluded.insert(r.pid);
  // Whole passes until one adds nothing, so children listed before their parents are caught.
  if (!excluded.empty()) {
    // With fleet {10} and rows 30 (parent 20), 20 (parent 10), 10, the first pass adds 20, the
    // second adds 30 and the third adds nothing and ends the loop. Each further pass needs a new
    // pid, so the rows bound the number of passes, even if parent links form a ring.
    for (bool added = true; added;) {
      added = false;
      for (const auto& r : rows)
        if (!excluded.count(r.pid) && excluded.count(r.ppid)) added = excluded.insert(r.pid).second || added;
    }
  }
  return excluded;
}

std::vector<OutsideGroup> outside_groups(const std::vector<census::ProcRow>& rows,
                                         const std::set<std::uint32_t>& fleet) {
  const auto excluded = excluded_pids(rows, fleet);
  std::map<std::string, OutsideGroup> by_name;
  for (const auto& r : rows) {
    // Pid 0 never joins a group, whatever CPU share its row shows.
    if (r.pid == 0 || excluded.count(r.pid)) continue;
    auto name = app_group_name(r.command);
    auto& g = by_name[name];
    g.name = name;
    g.cpu_pct += r.cpu_percent;
    g.rss_kb += r.rss_kib;
    // The flag is only ever raised, so one member inside a bundle marks the whole group, even if a
    // plain program of the same name shares it.
    if (app_bundle(r.command)) g.bundle = true;
    g.pids.push_back(r.pid);
  }
  std::vector<OutsideGroup> out;
  out.reserve(by_name.size());
  // The map hands the groups over in name order, and the stable sort below keeps that order among
  // equal sums. The cut to three must come after the sort, or it would keep the first names
  // instead of the heaviest groups.
  for (auto& [_, g] : by_name) out.push_back(std::move(g));
  // Only a strictly greater sum goes ahead; a NaN never does (it ranks as the
  // lowest sum, which keeps the order strict and weak).
  const auto key = [](double v) { return std::isnan(v) ? -INFINITY : v; };
  std::stable_sort(out.begin(), out.end(), [&](const OutsideGroup& a, const OutsideGroup& b) {
    return key(a.cpu_pct) > key(b.cpu_pct);
  });
  if (out.size() > 3) out.resize(3);
  return out;
}

fs::path ask_path() {
  if (auto p = env::nonempty("JIV_MACHINE_LOAD_ASK")) return *p;
  auto home = env::nonempty("HOME");
  const fs::path root = fs::path(home ? *home : std::string(".")) / ".jiv";
  return state_layout::place(root, "machine-load-ask.json");
}

std::string ask_text(const PendingAsk& a) {
  Json j = Json::object();
  j["qid"] = a.qid ? Json(*a.qid) : Json(nullptr);
  j["kind"] = a.kind;
  Json groups = Json::array();
  for (const auto& g : a.groups) {
    Json o = Json::object();
    o["name"] = g.name;
    o["cpu_pct"] = std::isfinite(g.cpu_pct) ? Json(g.cpu_pct) : Json(nullptr);
    o["rss_kb"] = g.rss_kb;
    o["bundle"] = g.bundle;
    o["pids"] = g.pids;
    groups.push_back(std::move(o));
  }
  j["groups"] = std::move(groups);
  Json paused = Json::array();
  for (const auto& [pid, start] : a.paused_pids) paused.push_back(Json::array({pid, start}));
  j["paused_pids"] = std::move(paused);
  j["asked_at"] = a.asked_at;
  j["applied"] = a.applied;
  j["declined"] = a.declined ? Json(*a.declined) : Json(nullptr);
  return json_text::compact_dumps(j, false);
}

namespace {

std::optional<std::uint64_t> as_u64(const Json& v) {
  // Negative numbers, fractions and strings are refused, not converted. Unsigned is tested first
  // so that a value above the signed 64-bit range is not forced through the signed read.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::uint32_t> as_u32(const Json& v) {
  auto n = as_u64(v);
  // Without the range check 4294967296 would wrap to pid 0.
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// A null pointer means the key is absent; a key holding JSON null still gives a pointer. The
// pointer leads into the object, which must outlive it.
const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<StoredGroup> parse_group(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* name = member(v, "name");
  const Json* cpu = member(v, "cpu_pct");
  const Json* rss = member(v, "rss_kb");
  const Json* bundle = member(v, "bundle");
  const Json* pids = member(v, "pids");
  if (!name || !cpu || !rss || !bundle || !pids) return std::nullopt;
  if (!name->is_string() || !cpu->is_number() || !bundle->is_boolean() || !pids->is_array()) return std::nullopt;
  StoredGroup g;
  g.name = name->get<std::string>();
  g.cpu_pct = cpu->get<double>();
  auto kb = as_u64(*rss);
  if (!kb) return std::nullopt;
  g.rss_kb = *kb;
  g.bundle = bundle->get<bool>();
  for (const auto& p : *pids) {
    auto pid = as_u32(p);
    if (!pid) return std::nullopt;
    g.pids.push_back(*pid);
  }
  return g;
}

}  // namespace

std::optional<PendingAsk> parse_ask(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const Json* kind = member(*v, "kind");
  const Json* groups = member(*v, "groups");
  const Json* paused = member(*v, "paused_pids");
  const Json* asked = member(*v, "asked_at");
  const Json* applied = member(*v, "applied");
  if (!kind || !groups || !paused || !asked || !applied) return std::nullopt;
  // Types are settled before any value is taken out, so a mistyped field ends as no record and
  // never reaches a conversion. Keys the parser does not know are ignored.
  if (!kind->is_string() || !groups->is_array() || !paused->is_array() || !applied->is_array()) return std::nullopt;
  PendingAsk a;
  a.kind = kind->get<std::string>();
  // For qid and declined, an absent key and a null mean the same: not set. Any other value of the
  // wrong type still refuses the record.
  if (const Json* q = member(*v, "qid"); q && !q->is_null()) {
    if (!q->is_string()) return std::nullopt;
    a.qid = q->get<std::string>();
  }
  if (const Json* d = member(*v, "declined"); d && !d->is_null()) {
    a.declined = as_u64(*d);
    if (!a.declined) return std::nullopt;
  }
  for (const auto& g : *groups) {
    auto sg = parse_group(g);
    if (!sg) return std::nullopt;
    a.groups.push_back(std::move(*sg));
  }
  for (const auto& p : *paused) {
    if (!p.is_array() || p.size() != 2) return std::nullopt;
    auto pid = as_u32(p[0]);
    auto start = as_u64(p[1]);
    if (!pid || !start) return std::nullopt;
    a.paused_pids.emplace_back(*pid, *start);
  }
  auto at = as_u64(*asked);
  if (!at) return std::nullopt;
  a.asked_at = *at;
  for (const auto& s : *applied) {
    if (!s.is_string()) return std::nullopt;
    a.applied.push_back(s.get<std::string>());
  }
  return a;
}

std::optional<PendingAsk> pending_ask() {
  auto text = safe_read::read_regular(ask_path(), kAskCap);
  if (!text) return std::nullopt;
  return parse_ask(*text);
}

void write_pending(const PendingAsk& a) {
  // A torn record would read as none and forget the paused processes.
  (void)atomic_file::write_file_atomic(ask_path(), ask_text(a), 0600);
}

}  // namespace jiv::machine_load::ask
