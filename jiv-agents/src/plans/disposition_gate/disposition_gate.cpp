/*
 * Folds a chain of attestations, oldest first, into the last report and the last disposition of
 * each finding key, then judges each pair. Events are first reduced to ChainLink values, and both
 * entry points share the one judging pass over those. Links and the collected findings only point
 * into the JSON, so the events must outlive the call. Values of the wrong type count as absent and
 * do not throw. The result lists the truncation blocker first, then findings in the order they
 * were first reported.
 */
#include "plans/disposition_gate/disposition_gate.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "base/json_text/json_text.h"

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::plans::disposition {

namespace {

using json = json_text::Json;

// The view points into the JSON value's own string and lasts no longer than it. Missing,
// non-string and empty all come back empty, so callers cannot tell them apart.
std::string_view text_at(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const json* array_at(const json& event, const char* key) {
  if (!event.is_object()) return nullptr;
  auto d = event.find("data");
  if (d == event.end() || !d->is_object()) return nullptr;
  auto it = d->find(key);
  if (it == d->end() || !it->is_array()) return nullptr;
  return &*it;
}

bool confirmed(const json& finding) { return text::ascii_iequals(text::trim(text_at(finding, "verdict")), "confirmed"); }

std::string category(const json& finding) { return text::unicode_lower(text::trim(text_at(finding, "category"))); }

bool exempt(const json& finding) {
  // The flag must be the boolean true; the string "true" does not count. A confirmed finding is
  // never exempt, however minor its category.
  auto r = finding.find("has_required_fields");
  if (r == finding.end() || !r->is_boolean() || !r->get<bool>() || confirmed(finding)) return false;
  static constexpr std::string_view kMinor[] = {"nit",    "docs",   "typo",          "style",
                                                "naming", "formatting", "test-coverage", "simplification"};
  std::string c = category(finding);
  for (std::string_view m : kMinor) {
    if (c == m) return true;
  }
  return false;
}

// The latest report of one key. The position and head say which later links can count as a review
// of its fix.
struct Known {
  std::string key;
  const json* finding = nullptr;
  std::size_t position = 0;
  std::string head;
};

}  // namespace

bool hard_finding(const json& finding) {
  if (!confirmed(finding)) return false;
  std::string c = category(finding);
  return c == "security" || c == "correctness";
}

std::vector<DispositionBlocker> disposition_blockers_on_chain(const std::vector<json>& chain) {
  std::vector<ChainLink> links;
  links.reserve(chain.size());
  for (const json& ev : chain) {
    ChainLink link;
    // An event that is no object still adds an empty link, so positions in the links match those
    // in the chain.
    if (ev.is_object()) {
      auto d = ev.find("data");
      if (d != ev.end() && d->is_object()) {
        auto t = d->find("findings_truncated");
        link.truncated = t != d->end() && t->is_boolean() && t->get<bool>();
        link.head = text_at(*d, "head_sha");
      }
    }
    link.findings = array_at(ev, "findings");
    link.dispositions = array_at(ev, "dispositions");
    links.push_back(link);
  }
  return disposition_blockers_on_links(links);
}

std::vector<DispositionBlocker> disposition_blockers_on_links(const std::vector<ChainLink>& chain) {
  std::vector<DispositionBlocker> out;
  if (chain.empty()) return out;
  bool truncated = false;
  std::vector<Known> known;
  std::unordered_map<std::string, std::size_t> index;
  std::unordered_map<std::string, std::pair<std::string, std::string>> dispositions;
  for (std::size_t pos = 0; pos < chain.size(); ++pos) {
    const ChainLink& link = chain[pos];
    // One shortened list anywhere in the chain keeps this set; later complete lists do not clear
    // it.
    truncated = truncated || link.truncated;
    if (link.findings != nullptr && link.findings->is_array()) {
      for (const json& f : *link.findings) {
        std::string_view key = text_at(f, "finding_key");
        if (key.empty()) continue;
        // The map holds a slot number and not a pointer, because known may reallocate as it grows.
        // A repeated key reuses its slot and so keeps its first place in the result.
        auto [it, fresh] = index.try_emplace(std::string(key), known.size());
        if (fresh) known.push_back({std::string(key), nullptr, 0, {}});
        Known& k = known[it->second];
        // A newer report replaces the verdict, category, position and head together, so a fix made
        // before it needs a link with another head after this one.
        k.finding = &f;
        k.position = pos;
        k.head = std::string(link.head);
      }
    }
    if (link.dispositions != nullptr && link.dispositions->is_array()) {
      for (const json& d : *link.dispositions) {
        std::string_view key = text_at(d, "finding_key");
        if (key.empty()) continue;
        // The last disposition wins, whichever link it came from: a reasoned decline followed by
        // "fixed" is judged as fixed.
        dispositions[std::string(key)] = {std::string(text_at(d, "disposition")), std::string(text_at(d, "reason"))};
      }
    }
  }
  if (truncated) out.push_back({"(truncated remainder)", "truncated-remainder", true});
  for (const Known& k : known) {
    const json& f = *k.finding;
    if (exempt(f)) continue;
    std::string blocker;
    auto d = dispositions.find(k.key);
    if (d == dispositions.end()) {
      blocker = "open";
    } else if (d->second.first == "fixed") {
      bool reviewed = false;
      // With k reported at position 0 on h1 and fixed at position 1 on h1, no head differs and the
      // fix stays unreviewed. A further link on h2 clears it.
      for (std::size_t later = k.position + 1; later < chain.size() && !reviewed; ++later) {
        reviewed = chain[later].head != k.head;
      }
      if (reviewed) continue;
      blocker = "fixed-unreviewed";
    } else if (d->second.first == "declined") {
      if (!text::trim(d->second.second).empty()) continue;
      blocker = "declined-without-reason";
    } else {
      // Disposition words are compared exactly, so "Fixed" or an empty word leaves the finding
      // open.
      blocker = "open";
    }
    out.push_back({k.key, blocker, hard_finding(f)});
  }
  return out;
}

}  // namespace jiv::plans::disposition
