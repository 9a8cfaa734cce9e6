/*
 * Turns one journal event into a Row and answers questions about its pattern key. row_of settles
 * the data object first, because the session, node and label lookups read from it, and then takes
 * the raw time value and the instant parsed from it. The two pattern methods share one filter, so
 * comparing a key and building it agree. session_index stores positions in the given vector, so an
 * index is good only while those rows keep their order.
 */
#include "evals/evals_macro/rows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "base/text/text.h"

namespace jiv::evals_macro {

namespace {

constexpr std::array<std::string_view, 14> kBenignLabels = {
    "pass",         "found",          "allow",           "stamped",           "graduated",
    "DonePRGreen",  "DoneBatched",    "DonePlanned",     "DoneAdvisory",      "DoneDelivery",
    "DoneUnreviewed", "idempotent_noop", "DoneAwaitingMerge", "DoneAwaitingReview"};
constexpr std::array<std::string_view, 3> kNoiseTypes = {"gh_probe", "guard_decision", "control_plane_tick"};

constexpr std::size_t kLabelChars = 60;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// coerce_str decides what counts as a text: null and "" give none, so first_text and label_of move
// on to their next source, while a number or an object gives its JSON text.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v == nullptr ? std::nullopt : coerce_str(*v);
}

// The first source that yields a text.
std::optional<std::string> first_text(std::initializer_list<std::pair<const Json*, std::string_view>> sources) {
  for (const auto& [object, key] : sources)
    if (auto t = text_of(*object, key)) return t;
  return std::nullopt;
}

// Unlike member, this takes null for missing, so a null "ts" falls back to "timestamp". An empty
// string still counts as present and stops the fallback.
const Json* present(const Json& event, std::string_view key) {
  const Json* v = member(event, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// An empty part is refused, so a time such as "2025-05-20T10:00:00.Z", with a dot but no fraction,
// has no instant.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// There is no overflow check here: the callers pass at most six characters, all known to be
// digits.
unsigned number(std::string_view s) {
  unsigned n = 0;
  for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

bool keep_out(const std::string& type, const std::string& label) {
  return benign_label(label) || noise_type(type);
}

}  // namespace

bool benign_label(std::string_view label) {
  return std::find(kBenignLabels.begin(), kBenignLabels.end(), label) != kBenignLabels.end();
}

bool noise_type(std::string_view type) {
  return std::find(kNoiseTypes.begin(), kNoiseTypes.end(), type) != kNoiseTypes.end();
}

std::optional<std::string> Row::pattern(bool all) const {
  if (!type || !label) return std::nullopt;
  if (!all && keep_out(*type, *label)) return std::nullopt;
  return *type + ":" + *label;
}

bool Row::has_pattern(std::string_view key, bool all) const {
  if (!type || !label) return false;
  // The length test must come first. It keeps the index of the colon inside the key and leaves no
  // gap or overlap between prefix and suffix: type "t" and label "hit" need exactly 5 characters.
  if (key.size() != type->size() + 1 + label->size()) return false;
  if (!key.starts_with(*type) || key[type->size()] != ':' || !key.ends_with(*label)) return false;
  return all || !keep_out(*type, *label);
}

std::optional<std::string> label_of(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  // The order sets the precedence. With reason "" and verdict "fail" the label is "fail", as an
  // empty text is passed over.
  for (std::string_view key : {"reason", "outcome", "verdict", "termination_reason"}) {
    if (auto t = text_of(data, key)) return std::string(text::first_code_points(*t, kLabelChars));
  }
  return std::nullopt;
}

std::optional<Instant> row_time(const Json& ts) {
  if (!ts.is_string()) return std::nullopt;
  std::string_view s = ts.get_ref<const std::string&>();
  if (s.ends_with("Z"))
    s.remove_suffix(1);
  else if (s.ends_with("+00:00"))
    s.remove_suffix(6);
  else
    return std::nullopt;
  std::string_view base = s, fraction;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    base = s.substr(0, dot);
    fraction = s.substr(dot + 1);
    // A longer fraction is refused, not rounded, so a parsed instant is exact in microseconds.
    if (fraction.size() > 6 || !digits(fraction)) return std::nullopt;
  }
  // The length is tested before the fixed positions are read, which keeps every index in range.
  if (base.size() != 19 || base[4] != '-' || base[7] != '-' || base[10] != 'T' || base[13] != ':' || base[16] != ':')
    return std::nullopt;
  const std::string_view year = base.substr(0, 4), month = base.substr(5, 2), day = base.substr(8, 2),
                         hour = base.substr(11, 2), minute = base.substr(14, 2), second = base.substr(17, 2);
  for (std::string_view part : {year, month, day, hour, minute, second})
    if (!digits(part)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(number(year))},
                                         std::chrono::month{number(month)}, std::chrono::day{number(day)}};
  // ok() refuses dates the calendar lacks, such as 2025-02-30. Second 60 is refused too, so a leap
  // second has no instant.
  if (!date.ok() || number(hour) > 23 || number(minute) > 59 || number(second) > 59) return std::nullopt;
  std::string micros(fraction);
  // Padding on the right gives the digits their place value: "5" becomes "500000", half a second,
  // and no fraction becomes zero.
  micros.resize(6, '0');
  return Instant{std::chrono::sys_days{date}} + std::chrono::hours{number(hour)} +
         std::chrono::minutes{number(minute)} + std::chrono::seconds{number(second)} +
         std::chrono::microseconds{number(micros)};
}

Row row_of(const Json& event) {
  Row row;
  // A "data" member that is not an object does not block "payload". With neither an object,
  // row.data stays null and the lookups in it find nothing.
  if (const Json* d = member(event, "data"); d != nullptr && d->is_object())
    row.data = *d;
  else if (const Json* p = member(event, "payload"); p != nullptr && p->is_object())
    row.data = *p;
  const Json& data = row.data;
  row.type = first_text({{&event, "type"}, {&event, "kind"}});
  row.session = first_text({{&event, "session_id"}, {&data, "session_id"}, {&data, "attester_session_id"}});
  row.node = first_text({{&event, "node_id"},
                         {&event, "graph_node_id"},
                         {&data, "node_id"},
                         {&data, "graph_node_id"},
                         {&data, "node"}});
  if (!row.node) {
    if (const Json* key = member(data, "key"); key != nullptr && key->is_string()) {
      // "node:n1" gives the node "n1". This is a last resort, tried only when no id member had a
      // text.
      const auto& k = key->get_ref<const std::string&>();
      if (k.starts_with("node:")) row.node = k.substr(5);
    }
  }
  if (const Json* t = present(event, "ts"))
    row.ts = *t;
  else if (const Json* t2 = present(event, "timestamp"))
    row.ts = *t2;
  // A value that cannot be parsed leaves time empty, while ts keeps the raw value.
  row.time = row_time(row.ts);
  row.label = label_of(data);
  return row;
}

SessionIndex session_index(const std::vector<Row>& rows) {
  SessionIndex index;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].session) index[*rows[i].session].push_back(i);
  return index;
}

}  // namespace jiv::evals_macro
