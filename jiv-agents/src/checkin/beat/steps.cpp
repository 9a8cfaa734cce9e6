/*
 * Holds the small steps a check-in beat is put together from: collecting readings, finding the
 * queue and the owned nodes, probing routes, looking for a scope's FAQ, and choosing the exit
 * code. The helpers that read JSON test the type of a member before using it, so an unexpected
 * shape gives an empty answer and not an exception. In watch_projection the two functions form a
 * sequence: add_data copies the overdue rows into the beat's data, and workers_suffix then words
 * them from there.
 */
#include "checkin/beat/steps.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/text/text.h"
#include "lead/termination/lead_termination.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_gather/route_gather.h"
#include "routing/route_slot/route_slot.h"
#include "teams/territory/territory.h"

namespace jiv::lead_checkin {

namespace {

namespace fs = std::filesystem;

// Returns a pointer into fold_result, so it is valid only while that value lives unchanged. Null
// covers both a fold that is not an object and one without a fold object inside.
const Json* fold_entry(const Json& fold_result) {
  if (!fold_result.is_object()) return nullptr;
  auto it = fold_result.find("fold");
  return it != fold_result.end() && it->is_object() ? &*it : nullptr;
}

// Whether a FAQ document's front matter names `scope` on its first "scope:" line.
bool faq_names_scope(std::string_view doc, std::string_view scope) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < doc.size()) {
    auto nl = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? doc.size() : nl + 1;
    std::string_view trimmed = text::trim(line);
    // The very first line must be the opening fence; a document that starts with anything else,
    // even a blank line, has no front matter.
    if (first) {
      if (trimmed != "---") return false;
      first = false;
      continue;
    }
    if (trimmed == "---") return false;
    // Tests the untrimmed line, so an indented scope: belonging to a nested entry does not match.
    if (line.rfind("scope:", 0) != 0) continue;
    std::string_view value = text::trim(line.substr(6));
    // The size test keeps a lone quote from being taken for both ends of a pair. With it, "core"
    // in quotes compares as core.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value == scope;
  }
  return false;
}

}  // namespace

// Appends exactly one reading in either case, so a failure stays visible under its name.
void push_reading(std::vector<Reading>& readings, std::string_view name, ValueOrError result) {
  if (auto* value = std::get_if<Json>(&result))
    readings.push_back(Reading::of_value(name, std::move(*value)));
  else
    readings.push_back(Reading::failed(name, std::move(std::get<std::string>(result))));
}

std::vector<std::string> split_queue(std::string_view text) { return territory::scope_members(text); }

// A file that cannot be read or parsed gives the same empty list as a manifest with an empty
// queue; callers cannot tell them apart.
std::vector<std::string> manifest_queue(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!text) return {};
  auto manifest = lead_termination::parse_lead_manifest(*text);
  return manifest ? manifest->queue : std::vector<std::string>{};
}

// Resolves each pair of difficulty and priority once and answers repeats from memo_. resolutions_
// therefore counts real resolutions, not calls.
std::optional<std::string> RouteProbe::operator()(std::string_view difficulty, std::string_view priority) {
  std::string key = std::string(difficulty) + "|" + std::string(priority);
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  Json request = Json::object();
  request["rung_base"] = "agents.profiles.target";
  request["node"] = Json::object();
  request["node"]["difficulty"] = std::string(difficulty);
  request["node"]["priority"] = std::string(priority);
  ++resolutions_;
  Json answer = route_slot::resolve_slot_payload(route_gather::fill(std::move(request), cwd_));
  std::optional<std::string> label;
  auto cand = answer.is_object() ? answer.find("candidate") : answer.end();
  if (answer.is_object() && cand != answer.end() && cand->is_object()) {
    // Both parts must be text to form a label such as harness/model; one alone gives no label.
    auto h = cand->find("harness");
    auto m = cand->find("model");
    if (h != cand->end() && h->is_string() && m != cand->end() && m->is_string())
      label = h->get<std::string>() + "/" + m->get<std::string>();
  }
  // An empty result is stored too, so a pair that has no route is not resolved again.
  memo_.emplace(std::move(key), label);
  return label;
}

