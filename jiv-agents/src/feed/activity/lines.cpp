/*
 * Answers questions about one journal line from whichever form it was parsed into. read_line
 * builds the whole tree and an envelope over it, which TreeLine queries; PlainLine instead walks
 * the nodes of a document already read in one pass. PlainLine renders integers and the words true,
 * false and null itself, and goes back through read_line and TreeLine for any other value it must
 * dump.
 */
#include "feed/activity/lines.h"

#include <charconv>

namespace jiv::feed {

using json_text::Json;
using json_text::PlainDoc;

namespace {

// A JSON integer's text as the whole parse holds it: signed when it starts
// with a minus (so "-0" is 0), unsigned otherwise; none for any other number.
struct Integer {
  bool negative = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};

// A value past 64 bits gives none as well: 18446744073709551616 is one above the unsigned range,
// so from_chars reports an error.
std::optional<Integer> integer_of(std::string_view raw) {
  if (raw.empty() || raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  const char* end = raw.data() + raw.size();
  Integer n;
  if (raw.front() == '-') {
    n.negative = true;
    auto [p, ec] = std::from_chars(raw.data(), end, n.signed_value);
    if (ec != std::errc() || p != end) return std::nullopt;
  } else {
    // The words true, false and null share the node kind Other with numbers, and are turned away
    // here.
    if (raw.front() < '0' || raw.front() > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(raw.data(), end, n.unsigned_value);
    if (ec != std::errc() || p != end) return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<std::string> TreeLine::non_negative(std::string_view key) const {
  if (!data_is_object()) return std::nullopt;
  auto it = e_.data->find(key);
  if (it == e_.data->end() || !it->is_number_integer()) return std::nullopt;
  // A value above the signed maximum, such as 12345678901234567890, is only held by the unsigned
  // read.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return std::to_string(v);
}

std::optional<std::string> TreeLine::dumped(std::string_view key) const {
  if (!data_is_object()) return std::nullopt;
  auto it = e_.data->find(key);
  if (it == e_.data->end()) return std::nullopt;
  return json_text::compact_dumps(*it, false);
}

PlainLine::PlainLine(const PlainDoc& doc, std::string_view line) : doc_(doc), line_(line) {
  data_ = doc.member(PlainDoc::kRoot, "data");
  const auto view_of = [&](std::string_view key) -> std::optional<std::string_view> {
    const PlainDoc::Node* node = doc.string_member(PlainDoc::kRoot, key);
    if (!node) return std::nullopt;
    // The raw text still has its backslashes, as in 2026\/01\/01, and a view cannot hold the
    // decoded form, so each_line must drop this reader for the line.
    if (node->escaped) views_hold_ = false;
    return node->raw;
  };
  ts_ = view_of("ts");
  type_ = view_of("type");
}

std::optional<std::string> PlainLine::text_at(std::size_t object, std::string_view key) const {
  const PlainDoc::Node* node = doc_.string_member(object, key);
  if (!node) return std::nullopt;
  return PlainDoc::text_of(*node);
}

std::optional<std::string> PlainLine::non_negative(std::string_view key) const {
  if (!data_) return std::nullopt;
  const auto j = doc_.member(*data_, key);
  if (!j || doc_.node(*j).kind != PlainDoc::Node::Other) return std::nullopt;
  const auto n = integer_of(doc_.node(*j).raw);
  if (!n) return std::nullopt;
  if (!n->negative) return std::to_string(n->unsigned_value);
  // Only a minus zero gets past this test: "-0" gives "0", while "-3" gives none.
  if (n->signed_value < 0) return std::nullopt;
  return std::to_string(n->signed_value);
}

std::optional<std::string> PlainLine::dumped(std::string_view key) const {
  if (!data_) return std::nullopt;
  const auto j = doc_.member(*data_, key);
  if (!j) return std::nullopt;
  const PlainDoc::Node& node = doc_.node(*j);
  if (node.kind == PlainDoc::Node::Other) {
    // These words are already compact JSON. Integers are rewritten from their value instead, so
    // that "-0" comes out as "0".
    if (node.raw == "true" || node.raw == "false" || node.raw == "null") return std::string(node.raw);
    if (const auto n = integer_of(node.raw))
      return n->negative ? std::to_string(n->signed_value) : std::to_string(n->unsigned_value);
  }
  // A fraction, a string or a container: the whole parse's own text of it.
  const std::optional<Envelope> whole = read_line(line_);
  return whole ? TreeLine(*whole).dumped(key) : std::nullopt;
}

std::optional<Envelope> read_line(std::string_view line) {
  auto value = json_text::parse_plain(line);
  // The second parser is tried only on what parse_plain refuses; a line is unparsable when both
  // refuse it.
  if (!value) value = json_text::parse(line);
  if (!value) return std::nullopt;
  Envelope e;
  // The tree moves in before ts, type and data are set, because those refer into e.value and hold
  // only as long as it does.
  e.value = std::move(*value);
  // A line that is valid JSON but no object still returns an envelope, with the three fields
  // unset, so it does not count as unparsable.
  if (e.value.is_object()) {
    if (auto it = e.value.find("ts"); it != e.value.end())
      e.ts = it->is_string() ? std::optional(std::string_view(it->get_ref<const std::string&>())) : std::nullopt;
    if (auto it = e.value.find("type"); it != e.value.end())
      e.type = it->is_string() ? std::optional(std::string_view(it->get_ref<const std::string&>())) : std::nullopt;
    if (auto it = e.value.find("data"); it != e.value.end()) e.data = &*it;
  }
  return e;
}

}  // namespace jiv::feed
