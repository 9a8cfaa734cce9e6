/*
 * Puts a board's rows in selection order, narrows and sorts rows by their created and touched
 * times, and shapes results as JSON. Filter words pass from the request parameters through the
 * flag parser to the cutoff parser, and the resulting filter is then applied to a row vector in
 * place. The current time is always passed in, so relative cutoffs depend on the caller's clock.
 * Bad input comes back as an error string, and no state is kept between calls.
 */
#include "backlog/ready/board.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/effective_verb.h"
#include "backlog/ready/internal/fields.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"

namespace jiv::backlog_ready {

using json_text::Json;
using fields::s_field;

namespace {

// Appended to every filter error, so it must be kept in step with the flags that parse_date_filter
// takes.
constexpr const char* kAccepted =
    "accepted: --created-before, --created-after, --touched-before, --touched-after <Nd|YYYY-MM-DD[THH:MM:SSZ]>, "
    "--sort created|touched";

std::string filter_error(const std::string& message) { return "ready filter: " + message + "; " + kAccepted; }

// A missing time and one that does not parse both end as no value, so callers treat them alike.
std::optional<std::int64_t> time_at(const Json& row, const char* key) {
  const std::string* s = s_field(row, key);
  if (!s) return std::nullopt;
  return parse_iso_str(*s);
}

std::optional<std::int64_t> created_time(const Json& row) { return time_at(row, "created_at"); }

// A row never touched counts as touched when it was created.
std::optional<std::int64_t> touched_time(const Json& row) {
  // A touched_at that does not parse also falls back to the creation time.
  if (auto t = time_at(row, "touched_at")) return t;
  return created_time(row);
}

// The window includes its start and excludes its end: with after = 100 and before = 200, 100
// passes and 200 does not. A row without a time passes when no bound is set and fails as soon as
// one is.
bool passes(std::optional<std::int64_t> t, std::optional<std::int64_t> before, std::optional<std::int64_t> after) {
  if (!before && !after) return true;
  if (!t) return false;
  if (before && *t >= *before) return false;
  if (after && *t < *after) return false;
  return true;
}

}  // namespace

BoardFacts board_facts(const std::vector<Json>& rows, const std::set<std::string>& claimed, std::int64_t now_ms) {
  RowIndex index;
  // When an id occurs twice, the later row replaces the earlier one, so an id yields a single
  // candidate. Rows without an id are left out of the candidates.
  for (const auto& r : rows)
    if (const std::string* id = s_field(r, "id"); id && r.is_object()) index.insert_or_assign(*id, r);
  std::vector<Json> candidates;
  candidates.reserve(index.size());
  for (const auto& [id, row] : index) candidates.push_back(row);
  auto [ordered, tables] = order_by_selection_key(std::move(candidates), rows, index, claimed, now_ms);
  BoardFacts out;
  for (const auto& r : ordered)
    if (const std::string* id = s_field(r, "id")) out.ids.push_back(*id);
  out.underway = tables.in_progress_epics;
  for (const auto& [id, priority] : tables.effective_priority) {
    auto it = index.find(id);
    // Keeps a priority just where it differs from the row's own, so a reader falls back to the row
    // for an absent id. Ids without an indexed row are skipped.
    if (it != index.end() && priority != priority_name(it->second)) out.effective_priority[id] = priority;
  }
  return out;
}

Json board_facts_json(const BoardFacts& facts) {
  // Starting from an object makes an empty result {} and not null, which is what a default Json
  // would be; the same holds for prio below.
  Json out = Json::object();
  out["ids"] = facts.ids;
  out["underway"] = Json(std::vector<std::string>(facts.underway.begin(), facts.underway.end()));
  Json prio = Json::object();
  for (const auto& [id, p] : facts.effective_priority) prio[id] = p;
  out["effective_priority"] = std::move(prio);
  return out;
}

void DateFilter::apply(std::vector<Json>& rows) const {
  // A row must pass both windows. Filtering comes first, so the sort handles just the rows that
  // remain.
  std::erase_if(rows, [&](const Json& r) {
    return !passes(created_time(r), created_before, created_after) ||
           !passes(touched_time(r), touched_before, touched_after);
  });
  if (!sort) return;
  auto key = [&](const Json& r) { return *sort == Sort::created ? created_time(r) : touched_time(r); };
  // Rows without the time come last, in their previous order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    auto ka = key(a), kb = key(b);
    // True just when a has a time and b has none. Two rows without a time compare as equal, which
    // std::stable_sort needs for a valid ordering and which keeps their order.
    if (!ka || !kb) return ka.has_value() && !kb.has_value();
    return *ka < *kb;
  });
}

