/*
 * Turns the front matter of an attention page into a PageFront and back, and cuts a whole page
 * into front matter and body. One table pairs each named key with its member, and both the reader
 * and the writer walk it, so they agree on keys, shapes and order. parse_page finds the frame,
 * checks that it holds a single YAML document and hands that text to read_front. Keys outside the
 * table travel in ExtraKeys, which owns its own YAML node.
 */
#include "needs/attention/page_front.h"

#include <array>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/text/text.h"

namespace jiv::attention_file {

namespace {

enum class Shape { text, list, optional };

// Only the member pointer that matches shape is set and the other two stay null, so shape must be
// switched on before one is dereferenced.
struct Field {
  const char* key;
  Shape shape;
  std::string PageFront::*text = nullptr;
  std::vector<std::string> PageFront::*list = nullptr;
  std::optional<std::string> PageFront::*opt = nullptr;
};

Field text_field(const char* k, std::string PageFront::*m) { return Field{k, Shape::text, m, nullptr, nullptr}; }
Field list_field(const char* k, std::vector<std::string> PageFront::*m) {
  return Field{k, Shape::list, nullptr, m, nullptr};
}
Field opt_field(const char* k, std::optional<std::string> PageFront::*m) {
  return Field{k, Shape::optional, nullptr, nullptr, m};
}

// Row order is the order write_front emits. Keep the array size equal to the number of rows: a
// larger size compiles but leaves an entry with a null key, which read_front would then compare
// against.
const std::array<Field, 23>& fields() {
  static const std::array<Field, 23> kFields = {
      text_field("question_id", &PageFront::question_id),
      text_field("kind", &PageFront::kind),
      text_field("status", &PageFront::status),
      text_field("title", &PageFront::title),
      text_field("ask", &PageFront::ask),
      text_field("recommend", &PageFront::recommend),
      list_field("aliases", &PageFront::aliases),
      text_field("asked_at", &PageFront::asked_at),
      text_field("created", &PageFront::created),
      text_field("updated", &PageFront::updated),
      text_field("project", &PageFront::project),
      text_field("harness_session_id", &PageFront::harness_session_id),
      text_field("session_name", &PageFront::session_name),
      text_field("harness", &PageFront::harness),
      text_field("model", &PageFront::model),
      text_field("node", &PageFront::node),
      list_field("blocks", &PageFront::blocks),
      text_field("epic", &PageFront::epic),
      text_field("team", &PageFront::team),
      text_field("lead", &PageFront::lead),
      opt_field("answer", &PageFront::answer),
      opt_field("answered_at", &PageFront::answered_at),
      opt_field("recorded_by", &PageFront::recorded_by),
  };
  return kFields;
}

// Numbers and booleans are named "string" too, because the reader takes scalars as text and never
// resolves their type.
const char* shape_name(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "string";
  }
}

std::string type_error(const YAML::Node& n, const char* expected) {
  return "invalid type: " + std::string(shape_name(n)) + ", expected " + expected + " at line " +
         std::to_string(n.Mark().line + 1) + " column " + std::to_string(n.Mark().column + 1);
}

// The reader folds a plain "~" or "null" into a null node; a text key keeps
// what was written, so the word is recovered from the source. A value left
// empty starts on a later line than its key, or at a character that is neither.
std::string null_as_written(std::string_view yaml, const YAML::Node& key, const YAML::Node& value) {
  const auto& m = value.Mark();
  if (m.line != key.Mark().line || m.pos < 0 || static_cast<std::size_t>(m.pos) >= yaml.size()) return {};
  std::string_view rest = yaml.substr(static_cast<std::size_t>(m.pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"})
    if (rest.starts_with(word)) {
      std::string_view after = rest.substr(word.size());
      // The word has to end here, at a blank, a line break, a comment or the end of the text;
      // otherwise it is only the start of something longer.
      if (after.empty() || after[0] == '\n' || after[0] == '\r' || after[0] == ' ' || after[0] == '\t' ||
          after[0] == '#')
        return std::string(word);
    }
  return {};
}

}  // namespace

// Each constructor makes a node and the moves swap nodes, so node_ is never null and operator*
// needs no test.
ExtraKeys::ExtraKeys() : node_(std::make_unique<YAML::Node>(YAML::NodeType::Map)) {}
ExtraKeys::~ExtraKeys() = default;
// Copying a YAML::Node shares its data; Clone is what keeps an edit to one copy out of the other.
ExtraKeys::ExtraKeys(const ExtraKeys& other) : node_(std::make_unique<YAML::Node>(YAML::Clone(*other.node_))) {}
ExtraKeys& ExtraKeys::operator=(const ExtraKeys& other) {
  if (this != &other) node_ = std::make_unique<YAML::Node>(YAML::Clone(*other.node_));
  return *this;
}
// A moved-from mapping is left empty rather than without a node.
ExtraKeys::ExtraKeys(ExtraKeys&& other) noexcept : ExtraKeys() { node_.swap(other.node_); }
// The swap hands the source this object's former mapping, so both sides still hold a node.
ExtraKeys& ExtraKeys::operator=(ExtraKeys&& other) noexcept {
  node_.swap(other.node_);
  return *this;
}

Result<PageFront, std::string> read_front(std::string_view yaml) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Err(std::string(e.what()));
  }
  if (!doc.IsMap()) return Err(type_error(doc, "struct PageFront"));
  PageFront out;
  std::set<std::string> seen;
  std::set<std::string> extra_seen;
  YAML::Node extra(YAML::NodeType::Map);
  try {
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) return Err(type_error(kv.first, "field identifier"));
      const std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      const Field* f = nullptr;
      for (const auto& candidate : fields())
        if (key == candidate.key) f = &candidate;
      if (!f) {
        // Must come before the assignment below, which would replace the first value without an
        // error.
        if (!extra_seen.insert(key).second) return Err("duplicate entry with key \"" + key + "\"");
        extra[key] = YAML::Clone(v);
        continue;
      }
      // Iterating a YAML mapping yields repeated keys one by one, so a repeat is refused here even
      // when both values are equal.
      if (!seen.insert(key).second) return Err("duplicate field `" + key + "`");
      switch (f->shape) {
        case Shape::text:
          if (v.IsScalar())
            out.*(f->text) = v.Scalar();
          else if (v.IsNull())
            out.*(f->text) = null_as_written(yaml, kv.first, v);
          else
            return Err(type_error(v, "a string"));
          break;
        // An empty value gives an empty list, but a lone text is refused, and so is a null or
        // nested item within the sequence.
        case Shape::list: {
          std::vector<std::string> list;
          if (v.IsSequence()) {
            for (const auto& e : v) {
              if (!e.IsScalar()) return Err(type_error(e, "a string"));
              list.push_back(e.Scalar());
            }
          } else if (!v.IsNull()) {
            return Err(type_error(v, "a sequence"));
          }
          out.*(f->list) = std::move(list);
          break;
        }
        // Here a null means absent: "answer: ~" resets the optional, whereas "status: ~" stores
        // the text "~".
        case Shape::optional:
          if (v.IsScalar())
            out.*(f->opt) = v.Scalar();
          else if (v.IsNull())
            (out.*(f->opt)).reset();
          else
            return Err(type_error(v, "a string"));
          break;
      }
    }
  } catch (const YAML::Exception& e) {
    return Err(std::string(e.what()));
  }
  // Only presence is tested, so an empty id passes here; parse_page is stricter.
  if (!seen.contains("question_id")) return Err(std::string("missing field `question_id`"));
  *out.extra = extra;
  return out;
}

