#include "plans/plan_doc/codec.h"

#include <optional>

#include "base/text/text.h"

namespace jiv::plan_doc::codec {

namespace {

std::string_view utrim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }
bool blank(std::string_view s) { return utrim(s).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (true) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

// The lines after a bare "key:" that indent under it, read from `at`; `at` is
// left on the first line that does not belong.
Value read_block(const std::vector<std::string_view>& lines, std::size_t& at) {
  const std::size_t start = at;
  std::vector<std::string> items;
  bool text_mode = false;
  std::string text;
  std::vector<std::string_view> raw;
  for (; at < lines.size(); ++at) {
    std::string_view line = lines[at];
    const bool belongs = blank(line) || line.starts_with("- ") || line.starts_with(' ') || line.starts_with('\t');
    if (!belongs) break;
    if (text_mode) {
      raw.push_back(line);
      continue;
    }
    std::string_view t = utrim(line);
    if (t.empty() || t.starts_with('#')) continue;
    if (t.starts_with("- ")) {
      items.push_back(parse_scalar(t.substr(2)));
      continue;
    }
    // Anything else makes the whole block one text, the lines read so far included.
    text_mode = true;
    for (std::size_t i = start; i <= at; ++i) raw.push_back(lines[i]);
  }
  if (text_mode) {
    while (!raw.empty() && blank(raw.back())) raw.pop_back();
    return Block{text::join(raw, "\n")};
  }
  if (!items.empty()) return BlockList{std::move(items)};
  return Scalar{};
}

Result<Fields, std::string> parse_fields(std::string_view frontmatter) {
  Fields fields;
  if (frontmatter.empty()) return fields;
  const auto lines = split_lines(frontmatter);
  std::optional<std::string> last_key;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    const std::size_t number = i + 1;
    ++i;
    if (blank(line)) continue;
    if (utrim(line).starts_with('#')) {
      last_key.reset();
      continue;
    }
    if (line.starts_with(' ') || line.starts_with('\t'))
      return Err("Malformed frontmatter at line " + std::to_string(number) +
                 (last_key ? " (continuation of '" + *last_key + "')" : std::string()) +
                 ": frontmatter scalars must be single-line - a wrapped or indented continuation line is not "
                 "supported. Put the whole value on the key's own line. Offending line: '" +
                 std::string(line) + "'");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return Err("Malformed frontmatter at line " + std::to_string(number) + ": cannot parse '" + std::string(line) +
                 "'");
    std::string key(utrim(line.substr(0, colon)));
    std::string_view rest = utrim(line.substr(colon + 1));
    last_key = key;
    Value value;
    if (rest.empty()) {
      value = read_block(lines, i);
    } else if (rest.starts_with('[')) {
      if (rest.size() > 1 && rest.ends_with(']'))
        value = InlineList{parse_inline_list(utrim(rest.substr(1, rest.size() - 2)))};
      else
        value = InlineList{{parse_scalar(rest)}};
    } else {
      value = Scalar{parse_scalar(rest)};
    }
    fields.insert(std::move(key), std::move(value));
  }
  return fields;
}

}  // namespace

void Fields::insert(std::string key, Value value) {
  for (auto& [k, v] : pairs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs.emplace_back(std::move(key), std::move(value));
}

const Value* Fields::find(std::string_view key) const {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

std::string parse_scalar(std::string_view raw) {
  std::string_view t = utrim(raw);
  if (t.size() > 1 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    std::string_view inner = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') {
    std::string out;
    std::string_view inner = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '"' || inner[i + 1] == '\\')) {
        out += inner[++i];
        continue;
      }
      out += inner[i];
    }
    return out;
  }
  return std::string(t);
}

std::vector<std::string> parse_inline_list(std::string_view inner) {
  std::vector<std::string> pieces;
  std::string cur;
  bool quoted = false, escaped = false;
  for (char c : inner) {
    if (quoted) {
      cur += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == ',') {
      pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '"') quoted = true;
    cur += c;
  }
  pieces.push_back(std::move(cur));
  std::vector<std::string> items;
  for (const auto& p : pieces)
    if (!blank(p)) items.push_back(parse_scalar(p));
  return items;
}

Result<Parsed, std::string> parse_frontmatter(std::string_view doc) {
  Parsed out;
  std::optional<std::size_t> close;
  if (doc.size() >= 8 && doc.starts_with("---\n")) {
    // The closing fence is a line of exactly three dashes.
    for (std::size_t at = 4; (at = doc.find("\n---", at)) != std::string_view::npos; ++at) {
      const std::size_t after = at + 4;
      if (after == doc.size() || doc[after] == '\n') {
        close = at;
        break;
      }
    }
  }
  if (!close) {
    out.body = std::string(doc);
    return out;
  }
  out.frontmatter = std::string(doc.substr(4, *close - 4));
  const std::size_t body_at = *close + 4;
  out.body = body_at < doc.size() ? std::string(doc.substr(body_at + 1)) : std::string();
  auto fields = parse_fields(out.frontmatter);
  if (!fields) return Err(fields.error());
  out.fields = std::move(*fields);
  return out;
}

}  // namespace jiv::plan_doc::codec
