/*
 * Splits a query string on its raw '&' and '=' before decoding either half, so an encoded %26 or
 * %3D stays part of a key or value; one bad escape fails the whole query.
 */
#include "web/attention_api/query_string.h"

namespace jiv::attention_api {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: in "end%2" the '%' is at 3 and the size is 5, so 5
      // >= 5 fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int h = hex_digit(text[i + 1]), l = hex_digit(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<QueryPairs> decode_query_pairs(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The first '=' splits the pair, so "a=b=c" has the value "b=c".
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace jiv::attention_api
