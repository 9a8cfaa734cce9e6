#include "board/org/records.h"

#include <charconv>
#include <cstdint>

namespace jiv::org_board {

using json_text::Json;

BoardBudget::BoardBudget(BoardClock::time_point start, std::uint64_t budget_ms) {
  // A budget too large for the clock leaves no deadline to keep a second of;
  // such a read admits nothing rather than wrapping around.
  constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(BoardClock::duration::max()).count();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(BoardClock::time_point::max() - start).count();
  if (budget_ms > static_cast<std::uint64_t>(max_ms) || static_cast<std::int64_t>(budget_ms) > room) return;
  const auto deadline = start + std::chrono::milliseconds(budget_ms);
  if (deadline < BoardClock::time_point::min() + std::chrono::seconds(1)) return;
  source_deadline_ = deadline - std::chrono::seconds(1);
}

std::optional<BoardClock::time_point> BoardBudget::admit_unlabelled(BoardClock::time_point now) const {
  if (!source_deadline_ || now >= *source_deadline_) return std::nullopt;
  return source_deadline_;
}

std::optional<BoardClock::time_point> BoardBudget::admit(const std::string& label, BoardClock::time_point now) {
  auto d = admit_unlabelled(now);
  if (d) last_label_ = label;
  return d;
}

std::string BoardBudget::not_read_text() const {
  return last_label_ ? "not-read: board budget exhausted after " + *last_label_
                     : std::string("not-read: board budget exhausted before any source");
}

Json source_entry(const SourceRead& read, bool truncated) {
  Json e = Json::object();
  e["ok"] = !read.error.has_value();
  e["truncated"] = truncated;
  e["error"] = read.error.value_or("");
  return e;
}

std::optional<std::string> s_str(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t as_int(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return 0;
  std::string_view s = value.get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits only after one sign: from_chars would take a second '-' itself.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) {
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
    return mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  const std::int64_t n = static_cast<std::int64_t>(mag);
  return n;
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // The library's empty() is false for every string, so a string is asked itself.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace jiv::org_board
