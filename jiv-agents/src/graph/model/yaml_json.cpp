#include "graph/model/yaml_json.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/text/text.h"
#include "graph/model/internal/yaml_plain.h"

namespace jiv::backlog::model {

namespace {

// A scalar's value: a quoted one is always text; a plain one is read as YAML's
// core schema reads it.
Json scalar_value(const std::string& s, bool quoted) {
  if (quoted) return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Leading blanks and either sign are accepted, as YAML integers are; out of range
  // falls through to the float reading below.
  if (auto v = text::parse_decimal<std::int64_t>(s, {.plus = true, .minus = true, .leading_blanks = true})) return *v;
  if (s.find_first_of("0123456789") != std::string::npos) {
    // The reading std::stod makes, without its exceptions: a text such as
    // "plan 12" is common, and a throw costs more than the whole line's read.
    // Nothing read, or a value out of range, leaves the scalar text.
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(begin, &end);
    if (end != begin && errno != ERANGE && static_cast<std::size_t>(end - begin) == s.size()) return d;
  }
  return s;
}

// The loaded document shares one node between an anchor and each of its
// aliases, so the walk below is where an alias expands; it counts what it builds.
class Converter {
 public:
  explicit Converter(const YamlBounds& bounds) : bounds_(bounds) {}

  std::optional<Json> convert(const YAML::Node& n, std::size_t depth) {
    if (++built_ > bounds_.max_nodes) return std::nullopt;
    switch (n.Type()) {
      case YAML::NodeType::Map: {
        if (depth >= bounds_.max_depth) return std::nullopt;
        Json o = Json::object();
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) return std::nullopt;
          auto v = convert(kv.second, depth + 1);
          if (!v) return std::nullopt;
          o[kv.first.Scalar()] = std::move(*v);
        }
        return o;
      }
      case YAML::NodeType::Sequence: {
        if (depth >= bounds_.max_depth) return std::nullopt;
        Json a = Json::array();
        for (const auto& e : n) {
          auto v = convert(e, depth + 1);
          if (!v) return std::nullopt;
          a.push_back(std::move(*v));
        }
        return a;
      }
      case YAML::NodeType::Scalar:
        return scalar_value(n.Scalar(), n.Tag() == "!");
      default:
        return Json(nullptr);
    }
  }

 private:
  const YamlBounds& bounds_;
  std::size_t built_ = 0;
};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The plain shape, line by line. Every byte it accepts is one the whole reading
// gives the same meaning; anything else (a comment, a tab, a carriage return, a
// byte outside printable ASCII, an indicator, an escape, a flow collection, a
// sequence, a scalar over more than one line, a deeper level) sends the text to
// the whole reading.
class PlainReader {
 public:
  std::optional<Json> read(std::string_view text, const YamlBounds& bounds) {
    // The root and one level below it.
    if (bounds.max_depth < 2) return std::nullopt;
    for (std::size_t at = 0;;) {
      const std::size_t nl = text.find('\n', at);
      if (!line(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at))) return std::nullopt;
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    close_nested();
    if (built_ > bounds.max_nodes) return std::nullopt;
    if (!any_key_) return Json(nullptr);
    return std::move(root_);
  }

 private:
  enum class State { top, after_empty_key, nested };

  static bool key_char(char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '-'; }

  // Characters a plain scalar may hold after its first without any of them
  // starting a comment, a mapping or anything else but text.
  static bool plain_char(char c) {
    return ascii_alnum(c) || c == ' ' || c == '_' || c == '.' || c == ',' || c == '/' || c == '+' ||
           c == '(' || c == ')' || c == '=' || c == ';' || c == '~' || c == '-' || c == '\'' || c == ':';
  }

  // A value as the whole reading gives it; nothing when its text is not of the shape.
  static std::optional<Json> value_of(std::string_view v) {
    if (v.empty()) return Json(nullptr);
    const char q = v.front();
    if (q == '"' || q == '\'') {
      if (v.size() < 2 || v.back() != q) return std::nullopt;
      const std::string_view inner = v.substr(1, v.size() - 2);
      // A double-quoted scalar's escapes and a single-quoted one's doubled quote
      // are the whole reading's.
      if (inner.find(q) != std::string_view::npos || (q == '"' && inner.find('\\') != std::string_view::npos))
        return std::nullopt;
      return scalar_value(std::string(inner), true);
    }
    const bool first_ok = ascii_alnum(q) || q == '_' || q == '.' || q == '/' || q == '(' || q == '+' ||
                          q == '~' || (q == '-' && v.size() > 1 && ascii_digit(v[1]));
    if (!first_ok) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!plain_char(v[i])) return std::nullopt;
      // ": " would open a mapping inside the value; a final ":" is no text either.
      if (v[i] == ':' && (i + 1 == v.size() || v[i + 1] == ' ')) return std::nullopt;
    }
    return scalar_value(std::string(v), false);
  }

  bool line(std::string_view l) {
    std::size_t indent = 0;
    for (char c : l)
      if (c < 0x20 || c > 0x7e) return false;
    while (indent < l.size() && l[indent] == ' ') ++indent;
    if (indent == l.size()) return true;  // a blank line
    if (indent == 0) {
      close_nested();
      state_ = State::top;
    } else if (state_ == State::after_empty_key) {
      state_ = State::nested;
      nested_indent_ = indent;
      nested_ = Json::object();
      ++built_;
    } else if (state_ != State::nested || indent != nested_indent_) {
      return false;
    }
    const std::string_view rest = l.substr(indent);
    std::size_t k = 0;
    if (rest.empty() || !(ascii_alnum(rest[0]) || rest[0] == '_')) return false;
    while (k < rest.size() && key_char(rest[k])) ++k;
    if (k == rest.size() || rest[k] != ':' || (k + 1 < rest.size() && rest[k + 1] != ' ')) return false;
    std::string_view v = rest.substr(k + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    auto value = value_of(v);
    if (!value) return false;
    ++built_;
    std::string key(rest.substr(0, k));
    if (state_ == State::nested) {
      // Below a key, an empty value stays null: a deeper level is not this shape.
      nested_[key] = std::move(*value);
      return true;
    }
    any_key_ = true;
    if (v.empty()) {
      state_ = State::after_empty_key;
      nested_key_ = key;
    }
    root_[key] = std::move(*value);
    return true;
  }

  // A repeated key keeps its first place: the slot exists already and takes the
  // level below it as its value.
  void close_nested() {
    if (state_ == State::nested) root_[nested_key_] = std::move(nested_);
  }

  Json root_ = Json::object();
  Json nested_;
  std::string nested_key_;
  std::size_t nested_indent_ = 0;
  State state_ = State::top;
  bool any_key_ = false;
  std::size_t built_ = 1;
};

}  // namespace

namespace yaml_internal {

std::optional<Json> plain_mapping_to_json(std::string_view text, const YamlBounds& bounds) {
  return PlainReader().read(text, bounds);
}

std::optional<Json> whole_yaml_to_json(std::string_view text, const YamlBounds& bounds) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    return Converter(bounds).convert(doc, 0);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace yaml_internal

std::optional<Json> yaml_to_json(std::string_view text, const YamlBounds& bounds) {
  if (text.size() > bounds.max_bytes) return std::nullopt;
  // Most front matter is a few plain keys: read so, it costs a small part of the
  // library's reading, which the other texts still take.
  if (auto plain = yaml_internal::plain_mapping_to_json(text, bounds)) return plain;
  return yaml_internal::whole_yaml_to_json(text, bounds);
}

}  // namespace jiv::backlog::model
