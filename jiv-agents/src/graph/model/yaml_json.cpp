#include "graph/model/yaml_json.h"

#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/text/text.h"

namespace jiv::backlog::model {

namespace {

Json yaml_scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;  // quoted: always text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Leading blanks and either sign are accepted, as YAML integers are; out of range
  // falls through to the float reading below.
  if (auto v = text::parse_decimal<std::int64_t>(s, {.plus = true, .minus = true, .leading_blanks = true})) return *v;
  if (s.find_first_of("0123456789") != std::string::npos) {
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::logic_error&) {
      // Not a number either: the scalar stays text.
    }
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
        return yaml_scalar(n);
      default:
        return Json(nullptr);
    }
  }

 private:
  const YamlBounds& bounds_;
  std::size_t built_ = 0;
};

}  // namespace

std::optional<Json> yaml_to_json(std::string_view text, const YamlBounds& bounds) {
  if (text.size() > bounds.max_bytes) return std::nullopt;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    return Converter(bounds).convert(doc, 0);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace jiv::backlog::model
