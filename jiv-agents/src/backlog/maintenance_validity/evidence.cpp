/*
 * Builds the evidence packet of one backlog node from the node itself, the other rows and the
 * lookup functions the caller passes in. `collect_evidence` copies the node's own fields, then
 * adds graph, plan, pull-request, path, symbol and retro items in that order. Paths and symbols
 * are drawn from the idea text by pattern and then put to the lookups; a lookup that is absent or
 * fails is noted as unavailable. The order of insertion matters, because a packet over the cap
 * loses items from the back. The fingerprint depends on the node's fields alone, so changes in the
 * evidence leave it as it was.
 */
#include "backlog/maintenance_validity/evidence.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "backlog/maintenance_validity/internal/common.h"
#include "backlog/maintenance_validity/internal/patterns.h"
#include "backlog/maintenance_validity/writers.h"
#include "backlog/ready/row_helpers.h"
#include "base/digest/sha256.h"
#include "base/text/text.h"

namespace jiv::backlog::validity {

using json_text::Json;

namespace {

constexpr std::size_t kMaxPaths = 8, kMaxSymbols = 6, kDetailsCut = 512;

const Json* field(const Json& row, std::string_view key) { return backlog_ready::row_member(row, key); }

// A value that fails the truthy test gives an empty string, not its printed form. A truthy value
// that is not a string is still turned into text.
std::string truthy_text(const Json& row, std::string_view key) {
  const Json* v = field(row, key);
  return backlog_ready::truthy(v) ? py_str(v) : std::string();
}

// Stricter than `truthy_text`: a value of another type counts as absent.
std::optional<std::string> string_field(const Json& row, std::string_view key) {
  const Json* v = field(row, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Calls `fn` on successive matches until it returns false. A failed search ends the walk just as
// having no further match does.
template <typename Fn>
void each_match(const regex::Regex& re, const std::string& text, Fn&& fn) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = re.find(text, at);
    if (!m || !*m) return;
    if (!fn(**m)) return;
    // An empty match must still move the position on by one, or the same match would be found
    // forever.
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
}

}  // namespace

// Replacing in place keeps the item's position, and so its turn when items are dropped for size.
void EvidencePacket::insert(const std::string& id, std::string text) {
  for (auto& item : evidence)
    if (item.first == id) {
      item.second = std::move(text);
      return;
    }
  evidence.emplace_back(id, std::move(text));
}

bool EvidencePacket::has(const std::string& id) const {
  return std::any_of(evidence.begin(), evidence.end(), [&](const auto& item) { return item.first == id; });
}

Json EvidencePacket::to_json() const {
  Json items = Json::object();
  // Items become object keys here, so a repeated id would collapse into one; `insert` keeps them
  // unique.
  for (const auto& [id, text] : evidence) items[id] = text;
  Json out = Json::object();
  out["node_id"] = node_id;
  out["fingerprint"] = fingerprint;
  out["title"] = title;
  out["details"] = details;
  out["project"] = project ? Json(*project) : Json();
  out["cwd"] = cwd ? Json(*cwd) : Json();
  out["age_days"] = age_days;
  out["evidence"] = std::move(items);
  out["unavailable"] = unavailable;
  return out;
}

// Serializes the whole packet on each call, so the result always reflects the current fields.
std::size_t EvidencePacket::size() const {
  std::string text;
  write_compact(to_json(), false, false, text);
  return text.size();
}

std::string node_fingerprint(const Json& node) {
  // Adding or removing a key changes the fingerprint of every node, even of nodes that lack the
  // field.
  static constexpr const char* kKeys[] = {"id",         "title",     "details",  "description",  "project",      "cwd",
                                          "created_at", "plan_path", "pr_number", "progress", "superseded_by"};
  Json basis = Json::object();
  for (const char* key : kKeys) {
    const Json* v = node.is_object() ? field(node, key) : nullptr;
    // An absent field and an explicit null hash alike, and a node that is not an object hashes as
    // if all fields were null.
    basis[key] = v ? *v : Json();
  }
  std::string text;
  write_compact(basis, true, false, text);
  return digest::hex(digest::sha256(text));
}

bool is_retro_triage_node(const Json& node) {
  // Reads only `details`; the fallback to `description` in `collect_evidence` does not apply here.
  const std::string details = text::utf8_lossy(node.is_object() ? truthy_text(node, "details") : std::string());
  auto found = patterns::retro_trailer().search(details);
  return found && *found;
}

std::vector<std::string> extract_paths(const std::string& raw) {
  const std::string text = text::utf8_lossy(raw);
  std::vector<std::string> out;
  each_match(patterns::paths(), text, [&](const regex::Match& m) {
    // Sentence punctuation can cling to a match: "src/a.rs)," loses the comma, then the bracket,
    // and stops at the s.
    std::string path(m.str());
    while (!path.empty() && std::string_view(",.):;").find(path.back()) != std::string_view::npos) path.pop_back();
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    // Only distinct paths count toward the limit, and reaching it stops the search.
    return out.size() < kMaxPaths;
  });
  return out;
}

std::vector<std::string> extract_symbols(const std::string& raw) {
  const std::string text = text::utf8_lossy(raw);
  std::vector<std::string> out;
  each_match(patterns::symbols(), text, [&](const regex::Match& m) {
    std::string symbol(text::trim(*m.group(1), text::Blanks::Unicode));
    // Text holding a slash is left to `extract_paths`.
    if (!symbol.empty() && symbol.find('/') == std::string::npos &&
        std::find(out.begin(), out.end(), symbol) == out.end())
      out.push_back(std::move(symbol));
    return out.size() < kMaxSymbols;
  });
  return out;
}

EvidencePacket collect_evidence(const Json& node, const std::vector<Json>& rows, std::int64_t now_ms,
                                const std::optional<PathTest>& path_test, const SearchSource& search,
                                const RetroSource& retro) {
  EvidencePacket p;
  const Json empty = Json::object();
  // A node that is not an object is read as an empty one, so the rest needs no type checks on it.
  const Json& row = node.is_object() ? node : empty;
  p.node_id = py_str(field(row, "id"));
  p.title = truthy_text(row, "title");
  p.details = truthy_text(row, "details");
  if (p.details.empty()) p.details = truthy_text(row, "description");
  // A missing or unreadable date leaves the age at -1. Days are floored, so 36 hours count as 1.
  if (auto created = string_field(row, "created_at"))
    if (auto ms = backlog_ready::parse_iso_str(*created)) p.age_days = common::floor_div(now_ms - *ms, common::kDayMs);
  p.fingerprint = node_fingerprint(row);
  p.project = string_field(row, "project");
  p.cwd = string_field(row, "cwd");

  if (const Json* blocked = field(row, "blocked_by"); blocked && blocked->is_array()) {
    std::vector<std::string> ids;
    for (const auto& e : *blocked)
      if (e.is_string()) ids.push_back(e.get<std::string>());
    if (!ids.empty()) {
      // Sorting makes the text independent of the order in which the row lists its blockers.
      std::sort(ids.begin(), ids.end());
      p.insert("graph:blocked_by", fmt::format("{}", fmt::join(ids, ", ")));
    }
  }

  const std::string own_title = normalize_title(field(row, "title"));
  // Without this test, all untitled rows would match one another.
  if (!own_title.empty()) {
    const std::optional<std::string> own_id = string_field(row, "id");
    // The pointers refer into `rows`, which must stay unchanged until the loop below is done.
    std::vector<std::pair<std::string, const Json*>> matches;  // id, first row with it
    std::set<std::string> seen;
    for (const auto& other : rows) {
      if (!other.is_object()) continue;
      auto id = string_field(other, "id");
      if (!id || id->empty() || id == own_id) continue;
      if (normalize_title(field(other, "title")) != own_title) continue;
      if (seen.insert(*id).second) matches.emplace_back(*id, &other);
    }
    // Sorted by id, so the order of `rows` does not affect the packet.
    std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, other] : matches) {
      std::string status = truthy_text(*other, "status");
      p.insert("graph:title-match:" + id, status.empty() ? "unknown" : status);
    }
  }

