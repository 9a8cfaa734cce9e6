#include "drivers/zcode/zcode_turn.h"

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/launch_text.h"

namespace jiv::zcode {

namespace {

constexpr std::size_t kTailChars = 2000;

// The last `n` characters of `s` (UTF-8).
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return s.substr(i);
}

std::string failed(std::string_view phrase, std::optional<std::int32_t> code, std::string_view err) {
  return fmt::format("zcode turn {}: exit_code={} stderr_tail={}", phrase, code ? std::to_string(*code) : "signal",
                     text::debug_quoted(last_chars(err, kTailChars)));
}

}  // namespace

bool is_session_id(std::string_view s) {
  return s.size() == 41 && s.substr(0, 5) == "sess_" && s[13] == '-' && s[18] == '-' && s[23] == '-' && s[28] == '-';
}

Result<ZcodeTurn, std::string> parse_turn_output(bool success, std::optional<std::int32_t> exit_code,
                                                 std::string_view out, std::string_view err) {
  if (!success) return tl::make_unexpected(failed("failed", exit_code, err));
  std::optional<std::string> sid;
  std::optional<std::string> reply;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    if (!sid)
      if (auto s = v->find("sessionId"); s != v->end() && s->is_string() && is_session_id(s->get<std::string>()))
        sid = s->get<std::string>();
    if (auto t = v->find("type"); t != v->end() && t->is_string() && t->get<std::string>() == "result") {
      auto r = v->find("response");
      reply = r != v->end() && r->is_string() ? std::optional<std::string>(r->get<std::string>()) : std::nullopt;
    }
  }
  if (!sid) return tl::make_unexpected(failed("printed no sessionId in the zcode shape", exit_code, err));
  return ZcodeTurn{std::move(*sid), std::move(reply)};
}

}  // namespace jiv::zcode
