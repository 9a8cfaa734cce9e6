#include "mail/header/mail_header.h"

#include <string>

#include "base/text/text.h"

namespace jiv::mail_header {

namespace {

constexpr std::string_view kSep = " \xc2\xb7 ";         // space, middle dot, space
constexpr std::string_view kReturn = " \xe2\x8f\x8e ";  // space, return symbol, space

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) return true;
    i += cp.len ? cp.len : 1;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_mail_id(std::string_view id) {
  if (id.rfind("jvmail-", 0) == 0) {
    auto hex = id.substr(7);
    if (hex.size() != 12) return false;
    for (char c : hex)
      if (!is_hex(c)) return false;
    return true;
  }
  return id.rfind("msg-", 0) == 0 && id.size() > 4;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_header_span(std::string_view line) {
  if (line.empty() || line[0] != '`') return std::nullopt;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '`') continue;
    std::string_view rest = line.substr(i + 1);
    if (rest.empty() || rest.substr(0, kReturn.size()) == kReturn) return std::make_pair(line.substr(1, i - 1), rest);
  }
  return std::nullopt;
}

std::optional<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> header_fields(
    std::string_view inside) {
  auto first = inside.find(kSep);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view sender = inside.substr(0, first);
  std::string_view rest = inside.substr(first + kSep.size());
  auto second = rest.find(kSep);
  if (second == std::string_view::npos) return std::make_tuple(sender, rest, std::optional<std::string_view>());
  return std::make_tuple(sender, rest.substr(0, second),
                         std::optional<std::string_view>(rest.substr(second + kSep.size())));
}

bool is_header_line(std::string_view line) {
  auto trimmed = text::trim(line, text::Blanks::Unicode);
  auto span = split_header_span(trimmed);
  if (!span) return false;
  auto fields = header_fields(span->first);
  if (!fields) return false;
  auto [sender, id, summary] = *fields;
  if (!sender.empty() && sender[0] == '@') sender.remove_prefix(1);
  if (sender.empty() || has_unicode_space(sender)) return false;
  if (!is_mail_id(id)) return false;
  if (summary && text::trim(*summary, text::Blanks::Unicode).empty()) return false;
  return true;
}

bool text_holds_legacy_tag(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("</jiv_mail>") != std::string::npos) return true;
  constexpr std::string_view kOpen = "<jiv_mail";
  for (auto at = lower.find(kOpen); at != std::string::npos; at = lower.find(kOpen, at + 1)) {
    auto next = at + kOpen.size();
    if (next == lower.size()) return true;
    char c = lower[next];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>') return true;
  }
  return false;
}

}  // namespace jiv::mail_header