  if (auto plan = string_field(row, "plan_path"); plan && !plan->empty()) p.insert("pr:plan", *plan);
  if (const Json* pr = field(row, "pr_number"); backlog_ready::truthy(pr)) p.insert("pr:number", py_str(pr));

  // Searched before any cut, so names late in long details still count.
  const std::string idea_text = p.title + "\n" + p.details;
  if (path_test) {
    for (const auto& path : extract_paths(idea_text)) p.insert("path:" + path, (*path_test)(path) ? "exists" : "missing");
  } else {
    p.unavailable.emplace_back("path");
  }
  if (search) {
    for (const auto& symbol : extract_symbols(idea_text)) {
      // A count of zero is still evidence ("0 matches"); only a failed search goes to unavailable.
      if (auto count = search(symbol))
        p.insert("git:" + symbol, fmt::format("{} matches", *count));
      else
        p.unavailable.push_back("git:" + symbol);
    }
  } else {
    p.unavailable.emplace_back("git");
  }

  // Retro items are taken only under the pr: and git: prefixes. If none qualifies, the source is
  // listed as unavailable even though it answered.
  if (is_retro_triage_node(row)) {
    bool added = false;
    if (retro)
      for (auto& [id, text] : retro(row))
        if (id.rfind("pr:", 0) == 0 || id.rfind("git:", 0) == 0) {
          p.insert(id, std::move(text));
          added = true;
        }
    if (!added) p.unavailable.emplace_back("retro");
  }

  // Details are shortened first, and items go only if that is not enough, the last inserted first.
  // The fingerprint was taken from the row earlier, so the cut does not alter it.
  if (p.size() > kPacketCap) {
    bool cut = false;
    std::string head = common::first_chars(p.details, kDetailsCut, &cut);
    if (cut) p.details = head + common::kTruncated;
    while (p.size() > kPacketCap && !p.evidence.empty()) p.evidence.pop_back();
  }
  return p;
}

}  // namespace jiv::backlog::validity
