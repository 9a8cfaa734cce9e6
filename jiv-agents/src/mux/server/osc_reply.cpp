/*
 * Finds the colour questions in a chunk of terminal bytes and writes their answers from a theme.
 * queries() cuts out each terminated ESC ] body and hands the valid UTF-8 ones to parse_body,
 * which appends a Query per question; reply() later turns that list into ESC ] strings. Nothing is
 * kept between calls, so a question cut by the end of a chunk is not resumed with the next one.
 */
#include "mux/server/osc_reply.h"

#include "base/text/text.h"
#include "mux/settings/theme.h"

namespace jiv::mux_server::osc_reply {

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto semi = s.find(';');
    out.push_back(s.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    s.remove_prefix(semi + 1);
  }
}

void parse_body(std::string_view body, std::vector<Query>& out) {
  const auto semi = body.find(';');
  if (semi == std::string_view::npos) return;
  const auto code = body.substr(0, semi);
  const auto rest = body.substr(semi + 1);
  if (code == "4") {
    const auto fields = split(rest);
    // Fields go in pairs of slot and value: "1;?;2;?" gives slots 1 and 2, while "+3;?;7" gives
    // slot 3 and drops the unpaired 7.
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (text::trim(fields[i + 1]) != "?") continue;
      auto slot = text::trim(fields[i]);
      auto n = text::parse_decimal<uint64_t>(slot, text::DecimalForm{.plus = true});
      // The range check has to come before the cast, which alone would turn slot 300 into 44.
      if (n && *n <= 255) out.push_back({4, static_cast<uint8_t>(*n)});
    }
  } else if ((code == "10" || code == "11") && text::trim(rest) == "?") {
    out.push_back({static_cast<uint8_t>(code == "10" ? 10 : 11), std::nullopt});
  }
}

std::string colour_text(const proto::Color& c) {
  std::string out;
  // Repeating the two hex digits widens 8 bits to 16 at the same fraction of full scale: f7
  // becomes f7f7.
  for (uint8_t v : {c.r, c.g, c.b}) {
    if (!out.empty()) out += '/';
    const std::string two = text::hex_lower(&v, 1);
    out += two + two;
  }
  return out;
}

}  // namespace

std::vector<Query> queries(std::string_view bytes) {
  std::vector<Query> out;
  if (bytes.size() <= 2) return out;
  size_t i = 0;
  for (;;) {
    const auto start = bytes.find("\x1b]", i);
    if (start == std::string_view::npos) return out;
    const size_t body = start + 2;
    size_t end = body;
    size_t after = 0;
    for (; end < bytes.size(); ++end) {
      if (bytes[end] == '\x07') {
        after = end + 1;
        break;
      }
      // An ESC without a backslash after it stays part of the body.
      if (bytes[end] == '\x1b' && end + 1 < bytes.size() && bytes[end + 1] == '\\') {
        after = end + 2;
        break;
      }
    }
    if (after == 0) return out;  // split across chunks: never answered
    const auto text = bytes.substr(body, end - body);
    if (text::valid_utf8(text)) parse_body(text, out);
    i = after;
  }
}

std::string reply(const std::vector<Query>& queries, const theme::Theme& theme) {
  std::string out;
  for (const auto& q : queries) {
    std::optional<proto::Color> c;
    if (q.code == 4 && q.index)
      c = theme::terminal16_slot(*q.index, theme);
    else if (q.code == 10)
      c = theme.stamp;
    else if (q.code == 11)
      c = theme.background;
    if (!c || c->kind != proto::Color::Kind::Rgb) continue;
    out += "\x1b]" + std::to_string(q.code);
    if (q.code == 4) out += ";" + std::to_string(*q.index);
    out += ";rgb:" + colour_text(*c) + "\x1b\\";
  }
  return out;
}

}  // namespace jiv::mux_server::osc_reply
