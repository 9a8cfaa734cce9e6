/*
 * Turns plan documents, a fenced block of "key: value" fields followed by a free body, into
 * ordered fields plus body text and back, and reads and writes them on disk. Reading resolves the
 * path, checks the bytes for UTF-8, splits off the frontmatter and parses each field into a
 * scalar, inline list, block list or raw text block. Writing refuses line breaks in single-line
 * values, quotes whatever would read back differently, and replaces the target through a temporary
 * file. The quoting rules of the serializers and the unquoting in the parsers depend on each
 * other, so change them together.
 */
#include "plans/plan_doc/codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/text/text.h"

namespace jiv::plan_doc::codec {

namespace {

std::string_view utrim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }
bool blank(std::string_view s) { return utrim(s).empty(); }

// Yields views into the given text, which must outlive them. A final newline adds one empty last
// line, and one carriage return before each newline is dropped.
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
  // Kept so that a switch to text mode can go back and collect the blank and comment lines skipped
  // so far.
  const std::size_t start = at;
  std::vector<std::string> items;
  bool text_mode = false;
  std::string text;
  std::vector<std::string_view> raw;
  for (; at < lines.size(); ++at) {
    std::string_view line = lines[at];
    // List items may sit at column zero under their key; any other unindented, non-blank line ends
    // the block.
    const bool belongs = blank(line) || line.starts_with("- ") || line.starts_with(' ') || line.starts_with('\t');
    if (!belongs) break;
    if (text_mode) {
      raw.push_back(line);
      continue;
    }
    std::string_view t = utrim(line);
    // Blank and comment lines vanish from a list, but a text block keeps them.
    if (t.empty() || t.starts_with('#')) continue;
    // The line is already trimmed, so a bare dash with nothing after it fails this test and makes
    // the block text. An empty item must therefore be written as "- \"\"", which bare_or_quoted
    // does.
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
  // A key with nothing under it, or only blanks and comments, becomes an empty scalar.
  return Scalar{};
}

// Walks the lines with one index shared with read_block, which moves it past the lines it
// consumes. The first bad line ends the parse with an error, and no partial fields are returned.
Result<Fields, std::string> parse_fields(std::string_view frontmatter) {
  Fields fields;
  if (frontmatter.empty()) return fields;
  const auto lines = split_lines(frontmatter);
  std::optional<std::string> last_key;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    // Counts from 1 within the frontmatter, so the opening fence is not included.
    const std::size_t number = i + 1;
    ++i;
    if (blank(line)) continue;
    if (utrim(line).starts_with('#')) {
      // Forgetting the key keeps an indented line after a comment from being reported as a
      // continuation of the field above it.
      last_key.reset();
      continue;
    }
    // Indented lines under a bare key were already taken by read_block, so one that arrives here
    // follows a complete value, a comment or nothing.
    if (line.starts_with(' ') || line.starts_with('\t'))
      return Err("Malformed frontmatter at line " + std::to_string(number) +
                 (last_key ? " (continuation of '" + *last_key + "')" : std::string()) +
                 ": frontmatter scalars must be single-line - a wrapped or indented continuation line is not "
                 "supported. Put the whole value on the key's own line. Offending line: '" +
                 std::string(line) + "'");
    // Only the first colon splits, so "a: b:c" gives key "a" and value "b:c".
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
      // The size check keeps a lone "[" from counting as both brackets. A list without its closing
      // bracket becomes a single item holding the raw text, while "[]" gives no items.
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

// A repeated key takes the later value but keeps its first position, so field order stays stable
// when the document is written again.
void Fields::insert(std::string key, Value value) {
  for (auto& [k, v] : pairs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs.emplace_back(std::move(key), std::move(value));
}

// The result points into pairs, so don't hold it across insert or remove.
const Value* Fields::find(std::string_view key) const {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

bool Fields::contains_key(std::string_view key) const { return find(key) != nullptr; }

void Fields::remove(std::string_view key) {
  std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
}

// Trims first, then removes one matching pair of quotes. A lone quote character fails the size
// checks and stays as text.
std::string parse_scalar(std::string_view raw) {
  std::string_view t = utrim(raw);
  if (t.size() > 1 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    std::string_view inner = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Skips the second of a doubled quote: 'it''s' reads as it's.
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

// Splits on commas outside double quotes, leaving quotes and escapes in each piece for
// parse_scalar to undo. For example, a, "b, c" gives two items, a and b, c. Single quotes don't
// shield a comma.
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
  // Drops the gaps left by stray or trailing commas; an explicit "" is not blank and survives as
  // an empty item.
  for (const auto& p : pieces)
    if (!blank(p)) items.push_back(parse_scalar(p));
  return items;
}

// A document without both fences is no error: it all becomes body, with no fields. For "---\na:
// 1\n---\nhi", close is 8, the frontmatter is the 4 bytes from 4, and the body starts at 13.
Result<Parsed, std::string> parse_frontmatter(std::string_view doc) {
  Parsed out;
  std::optional<std::size_t> close;
  if (doc.size() >= 8 && doc.starts_with("---\n")) {
    // The closing fence is a line of exactly three dashes.
    for (std::size_t at = 4; (at = doc.find("\n---", at)) != std::string_view::npos; ++at) {
      const std::size_t after = at + 4;
      // Rejects longer lines such as "----" or "--- x", so the search goes on past them.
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

namespace {

// The code points of `s`; a byte that starts no valid sequence stands as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size() || !text::valid_utf8(s.substr(i, n))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits, then each continuation byte adds six. C3 A9 gives 3,
    // then 3 * 64 + 41 = 233, which is U+00E9.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool ascii_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool one_line(std::string_view s) { return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos; }

std::string bare_or_quoted(std::string_view v) { return bare_is_ambiguous(v) ? quote_item(v) : std::string(v); }

// The first field whose key, scalar or list item would break its line, or nothing.
std::optional<std::string> line_break_key(const Fields& fields) {
  // Quoting does not escape line breaks, so one inside a key, scalar or item would spill onto a
  // line that parses as something else or not at all.
  for (const auto& [key, value] : fields.pairs) {
    if (!one_line(key)) return key;
    bool ok = std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, InlineList> || std::is_same_v<T, BlockList>) {
            for (const auto& item : v.items)
              if (!one_line(item)) return false;
            return true;
          } else if constexpr (std::is_same_v<T, Scalar>) {
            return one_line(v.text);
          } else {
            return true;  // a block is many lines by nature
          }
        },
        value);
    if (!ok) return key;
  }
  return std::nullopt;
}

std::string os_error(int e) { return std::strerror(e); }

}  // namespace

// Tells whether text written without quotes could be read as something other than itself. Empty
// text counts as ambiguous, which also makes the front and back lookups below valid.
bool bare_is_ambiguous(std::string_view text) {
  if (text.empty()) return true;
  const auto cps = code_points(text);
  constexpr std::u32string_view kIndicators = U"!\"#%&'*,>[]`{|}";
  if (kIndicators.find(cps.front()) != std::u32string_view::npos) return true;
  // The first code point is ASCII here, so byte 1 is the start of the second one. "- x" needs
  // quotes, "-x" does not.
  if ((cps.front() == U'-' || cps.front() == U':' || cps.front() == U'?') &&
      (cps.size() == 1 || ascii_space_byte(text[1])))
    return true;
  if (cps.back() == U':') return true;
  // Catches "a: b" and "a #b" anywhere in the text, while "a:b" and "a#b" may stay bare.
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (cps[i] == U':' && text::is_unicode_space(cps[i + 1])) return true;
    if (text::is_unicode_space(cps[i]) && cps[i + 1] == U'#') return true;
  }
  // parse_scalar trims its input, so outer spaces survive only inside quotes.
  return text::is_unicode_space(cps.front()) || text::is_unicode_space(cps.back());
}

std::string quote_item(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Stricter than bare_or_quoted because list punctuation matters between brackets. Left bare, the
// quote in 5" pipe would open a quoted run in parse_inline_list and swallow the next comma.
std::string serialize_item(std::string_view text) {
  if (text.find_first_of("\",[]{}") != std::string_view::npos || bare_is_ambiguous(text)) return quote_item(text);
  return std::string(text);
}

std::string serialize_inline_list(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const auto& i : items) parts.push_back(serialize_item(i));
  return text::join(parts, ", ");
}

// Writes fields in their stored order without a trailing newline. It does not look for line breaks
// itself; write_plan_file does that beforehand.
std::string serialize_frontmatter(const Fields& fields) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : fields.pairs) {
    std::visit(
        [&, &key = key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, InlineList>) {
            lines.push_back(key + ": [" + serialize_inline_list(v.items) + "]");
          } else if constexpr (std::is_same_v<T, BlockList>) {
            // An empty block list has no item line to stand on; it reads back as an empty inline list.
            if (v.items.empty()) {
              lines.push_back(key + ": []");
            } else {
              lines.push_back(key + ":");
              for (const auto& item : v.items) lines.push_back("  - " + bare_or_quoted(item));
            }
          } else if constexpr (std::is_same_v<T, Block>) {
            lines.push_back(key + ":");
            // The text goes out unchanged because read_block kept each line's own indentation.
            if (!v.text.empty()) lines.push_back(v.text);
          } else {
            lines.push_back(key + ": " + bare_or_quoted(v.text));
          }
        },
        value);
  }
  return text::join(lines, "\n");
}

// With no fields this gives "---\n\n---\n", whose empty middle line parse_frontmatter needs to
// find the closing fence.
std::string serialize_document(const Fields& fields, std::string_view body) {
  std::string out = "---\n";
  out += serialize_frontmatter(fields);
  out += "\n---\n";
  out += body;
  return out;
}

// Lets a path with a group suffix name its plan: "plan.md#group-2" falls back to "plan.md" if only
// the latter exists. An existing full name wins, and if neither exists the given path comes back
// for the caller to report.
std::filesystem::path resolve_plan_path(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Looks at the link itself, so even a dangling symbolic link counts as existing.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) return path;
  const std::string name = path.filename().string();
  if (!text::valid_utf8(name)) return path;
  constexpr std::string_view kGroup = "#group-";
  const std::size_t at = name.rfind(kGroup);
  // A name that starts with the marker has nothing before it to fall back to.
  if (at == std::string::npos || at == 0) return path;
  fs::path cut = path.parent_path() / name.substr(0, at);
  std::error_code ec2;
  if (fs::symlink_status(cut, ec2).type() != fs::file_type::not_found && !ec2) return cut;
  return path;
}