std::string write_front(const PageFront& front) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  // Text and list keys are written even when empty, so a record holding just an id still gives 20
  // keys.
  for (const auto& f : fields()) {
    switch (f.shape) {
      case Shape::text:
        e << YAML::Key << f.key << YAML::Value << front.*(f.text);
        break;
      case Shape::list:
        e << YAML::Key << f.key << YAML::Value << YAML::BeginSeq;
        for (const auto& s : front.*(f.list)) e << s;
        e << YAML::EndSeq;
        break;
      case Shape::optional:
        if (front.*(f.opt)) e << YAML::Key << f.key << YAML::Value << *(front.*(f.opt));
        break;
    }
  }
  if (front.extra->IsMap())
    for (const auto& kv : *front.extra) e << YAML::Key << kv.first << YAML::Value << kv.second;
  e << YAML::EndMap;
  return e.c_str();
}

std::optional<Page> parse_page(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Drops one carriage return before the line feed, so both line-ending styles read alike.
  auto line_at = [&](std::size_t at, std::size_t nl) {
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // The opener need only end in three hyphens once trimmed, so "# title ---" opens a page, while
  // the closer below must be exactly three.
  if (!text::trim(line_at(0, nl)).ends_with("---")) return std::nullopt;
  std::string yaml;
  std::size_t at = nl + 1;
  bool closed = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A closing line at the very end needs no line feed: at becomes size + 1 and the body loop is
    // skipped.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = line_at(at, end);
    at = end + 1;
    if (text::trim(line) == "---") {
      closed = true;
      break;
    }
    yaml += line;
    yaml += '\n';
  }
  if (!closed) return std::nullopt;
  std::string body;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = line_at(at, end == std::string_view::npos ? text.size() : end);
    // Line feeds go between lines, not after them, so one final line feed is lost: a body of "a"
    // and two line feeds keeps one.
    if (!first) body += '\n';
    body += line;
    first = false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  try {
    // read_front loads just the first document, so without this count a second one, split off by
    // "...", would be dropped unnoticed.
    if (YAML::LoadAll(yaml).size() != 1) return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  auto front = read_front(yaml);
  if (!front || text::trim(front->question_id).empty()) return std::nullopt;
  return Page{std::move(*front), std::move(body)};
}

}  // namespace jiv::attention_file
