/*
 * Resolves one token to a set of stored decision rows and prints them as a single JSON line,
 * newest first, each with its lifecycle state. A decision id selects the supersession chain around
 * that row, while other tokens select law rows by subject. Rows are passed around as indexes into
 * one scope-filtered vector, so the chain walk, the sort and the output must all work on that same
 * unchanged vector. The exit code is 0 for an answer, 1 when the index cannot be read, 2 for bad
 * arguments and 3 when nothing matches.
 */
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/internal/door_text.h"
#include "plans/law_match/internal/row_text.h"
#include "plans/law_match/record_door.h"

namespace jiv::law_match {

using Json = nlohmann::ordered_json;

namespace {


std::string lower_id(const Json& row) { return text::ascii_lower(internal::row_text(row, "decision_id")); }

// Every row joined to the chain of `start` by supersession, either way, until a pass adds none.
std::vector<std::size_t> supersession_chain(const std::vector<Json>& rows, std::size_t start) {
  // One pass is not enough, since a row can be passed over before its link has joined. With A, B
  // superseding A, and C superseding B stored in that order, a start at C takes B in the first
  // pass, A in the second, and the third adds nothing and ends the loop.
  std::vector<std::size_t> chain{start};
  std::vector<bool> in(rows.size(), false);
  in[start] = true;
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (in[i]) continue;
      const std::string id = lower_id(rows[i]);
      const std::string replaced = text::ascii_lower(internal::row_text(rows[i], "supersedes"));
      const bool joins = std::any_of(chain.begin(), chain.end(), [&](std::size_t c) {
        // An absent id or supersedes joins nothing: rows without them are not one chain.
        return (!replaced.empty() && replaced == lower_id(rows[c])) ||
               (!id.empty() && id == text::ascii_lower(internal::row_text(rows[c], "supersedes")));
      });
      if (!joins) continue;
      chain.push_back(i);
      in[i] = true;
      grew = true;
    }
  }
  return chain;
}

}  // namespace

int run_history(const std::vector<std::string>& argv) {
  auto door = parse_retract_door(argv, kHistoryUsage, false, false);
  if (!door) {
    std::fprintf(stderr, "jiv inbox law history: %s\n", door.error().c_str());
    return 2;
  }
  auto all = all_decision_rows();
  if (!all) {
    std::fprintf(stderr, "jiv inbox law history: the decision index could not be read (%s)\n", all.error().c_str());
    return 1;
  }
  const std::vector<Json> rows = scope_filtered_rows(std::move(*all));
  const auto retired = decision_index::retirement_map(rows);
  const std::string token(text::trim(door->target));
  const std::string low = text::ascii_lower(token);
  const bool by_id = is_decision_id(token);

  std::vector<std::size_t> picked;
  if (by_id) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (lower_id(rows[i]) == low) {
        picked = supersession_chain(rows, i);
        break;
      }
  } else {
    // A subject lookup does not follow supersession: it lists the law rows that carry this subject
    // themselves, and leaves out retraction events.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (internal::row_text(rows[i], "_event_type") != "decision_retracted" && decision_index::is_law(rows[i]) &&
          text::ascii_iequals(text::trim(internal::row_text(rows[i], "subject")), token))
        picked.push_back(i);
  }
  // Newest first by the stamp's bytes; equal stamps keep the order collected.
  std::stable_sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) {
    return internal::row_text(rows[a], "ts") > internal::row_text(rows[b], "ts");
  });

  if (picked.empty()) {
    const auto near = near_miss_subject_lines(token, rows, true);
    std::string lines;
    for (const auto& l : near) lines += (lines.empty() ? "" : "; ") + l;
    std::fprintf(stderr, "jiv inbox law history: no decision under %s.%s%s\n",
                 json_text::compact_dumps(Json(token), false).c_str(), near.empty() ? "" : " Near: ", lines.c_str());
    return 3;
  }

  Json chain = Json::array();
  Json live = nullptr;
  for (std::size_t i : picked) {
    const Json& row = rows[i];
    Json entry = Json::object();
    entry["decision_id"] = internal::row_text(row, "decision_id");
    // A key the row lacks is written as null, so entries keep the same shape.
    for (const char* key : {"subject", "decision", "ts", "scope", "graduation"}) {
      auto it = row.find(key);
      entry[key] = it != row.end() ? *it : Json(nullptr);
    }
    // The lookup uses the lowercased id, and a row with no entry in the map counts as live.
    auto state = retired.find(lower_id(row));
    entry["lifecycle"] = state != retired.end() ? state->second.state : std::string("live");
    // The rows run newest first, so the first live entry is the newest one. It is copied here
    // because the next line moves the entry away; `live` stays null when the whole chain is
    // retired.
    if (live.is_null() && entry["lifecycle"] == "live") live = entry;
    chain.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["token"] = token;
  answer["matched_by"] = by_id ? "decision_id" : "subject";
  answer["live"] = live;
  answer["chain"] = chain;
  std::printf("%s\n", json_text::compact_dumps(answer, false).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::law_match
