/*
 * Builds and displays the readings of one beat: a Reading carries either a value or an error, and
 * the free functions turn values, failures and outside text into what a page line shows. An
 * unmeasured value travels as an ordinary successful value, not as a failure.
 */
#include "checkin/records/records.h"

#include <algorithm>
#include <cstdio>

#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"

namespace jiv::lead_checkin {

// The name is kept as a view, so its characters must outlive the Reading.
Reading Reading::of_value(std::string_view name, Json value) { return Reading{name, true, std::move(value), {}}; }

Reading Reading::failed(std::string_view name, std::string error) {
  return Reading{name, false, Json(nullptr), std::move(error)};
}

Json Reading::to_json() const {
  Json out = Json::object();
  out["name"] = std::string(name);
  out["ok"] = ok;
  if (ok)
    out["value"] = value;
  else
    out["error"] = error;
  return out;
}

// The pointer refers into the caller's vector and goes stale once that vector reallocates or is
// destroyed.
const Reading* find_reading(const std::vector<Reading>& readings, std::string_view name) {
  for (const auto& r : readings)
    if (r.name == name) return &r;
  return nullptr;
}

Json unmeasured_value(std::string_view reason) {
  Json out = Json::object();
  out["unmeasured"] = std::string(reason);
  return out;
}

bool is_unmeasured(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("unmeasured");
  return it != value.end() && it->is_string();
}

std::string dash(const Json* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (value->is_string()) return value->get<std::string>();
  return json_text::compact_dumps(*value, false);
}

std::string dash(const std::optional<Json>& value) { return dash(value ? &*value : nullptr); }

std::string failure_line(const Reading& reading) {
  std::string out = "READER FAILED ";
  out.append(reading.name);
  out += ": ";
  out += reading.error;
  return out;
}

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = text::decode_lenient(s, i);
    const bool control = c.valid && (c.cp < 0x20 || (c.cp >= 0x7f && c.cp <= 0x9f));
    if (control) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c.cp));
      out += buf;
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

namespace {

bool plain_word(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string command_word(std::string_view s) {
  // Quoting comes first, while control characters are still raw: they make the word not plain, so
  // the braces and backslash written afterwards land in a word that went through quoting. An empty
  // word is quoted too.
  return without_controls(plain_word(s) ? std::string(s) : shell_quote::shlex_quote(s));
}

}  // namespace jiv::lead_checkin