std::optional<std::string> fold_team_name(const Json& fold_result) {
  const Json* entry = fold_entry(fold_result);
  if (!entry) return std::nullopt;
  auto it = entry->find("name");
  if (it == entry->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// No value means the fold had no node list to read, while an empty vector means it was read and
// yielded no ids. As in the organisation reading, only a literal false excludes a node.
std::optional<std::vector<std::string>> owned_node_ids(const Json& fold_result) {
  const Json* entry = fold_entry(fold_result);
  if (!entry) return std::nullopt;
  auto nodes = entry->find("nodes");
  if (nodes == entry->end() || !nodes->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto owned = node.find("owned");
    if (owned != node.end() && owned->is_boolean() && !owned->get<bool>()) continue;
    auto id = node.find("id");
    if (id != node.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

// True unless a matching document is found, so a directory that cannot be opened counts as
// missing.
bool faq_missing(std::string_view scope, const fs::path& faqs_dir) {
  std::error_code ec;
  fs::directory_iterator it(faqs_dir, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The size test must come before the suffix test: on a name shorter than three bytes, size() -
    // 3 would wrap and compare would throw.
    if (!text::valid_utf8(name) || name.size() < 5 || name.rfind("lead-", 0) != 0 ||
        name.compare(name.size() - 3, 3, ".md") != 0)
      continue;
    auto doc = safe_read::read_regular(it->path(), safe_read::kConfigCap);
    // A document that cannot be read is passed over, and the search goes on to the next.
    if (doc && faq_names_scope(*doc, scope)) return false;
  }
  return true;
}

// Accepts a null pointer, so a first beat with no earlier row needs no special case.
std::optional<std::string> previous_ts(const Json* previous_row) {
  if (!previous_row || !previous_row->is_object()) return std::nullopt;
  auto it = previous_row->find("ts");
  if (it == previous_row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Finish finish_checkin_text(bool emit_wanted, bool emitted, const std::optional<std::error_code>& write_error) {
  if (!write_error) {
    // A row that was wanted but not journalled is a failure even though the output was written.
    if (emit_wanted && !emitted)
      return {3,
              "lead-checkin: beat ran but no lead_checkin row was journalled; jiv agents org history will not see it"};
    return {0, {}};
  }
  // A closed pipe is forgiven only when the row was journalled, because the beat is then on record
  // although its reader left early. Without the row it gives code 3.
  if (emitted && *write_error == std::errc::broken_pipe) return {0, {}};
  return {3, "lead-checkin: stdout write failed: " + write_error->message()};
}

int finish_checkin(bool emit_wanted, bool emitted, const std::optional<std::error_code>& write_error) {
  Finish f = finish_checkin_text(emit_wanted, emitted, write_error);
  if (!f.message.empty()) std::fprintf(stderr, "%s\n", f.message.c_str());
  return f.code;
}

namespace watch_projection {

// Uses the first successful watch_expiry reading. If there is none, data is left untouched, so a
// missing overdue_watches differs from an empty list.
void add_data(const std::vector<Reading>& readings, Json& data) {
  for (const auto& r : readings) {
    if (r.name != "watch_expiry" || !r.ok) continue;
    auto rows = r.value.is_object() ? r.value.find("rows") : r.value.end();
    data["overdue_watches"] = r.value.is_object() && rows != r.value.end() ? *rows : Json::array();
    return;
  }
}

// Expects add_data to have run on the same data. A failed reading is checked first, so that
// unmeasured is never shown as nothing overdue.
std::string workers_suffix(const std::vector<Reading>& readings, const Json& data) {
  for (const auto& r : readings)
    if (r.name == "watch_expiry" && !r.ok) return ", overdue watches unmeasured";
  auto watches = data.is_object() ? data.find("overdue_watches") : data.end();
  if (!data.is_object() || watches == data.end() || !watches->is_array()) return {};
  std::string items;
  for (const auto& w : *watches) {
    if (!w.is_object()) continue;
    auto sid = w.find("session_id");
    auto ms = w.find("overdue_ms");
    if (sid == w.end() || !sid->is_string() || ms == w.end()) continue;
    std::int64_t millis = 0;
    if (ms->is_number_unsigned()) {
      auto u = ms->get<std::uint64_t>();
      // A count beyond the signed range is skipped, as the cast below could not hold it.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      millis = static_cast<std::int64_t>(u);
    } else if (ms->is_number_integer()) {
      millis = ms->get<std::int64_t>();
    } else {
      continue;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Rounds up to whole seconds, so 1 ms shows as 1s and 1500 ms as 2s (2499 / 1000). Near the
    // maximum it is clamped, since adding 999 would overflow.
    std::int64_t rounded = millis > kMax - 999 ? kMax : millis + 999;
    if (!items.empty()) items += ", ";
    items += "overdue " + sid->get<std::string>() + " " + std::to_string(rounded / 1000) + "s";
  }
  return items.empty() ? std::string() : ", " + items;
}

}  // namespace watch_projection

}  // namespace jiv::lead_checkin