// Each failure before parsing is reported as Missing, with the message telling them apart;
// Malformed is kept for frontmatter errors. The returned path is the resolved one, which may
// differ from the argument.
Result<PlanFile, ReadError> read_plan_file(const std::filesystem::path& given) {
  namespace fs = std::filesystem;
  PlanFile out;
  out.path = resolve_plan_path(given);
  std::error_code ec;
  if (!fs::is_regular_file(out.path, ec))
    return Err(ReadError{ReadError::Kind::Missing, "Plan path does not exist: " + out.path.string()});
  std::ifstream in(out.path, std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof())
    return Err(ReadError{ReadError::Kind::Missing, "Plan path does not exist: " + out.path.string() + " (read failed)"});
  if (!text::valid_utf8(doc))
    return Err(ReadError{ReadError::Kind::Missing,
                         "Plan path does not exist: " + out.path.string() + " (stream did not contain valid UTF-8)"});
  auto parsed = parse_frontmatter(doc);
  if (!parsed) return Err(ReadError{ReadError::Kind::Malformed, parsed.error()});
  out.fields = std::move(parsed->fields);
  out.body = std::move(parsed->body);
  return out;
}

Result<void, std::string> write_plan_file(const std::filesystem::path& path, const Fields& fields,
                                          std::string_view body) {
  // Runs before anything touches the disk, so a refused write leaves the old plan as it was.
  if (auto key = line_break_key(fields))
    return Err("plan field " + *key + " holds a line break; the plan was not written");
  return atomic_write(path, serialize_document(fields, body));
}

