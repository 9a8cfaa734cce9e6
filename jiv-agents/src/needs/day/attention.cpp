/*
 * Picks the questions to feature in a day report and sums up check-ins per scope. featured_history
 * reduces earlier boundary rows to one ts per question id; attention uses it to split and sort the
 * items, and featured fills its list from the result. first_ask then takes the first of those ids
 * back to the items for its text. checkin_summary stands apart and works on a scan and a window.
 * Nothing is kept between calls, and malformed JSON values are skipped or replaced by defaults.
 */
#include "needs/day/attention.h"

#include <algorithm>

#include "base/time_text/time_text.h"
#include "needs/day/internal/json_reads.h"

namespace jiv::day {

namespace {

// A missing member turns into empty text, which sorts before any other text.
std::string text_or_empty(const Json& obj, const char* key) { return reads::text_member(obj, key).value_or(""); }

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

FeaturedHistory featured_history(const std::vector<Json>& boundary_rows) {
  FeaturedHistory out;
  for (const Json& row : boundary_rows) {
    if (!row.is_object()) continue;
    auto data = row.find("data");
    if (data == row.end() || !data->is_object()) continue;
    auto list = data->find("featured");
    if (list == data->end() || !list->is_array()) continue;
    // A row without a ts still counts as having featured its ids, with the earliest possible key.
    const std::string ts = text_or_empty(row, "ts");
    for (const Json& id : *list) {
      if (!id.is_string()) continue;
      auto [at, fresh] = out.try_emplace(id.get<std::string>(), ts);
      // Rows may come in any order, so a later row replaces the stored ts only when its own is
      // greater as text. Stamps in differing offsets are not converted.
      if (!fresh && at->second < ts) at->second = ts;
    }
  }
  return out;
}

std::optional<std::string> id_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("id");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

AttentionLists attention(const std::vector<Json>& items, const FeaturedHistory& history) {
  // first holds a different time in each list: the item's own ts in a, the history's ts in b. item
  // points into the caller's vector, so the returned lists are valid only while that vector stays
  // alive and unchanged.
  struct Keyed {
    std::string first, id;
    const Json* item;
  };
  std::vector<Keyed> a, b;
  for (const Json& item : items) {
    auto id = id_of(item);
    if (!id) continue;
    if (auto seen = history.find(*id); seen != history.end())
      b.push_back({seen->second, *id, &item});
    else
      a.push_back({text_or_empty(item, "ts"), *id, &item});
  }
  // The id settles equal times, which makes the result independent of the input order unless both
  // match.
  auto by_key = [](const Keyed& x, const Keyed& y) { return std::tie(x.first, x.id) < std::tie(y.first, y.id); };
  std::stable_sort(a.begin(), a.end(), by_key);
  std::stable_sort(b.begin(), b.end(), by_key);
  AttentionLists out;
  for (const auto& k : a) out.never_featured.push_back(k.item);
  for (const auto& k : b) out.featured_before.push_back(k.item);
  return out;
}

std::vector<std::string> featured(const std::vector<Json>& items, const FeaturedHistory& history) {
  constexpr std::size_t kMost = 5;
  std::vector<std::string> out;
  // The first three places go by position, whatever the history says. An item without a text id
  // uses up its place, and a repeated id is added once.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i)
    if (auto id = id_of(items[i]); id && !holds(out, *id)) out.push_back(*id);
  const AttentionLists lists = attention(items, history);
  auto walk = [&](const std::vector<const Json*>& list) {
    for (const Json* item : list) {
      // The limit is tested before each item, so the second walk adds nothing once the first has
      // filled the list.
      if (out.size() >= kMost) return;
      if (auto id = id_of(*item); id && !holds(out, *id)) out.push_back(*id);
    }
  };
  walk(lists.never_featured);
  walk(lists.featured_before);
  for (const Json& item : items) {
    if (out.size() >= kMost) break;
    if (auto id = id_of(item); id && !holds(out, *id)) out.push_back(*id);
  }
  return out;
}

std::string first_ask(const std::vector<Json>& items, const std::vector<std::string>& featured_ids) {
  if (featured_ids.empty()) return {};
  for (const Json& item : items) {
    // An item without a text id gives an empty optional, which never equals an id. The first match
    // decides: if its question is not text, the result is empty and the search ends.
    if (id_of(item) != featured_ids.front()) continue;
    auto q = item.find("question");
    if (q == item.end() || !q->is_string()) return {};
    const std::string& text = q->get_ref<const std::string&>();
    // 80 characters, not bytes: count the bytes that start a UTF-8 sequence.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a character and are not counted.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      // Reached at the first byte of character 81, so the cut never splits a character: with
      // three-byte characters it falls at byte 240.
      if (chars == 80) return text.substr(0, i);
      ++chars;
    }
    return text;
  }
  return {};
}

Json checkin_summary(const std::optional<Json>& scan, const std::string& checkins_state, const Window& window) {
  struct Scope {
    std::int64_t count = 0;
    std::string change;
    std::chrono::system_clock::time_point at;
  };
  std::map<std::string, Scope> scopes;
  std::int64_t rejected = 0;
  if (scan && scan->is_object()) {
    if (auto r = scan->find("rejected"); r != scan->end() && r->is_number_integer()) {
      // A negative or non-integer count leaves rejected at 0. The count covers the whole scan, not
      // just the window.
      if (r->is_number_unsigned() || r->get<std::int64_t>() >= 0) rejected = r->get<std::int64_t>();
    }
    if (auto events = scan->find("events"); events != scan->end() && events->is_array()) {
      for (const Json& e : *events) {
        const auto ts = e.is_object() && e.contains("ts") && e["ts"].is_string()
                            ? time_text::parse_rfc3339(e["ts"].get_ref<const std::string&>())
                            : std::nullopt;
        // The window includes its start and excludes its end, so an event on the border of two
        // adjoining windows is counted once.
        if (!ts || *ts < window.from.at || !(*ts < window.to.at)) continue;
        const Json* data = e.contains("data") && e["data"].is_object() ? &e["data"] : nullptr;
        const std::string scope = data ? text_or_empty(*data, "scope") : std::string();
        const std::string change = data ? text_or_empty(*data, "change") : std::string();
        Scope& s = scopes[scope];
        // The count test lets the first event in, since at has no meaningful value yet. On equal
        // instants the event later in the list wins.
        if (s.count == 0 || !(*ts < s.at)) {
          s.change = change;
          s.at = *ts;
        }
        ++s.count;
      }
    }
  }
  Json list = Json::array();
  // The map iterates in byte order of the names, so events without a scope, kept under empty text,
  // come first.
  for (const auto& [name, s] : scopes)
    list.push_back(Json{{"scope", name}, {"count", s.count}, {"latest_change", s.change}});
  return Json{{"state", checkins_state}, {"rejected", rejected}, {"scopes", std::move(list)}};
}

}  // namespace jiv::day