Result<std::int64_t, std::string> parse_filter_cutoff(const std::string& value, std::int64_t now_ms) {
  const std::string invalid = "invalid date " + text::debug_quoted(value);
  if (!value.empty() && value.back() == 'd') {
    std::string_view digits(value.data(), value.size() - 1);
    // Checking the digits first rejects a bare "d" and signed counts such as "-3d".
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Err(invalid);
    auto n = text::parse_decimal<std::int64_t>(digits);
    constexpr std::int64_t kDayMs = 86'400'000;
    std::int64_t span = 0, cutoff = 0;
    // A cutoff that would overflow is an invalid date, never a wrapped one.
    if (!n || __builtin_mul_overflow(*n, kDayMs, &span) || __builtin_sub_overflow(now_ms, span, &cutoff))
      return Err(invalid);
    // With now_ms = 1,000,000,000, "2d" gives a span of 172,800,000 and a cutoff of 827,200,000.
    return cutoff;
  }
  if (auto t = parse_iso_str(value)) return *t;
  return Err(invalid);
}

// Accepts both "--flag=value" and "--flag value". When a flag is repeated, the last value wins.
Result<DateFilter, std::string> parse_date_filter(const std::vector<std::string>& args, std::int64_t now_ms) {
  DateFilter f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    // Points at the field of f to fill. It stays null for --sort, which is how the code below
    // tells a date flag from the sort flag.
    std::optional<std::int64_t>* cutoff = nullptr;
    if (name == "--created-before")
      cutoff = &f.created_before;
    else if (name == "--created-after")
      cutoff = &f.created_after;
    else if (name == "--touched-before")
      cutoff = &f.touched_before;
    else if (name == "--touched-after")
      cutoff = &f.touched_after;
    else if (name != "--sort")
      return Err(filter_error("unknown flag " + name));
    if (!value) {
      if (i + 1 >= args.size()) return Err(filter_error(name + " needs a value"));
      // Takes the next word whatever it is and steps past it, so "--sort --touched-after" reports
      // an invalid sort, not a missing value.
      value = args[++i];
    }
    if (cutoff) {
      auto c = parse_filter_cutoff(*value, now_ms);
      if (!c) return Err(filter_error(c.error()));
      *cutoff = *c;
    } else if (*value == "created") {
      f.sort = DateFilter::Sort::created;
    } else if (*value == "touched") {
      f.sort = DateFilter::Sort::touched;
    } else {
      return Err(filter_error("invalid sort " + text::debug_quoted(*value)));
    }
  }
  return f;
}

Result<DateFilter, std::string> date_filter_from_params(const Json& params, std::int64_t now_ms) {
  // Without filter_args the filter is empty and keeps every row in its order. An explicit null is
  // present but not an array, so it is refused below.
  if (!params.is_object() || !params.contains("filter_args")) return DateFilter{};
  const Json& given = params["filter_args"];
  if (!given.is_array()) return Err(filter_error("filter_args must be an array of strings"));
  std::vector<std::string> args;
  for (const auto& a : given) {
    if (!a.is_string()) return Err(filter_error("filter_args must be an array of strings"));
    args.push_back(a.get<std::string>());
  }
  return parse_date_filter(args, now_ms);
}

Json drop_json(const Drop& drop) {
  // The drop's stage goes out under the key "filter".
  Json out = Json::object();
  out["id"] = drop.id;
  out["filter"] = drop.stage;
  out["reason"] = drop.reason;
  return out;
}

Result<Json, std::string> serve_effective_verb(const Json& params) {
  // The key is checked before it is read because operator[] on a const Json must not be given a
  // missing key.
  const Json* entries = params.is_object() && params.contains("entries") ? &params["entries"] : nullptr;
  if (!entries || !entries->is_array() || entries->empty()) return Err(std::string("effective_verb needs entries[0]"));
  std::string floor = "high";
  if (const std::string* f = s_field(params, "blueprint_floor")) floor = *f;
  // Just the first entry is evaluated; further entries are ignored. The floor is "high" unless the
  // request names another.
  auto derived = effective_verb_with_floor((*entries)[0], floor);
  if (!derived) return Err(std::move(derived).error());
  Json out = Json::object();
  // A missing verb is a valid answer, sent as null with the note still filled in; it is not an
  // error.
  out["verb"] = derived->verb ? Json(*derived->verb) : Json(nullptr);
  out["note"] = derived->explanation;
  return out;
}

}  // namespace jiv::backlog_ready
