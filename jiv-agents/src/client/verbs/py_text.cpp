#include "client/verbs/py_text.h"

#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"

namespace jiv::client_verbs {

std::string py_repr_str(std::string_view s) { return text::python_repr(s); }

std::string shlex_quote(std::string_view s) { return shell_quote::shlex_quote(s); }

std::string to_python_json(const json_text::Json& value) {
  return json_text::python_dumps(value, false, json_text::Floats::shortest);
}

std::string echo_extra(std::string_view word) {
  std::size_t at = 0, chars = 0;
  while (at < word.size() && chars < 40) {
    at += text::decode_lenient(word, at).len;
    ++chars;
  }
  std::string out = "\"" + std::string(word.substr(0, at));
  if (at < word.size()) out += "...";
  return out + "\"";
}

std::string ev_str(const json_text::Json& value, std::string_view key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace jiv::client_verbs
