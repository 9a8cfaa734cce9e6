/*
 * Turns parked panes into display lines and JSON, and compares two beats to announce holders that
 * were not parked before. The JSON that `to_json` writes is read back by the other functions,
 * which skip members of the wrong type instead of throwing. An announcement takes the names to
 * compare from `prompt_parked` but its text from `prompt_parked_rows`, so a beat's data needs
 * both.
 */
#include "checkin/records/prompt_parked.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <iostream>

#include "base/text/text.h"
#include "checkin/records/records.h"
#include "mail/announce/announce.h"

namespace jiv::lead_checkin::prompt_parked {

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string ParkedRow::line() const {
  // With no prompt text the rule id stands in, so the line still tells what was matched.
  const std::string& head = prompt_head.empty() ? rule_id : prompt_head;
  const std::string pane = std::to_string(pane_id);
  std::string out = "WAITING ON APPROVAL: " + without_controls(holder) + " (" + without_controls(harness) + ") pane " +
                    pane + " " + without_controls(head);
  // The printed command is meant for a shell, so the key passes through `command_word`: `1` stays
  // bare, while `$(id)` comes out in single quotes and is not expanded.
  if (answer_key)
    out += " - answer with: jiv mux pane send " + pane + " --raw " + command_word(*answer_key);
  else
    out += " - no numbered menu; focus or attach to answer";
  return out;
}

Json ParkedRow::to_json() const {
  Json out = Json::object();
  out["holder"] = holder;
  out["harness"] = harness;
  out["pane_id"] = pane_id;
  out["rule_id"] = rule_id;
  out["prompt_head"] = prompt_head;
  out["answer_key"] = answer_key ? Json(*answer_key) : Json(nullptr);
  // Stored beside the fields it is built from, so that `lines` and `announce_entries` need not
  // rebuild the row.
  out["line"] = line();
  return out;
}

void sort_rows(std::vector<ParkedRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ParkedRow& a, const ParkedRow& b) {
    if (a.holder != b.holder) return a.holder < b.holder;
    return a.pane_id < b.pane_id;
  });
}

std::set<std::string> parked_workers(const Json* value) {
  std::set<std::string> out;
  const Json* rows = value ? member(*value, "rows") : nullptr;
  if (rows == nullptr || !rows->is_array()) return out;
  for (const auto& row : *rows)
    if (const Json* h = member(row, "holder"); h && h->is_string()) out.insert(h->get<std::string>());
  return out;
}

std::vector<std::string> lines(const Json& value) {
  std::vector<std::string> out;
  const Json* rows = member(value, "rows");
  if (rows == nullptr || !rows->is_array()) return out;
  for (const auto& row : *rows)
    if (const Json* l = member(row, "line"); l && l->is_string()) out.push_back(l->get<std::string>());
  return out;
}

Announce announce_to_all() {
  return [](const std::string& from, const std::string& subject, const std::string& body) {
    return announce::announce_all(from, subject, body);
  };
}

void announce_entries(const Json& data, const Json* previous, const Announce& send, std::ostream& warn) {
  const auto now = parked_workers(member(data, "prompt_parked"));
  const auto before = previous ? parked_workers(member(*previous, "prompt_parked")) : std::set<std::string>{};
  std::set<std::string> fresh;
  // `set_difference` needs sorted input, which the sets give. With {b, c} now and {a, b} before,
  // only c is fresh. A holder that leaves for one beat and returns counts as new again.
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(fresh, fresh.end()));
  if (fresh.empty()) return;
  const Json* rows = member(data, "prompt_parked_rows");
  if (rows == nullptr || !rows->is_array()) return;
  for (const auto& row : *rows) {
    const Json* h = member(row, "holder");
    // Freshness belongs to the holder, not the pane: a new holder with two rows gets two
    // announcements, and one that was already parked gets none for a further pane.
    if (h == nullptr || !h->is_string() || !fresh.contains(h->get<std::string>())) continue;
    const auto& holder = h->get_ref<const std::string&>();
    const Json* l = member(row, "line");
    // The line comes from JSON and may hold anything, so it is escaped here too; a raw newline
    // would break the one-line body.
    const std::string body = without_controls(l && l->is_string() ? l->get_ref<const std::string&>() : holder);
    auto sent = send("jiv/prompt-parked", "waiting on approval: " + without_controls(holder), body);
    if (!sent) warn << "jiv-agents lead-checkin: prompt-parked announce failed: " << without_controls(sent.error()) << "\n";
  }
}

void announce_entries(const Json& data, const Json* previous) {
  announce_entries(data, previous, announce_to_all(), std::cerr);
}

}  // namespace jiv::lead_checkin::prompt_parked
