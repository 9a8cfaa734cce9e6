#pragma once
// The two readers of a journal line the producers are written over: one pass
// over the line's text into views (no tree built) for a line of the plain
// shape, and the whole tree for any line that reader refuses (escaped keys,
// repeated keys, invalid UTF-8, deep nesting, large or exponent numbers, a line
// that is not an object). Both answer every question as the whole parse does,
// so a producer gives the same rows over either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "feed/activity/owners.h"

namespace jiv::feed {

/// A line read whole: the envelope `read_lines` makes.
class TreeLine {
 public:
  explicit TreeLine(const Envelope& e) : e_(e) {}
  std::optional<std::string_view> ts() const { return e_.ts; }
  std::optional<std::string_view> type() const { return e_.type; }
  bool has_data() const { return e_.data != nullptr; }
  bool data_is_object() const { return e_.data && e_.data->is_object(); }
  /// The string member `key` of `data`, decoded.
  std::optional<std::string> text(std::string_view key) const { return text_of(e_.data, key); }
  /// The string member `key` of the line itself.
  std::optional<std::string> top_text(std::string_view key) const { return text_of(&e_.value, key); }
  /// The integer member `key` of `data` in decimal, when it is not negative.
  std::optional<std::string> non_negative(std::string_view key) const;
  /// The member `key` of a `data` object as compact JSON (non-ASCII kept).
  std::optional<std::string> dumped(std::string_view key) const;

 private:
  const Envelope& e_;
};

/// A line of the plain shape read in one pass: views into its text.
class PlainLine {
 public:
  /// `doc` has read `line`.
  PlainLine(const json_text::PlainDoc& doc, std::string_view line);
  /// Whether the line's `ts` and `type` read as views of its text: a string
  /// holding an escape does not, and such a line is read whole.
  bool views_hold() const { return views_hold_; }
  std::optional<std::string_view> ts() const { return ts_; }
  std::optional<std::string_view> type() const { return type_; }
  bool has_data() const { return data_.has_value(); }
  bool data_is_object() const { return data_ && doc_.node(*data_).kind == json_text::PlainDoc::Node::Object; }
  std::optional<std::string> text(std::string_view key) const { return data_ ? text_at(*data_, key) : std::nullopt; }
  std::optional<std::string> top_text(std::string_view key) const { return text_at(json_text::PlainDoc::kRoot, key); }
  std::optional<std::string> non_negative(std::string_view key) const;
  std::optional<std::string> dumped(std::string_view key) const;

 private:
  std::optional<std::string> text_at(std::size_t object, std::string_view key) const;
  const json_text::PlainDoc& doc_;
  std::string_view line_;
  std::optional<std::size_t> data_;
  std::optional<std::string_view> ts_, type_;
  bool views_hold_ = true;
};

/// Reads the line the way `read_lines` does; none when it does not parse.
std::optional<Envelope> read_line(std::string_view line);

/// Calls `f` with each line of a text that parses, in order, as a `PlainLine`
/// where the one-pass reader takes it and as a `TreeLine` otherwise; blank
/// lines are passed over and the lines that do not parse are counted into
/// `unparsable` when given. An `f` that takes a second argument is also given
/// the line's trimmed text.
template <class F>
void each_line(std::string_view text, std::uint64_t* unparsable, F&& f) {
  json_text::PlainDoc doc;
  for (std::string_view raw : text::lines_dropping_cr(text)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (doc.read(line)) {
      const PlainLine plain(doc, line);
      if (plain.views_hold()) {
        if constexpr (std::is_invocable_v<F&, const PlainLine&, std::string_view>)
          f(plain, line);
        else
          f(plain);
        continue;
      }
    }
    const std::optional<Envelope> e = read_line(line);
    if (!e) {
      if (unparsable) ++*unparsable;
      continue;
    }
    if constexpr (std::is_invocable_v<F&, const TreeLine&, std::string_view>)
      f(TreeLine(*e), line);
    else
      f(TreeLine(*e));
  }
}

/// What the harness and owner passes need of a line: present for an
/// `agent_spawned` line with data whose harness session is a session handle.
template <class Line>
std::optional<SpawnedSession> spawned_session(const Line& line) {
  if (line.type() != std::optional<std::string_view>("agent_spawned") || !line.has_data()) return std::nullopt;
  auto handle = line.text("harness_session_id");
  if (!handle || !is_session_handle(*handle)) return std::nullopt;
  SpawnedSession s;
  s.handle = std::move(*handle);
  s.harness = line.text("harness");
  if (!s.harness) s.harness = line.text("provider");
  s.name = line.text("name");
  return s;
}

}  // namespace jiv::feed
