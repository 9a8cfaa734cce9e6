#include "evidence/provenance/bus_index.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::provenance {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using json_text::PlainDoc;
using Node = PlainDoc::Node;

// A bus grows with the fleet: a generation past this is not read whole into
// memory, and the older ones behind it are left unread as for a missing file.
constexpr std::size_t kFileCap = 64 * safe_read::kMiB;

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::uint64_t words_of(std::string_view s) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Most bodies are ASCII: only a lead byte needs decoding to be told a space or not.
    if (c < 0x80) {
      const bool space = ascii_space(c);
      if (!space && !in_word) ++n;
      in_word = !space;
      ++i;
      continue;
    }
    const auto cp = text::decode_lenient(s, i);
    const bool space = cp.valid && text::is_unicode_space(cp.cp);
    if (!space && !in_word) ++n;
    in_word = !space;
    i += cp.len;
  }
  return n;
}

bool blank(std::string_view body) {
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::trim(body, text::Blanks::Unicode).empty();
    if (!ascii_space(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The row of a plainly shaped line, read from views of its text.
std::optional<BusRow> plain_row(const PlainDoc& d) {
  constexpr std::size_t root = PlainDoc::kRoot;
  if (d.node(root).kind != Node::Object) return std::nullopt;
  const Node* body = d.string_member(root, "body");
  if (body == nullptr) return std::nullopt;
  BusRow row;
  row.body = PlainDoc::text_of(*body);
  if (blank(row.body)) return std::nullopt;
  if (const Node* id = d.string_member(root, "id")) row.id = PlainDoc::text_of(*id);
  if (const Node* ts = d.string_member(root, "ts")) row.ts = PlainDoc::text_of(*ts);
  if (const Node* from = d.string_member(root, "from_session")) row.from_session = PlainDoc::text_of(*from);
  if (auto meta = d.member(root, "meta"))
    if (const Node* to = d.string_member(*meta, "to_session")) row.to_session = PlainDoc::text_of(*to);
  std::optional<std::uint64_t> count;
  if (auto wc = d.member(root, "word_count"); wc && d.node(*wc).kind == Node::Other)
    count = text::parse_decimal<std::uint64_t>(d.node(*wc).raw, {.plus = false});
  row.word_count = count ? *count : words_of(row.body);
  return row;
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The row of any other line, read from its whole document.
std::optional<BusRow> parsed_row(std::string_view line) {
  Json v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto body = text_member(v, "body");
  if (!body || blank(*body)) return std::nullopt;
  BusRow row;
  row.body = std::move(*body);
  row.id = text_member(v, "id").value_or("");
  row.ts = text_member(v, "ts").value_or("");
  row.from_session = text_member(v, "from_session");
  if (auto meta = v.find("meta"); meta != v.end() && meta->is_object()) row.to_session = text_member(*meta, "to_session");
  auto wc = v.find("word_count");
  row.word_count = wc != v.end() && wc->is_number_unsigned() ? wc->get<std::uint64_t>() : words_of(row.body);
  return row;
}

void add_lines(std::string_view text, std::vector<BusRow>& out) {
  PlainDoc doc;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The file was checked to be text as a whole.
    std::optional<BusRow> row = doc.read(line, true) ? plain_row(doc) : parsed_row(line);
    if (row) out.push_back(std::move(*row));
  }
}

}  // namespace

BusIndex BusIndex::load(const fs::path& log) {
  std::string base = log.filename().string();
  if (base.empty() || !text::valid_utf8(base)) base = "messages.jsonl";
  const fs::path dir = log.has_parent_path() ? log.parent_path() : fs::path(".");
  BusIndex index;
  for (int gen = 0; gen <= 9; ++gen) {
    const fs::path file = dir / (gen == 0 ? base : base + "." + std::to_string(gen));
    auto text = safe_read::read_regular(file, kFileCap);
    // The rotations are read in order up to the first gap: an older generation
    // behind a missing one belongs to no bus this log still continues.
    if (!text || !text::valid_utf8(*text)) break;
    add_lines(*text, index.rows);
  }
  return index;
}

std::vector<const BusRow*> sorted_by_ts(const std::vector<const BusRow*>& rows) {
  std::vector<const BusRow*> out = rows;
  std::stable_sort(out.begin(), out.end(), [](const BusRow* a, const BusRow* b) { return a->ts < b->ts; });
  return out;
}

}  // namespace jiv::provenance