// Writes all bytes to a temporary beside the target and then renames it over the target, so a
// failed write leaves the previous content in place. Missing parent directories are created first.
Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(ec.message());
  }
  // Stays empty when the target does not exist yet; the new file then keeps the default mode, 0666
  // less the umask.
  std::optional<mode_t> kept;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) kept = st.st_mode & 0777;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL;
  // Sharing the target's directory keeps the rename within one directory. The process id and
  // sub-second nanoseconds set concurrent writers apart, as in ".plan.md.1234.567.tmp".
  const fs::path tmp = path.parent_path() /
                       ("." + text::utf8_lossy(path.filename().string()) + "." + std::to_string(::getpid()) + "." +
                        std::to_string(nanos) + ".tmp");
  // A stale temporary of the same name goes first, and the new one is created
  // exclusively, so a link planted under that name is never followed.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error(errno));
  // Takes the error number by value, since the close and unlink here may overwrite errno.
  auto fail = [&](int e) -> Result<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err(os_error(e));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried from the same offset; a short one advances by what was
    // written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // Set explicitly because the umask filtered the mode given to open. Failure is ignored, so the
  // content is still saved.
  if (kept) (void)::fchmod(fd, *kept);
  if (::close(fd) != 0) {
    // Marks the descriptor as spent so that fail does not close it a second time.
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace jiv::plan_doc::codec
