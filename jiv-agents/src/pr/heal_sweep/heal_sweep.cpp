/*
 * Reads back what earlier sweeps recorded and turns pull request listings and check lists into
 * values that can be compared with it. last_sweep_states replays the journal's ticks for one root,
 * open_pr_sweeps flattens listing pages into entries, and checks_digest reduces a check list to
 * one hash. Input of the wrong shape is skipped or gives none instead of raising an error.
 */
#include "pr/heal_sweep/heal_sweep.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::heal_sweep {

using json_text::Json;

Json to_json(const PrSweepState& s) {
  Json o = Json::object();
  o["head"] = s.head;
  o["digest"] = s.digest;
  return o;
}

std::map<std::string, PrSweepState> last_sweep_states(const std::filesystem::path& journal, const std::string& root) {
  (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = {"pr_heal_tick"};
  auto rows = event_store::query_events(journal, q);
  std::map<std::string, PrSweepState> last;
  if (!rows) return last;
  for (const auto& row : *rows) {
    // With exceptions turned off, a line that is not JSON comes back discarded and is skipped, so
    // one bad row does not end the scan.
    Json ev = Json::parse(row.line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) continue;
    auto r = data->find("root");
    auto states = data->find("pr_states");
    if (r == data->end() || !r->is_string() || r->get<std::string>() != root) continue;
    if (states == data->end() || !states->is_object()) continue;
    // Built apart and moved over `last` at the end, so a later tick replaces the earlier map whole
    // and a pull request it leaves out is forgotten. Rows refused above leave `last` as it was.
    std::map<std::string, PrSweepState> fresh;
    for (const auto& [number, v] : states->items()) {
      if (!v.is_object()) continue;
      auto h = v.find("head");
      auto d = v.find("digest");
      if (h == v.end() || d == v.end() || !h->is_string() || !d->is_string()) continue;
      fresh[number] = PrSweepState{h->get<std::string>(), d->get<std::string>()};
    }
    last = std::move(fresh);
  }
  return last;
}

namespace {

void add_entry(const Json& pr, std::vector<SweepEntry>& out) {
  if (!pr.is_object()) return;
  auto n = pr.find("number");
  if (n == pr.end() || !n->is_number_integer()) return;
  // Signed and unsigned integers are each read in their own type, so a number beyond the int64
  // range keeps its digits; -3 is dropped, and 4.5 was already refused as no integer.
  if (n->is_number_unsigned() || n->get<std::int64_t>() >= 0) {
    SweepEntry e;
    e.number = n->is_number_unsigned() ? std::to_string(n->get<std::uint64_t>()) : std::to_string(n->get<std::int64_t>());
    const Json* head = nullptr;
    if (auto h = pr.find("head"); h != pr.end() && h->is_object())
      if (auto s = h->find("sha"); s != h->end() && s->is_string()) head = &*s;
    if (head) e.head = head->get<std::string>();
    e.pr = pr;
    out.push_back(std::move(e));
  }
}

}  // namespace

std::vector<SweepEntry> open_pr_sweeps(const std::vector<Json>& pages) {
  std::vector<SweepEntry> out;
  for (const auto& page : pages) {
    if (page.is_array()) {
      for (const auto& pr : page) add_entry(pr, out);
    } else {
      // add_entry ignores whatever is not an object, so a page that is plain text adds nothing.
      add_entry(page, out);
    }
  }
  return out;
}

std::vector<std::string> open_pr_numbers(const std::vector<SweepEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.number);
  return out;
}

std::optional<std::string> checks_digest(const Json& checks) {
  Json latest = check_supersession::latest_per_name(checks);
  if (!latest.is_array()) return std::nullopt;
  // A missing or non-text field reads as empty, so an odd row still counts towards the digest
  // instead of vanishing from it.
  auto text_at = [](const Json& row, const char* key) {
    if (!row.is_object()) return std::string();
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> lines;
  for (const auto& row : latest) lines.push_back(text_at(row, "name") + '\x1f' + text_at(row, "bucket"));
  // Takes the listing order out of the digest; without it the same checks in another order would
  // look like a change.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return digest::hex(digest::sha256(joined));
}

}  // namespace jiv::heal_sweep
