#include "feed/stalls/internal/line_event.h"

#include <algorithm>

#include "base/json_text/json_text.h"
#include "client/verbs/py_text.h"
#include "evals/evals_macro/values.h"

namespace jiv::stalls::internal {

namespace {

using Doc = json_text::PlainDoc;
using Node = Doc::Node;

std::string text_of(const Node& n) { return n.escaped ? Doc::text_of(n) : std::string(n.raw); }

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An unescaped ASCII string holds no byte the compact writer escapes (the
// reader stops at quotes, backslashes and control bytes), so it is written as
// it stands; anything else goes through that writer.
void append_string(std::string& out, std::string_view raw) {
  if (all_ascii(raw)) {
    out += '"';
    out += raw;
    out += '"';
  } else {
    json_text::append_compact_string(out, raw, false);
  }
}

// The canonical text of the node at `i` as the whole tree writes it (keys
// sorted, compact, non-ASCII kept); false for a number the tree would write
// otherwise than as it stands (a fraction, an exponent, -0).
bool append_canonical(const Doc& doc, std::size_t i, std::string& out) {
  const Node& n = doc.node(i);
  switch (n.kind) {
    case Node::String:
      if (n.escaped)
        json_text::append_compact_string(out, Doc::text_of(n), false);
      else
        append_string(out, n.raw);
      return true;
    case Node::Other:
      // true, false and null stand as written; so does an integer but -0.
      if (n.raw != "true" && n.raw != "false" && n.raw != "null" &&
          (n.raw.find_first_of(".eE") != std::string_view::npos || n.raw == "-0"))
        return false;
      out += n.raw;
      return true;
    case Node::Array: {
      out += '[';
      for (std::size_t c = doc.first_child(i); c < n.end; c = doc.node(c).end) {
        if (c != doc.first_child(i)) out += ',';
        if (!append_canonical(doc, c, out)) return false;
      }
      out += ']';
      return true;
    }
    case Node::Object: {
      // The reader holds at most 64 members to an object and no key twice:
      // they are sorted in place by insertion.
      std::array<std::size_t, 64> members;
      std::size_t count = 0;
      for (std::size_t c = doc.first_child(i); c < n.end; c = doc.node(c).end) {
        if (count == members.size()) return false;
        std::size_t at = count++;
        for (; at > 0 && doc.node(c).key < doc.node(members[at - 1]).key; --at) members[at] = members[at - 1];
        members[at] = c;
      }
      out += '{';
      for (std::size_t m = 0; m < count; ++m) {
        if (m) out += ',';
        append_string(out, doc.node(members[m]).key);
        out += ':';
        if (!append_canonical(doc, members[m], out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// No object: the index of a `data` member that is absent or not an object.
constexpr std::size_t kNoObject = static_cast<std::size_t>(-1);

std::optional<std::string> string_at(const Doc& doc, std::size_t object, std::string_view key) {
  if (object == kNoObject) return std::nullopt;
  const Node* n = doc.string_member(object, key);
  if (!n) return std::nullopt;
  return text_of(*n);
}

// The envelope's field, or the data's when the envelope has none; a present
// envelope field of another kind is not replaced.
std::optional<std::string> envelope_or_data(const Doc& doc, std::size_t data, std::string_view key) {
  if (doc.member(Doc::kRoot, key)) return string_at(doc, Doc::kRoot, key);
  return string_at(doc, data, key);
}

}  // namespace

bool read_plain(std::string_view line, json_text::PlainDoc& doc, bool known_utf8, std::string& canonical, Row& row) {
  if (!doc.read(line, known_utf8) || doc.node(Doc::kRoot).kind != Node::Object) return false;
  canonical.clear();
  if (!append_canonical(doc, Doc::kRoot, canonical)) return false;
  const std::optional<std::size_t> data_member = doc.member(Doc::kRoot, "data");
  const std::size_t data =
      data_member && doc.node(*data_member).kind == Node::Object ? *data_member : kNoObject;
  // One walk over the data's members: the reader holds no key twice.
  if (data != kNoObject)
    for (std::size_t c = doc.first_child(data); c < doc.node(data).end; c = doc.node(c).end) {
      const Node& m = doc.node(c);
      if (m.kind != Node::String) continue;
      const auto k = std::find(kDataKeys.begin(), kDataKeys.end(), m.key);
      if (k != kDataKeys.end()) row.fields[static_cast<std::size_t>(k - kDataKeys.begin())] = text_of(m);
    }
  std::optional<std::size_t> when = doc.member(Doc::kRoot, "ts");
  if (!when || (doc.node(*when).kind == Node::Other && doc.node(*when).raw == "null"))
    when = doc.member(Doc::kRoot, "timestamp");
  if (when && doc.node(*when).kind == Node::String) {
    if (auto t = client_verbs::parse_iso8601(text_of(doc.node(*when)))) {
      row.at = *t;
      row.day = day_of(*t);
    }
  }
  row.type = string_at(doc, Doc::kRoot, "type");
  row.session = string_at(doc, data, "session_id");
  if (!row.session) row.session = string_at(doc, Doc::kRoot, "session_id");
  row.node = envelope_or_data(doc, data, "node_id");
  if (!row.node) row.node = envelope_or_data(doc, data, "graph_node_id");
  if (!row.node)
    if (auto key = string_at(doc, data, "key"); key && key->starts_with("node:")) row.node = key->substr(5);
  return true;
}

bool read_whole(std::string_view line, std::string& canonical, Row& row) {
  auto value = json_text::parse(line);
  if (!value || !value->is_object()) return false;
  canonical = evals_macro::canonical_json(*value);
  row = Row::from_event(*value);
  return true;
}

bool read_line(std::string_view line, json_text::PlainDoc& doc, bool known_utf8, std::string& canonical, Row& row) {
  return read_plain(line, doc, known_utf8, canonical, row) || read_whole(line, canonical, row);
}

}  // namespace jiv::stalls::internal
