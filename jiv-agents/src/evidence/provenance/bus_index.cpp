#include "evidence/provenance/bus_index.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"
#include "evidence/provenance/internal/bus_line.h"
#include "os/safe_read/safe_read.h"

namespace jiv::provenance {

namespace {

namespace fs = std::filesystem;

// A bus grows with the fleet: a generation past this is not read whole into
// memory, and the older ones behind it are left unread as for a missing file.
constexpr std::size_t kFileCap = 64 * safe_read::kMiB;

// Lines shorter than this on average make the rows' vector grow as usual; the
// room reserved beyond the rows is never written, so it costs no memory.
constexpr std::size_t kReserveLineBytes = 64;

// The kept members of one generation's rows, copied out of its text so the
// text itself is let go (and its memory taken again by the next generation's).
class Arena {
 public:
  // Decoded members are never longer than their escaped form, so what a file's
  // rows keep never outgrows its size and the views stay where they point.
  Arena(std::string& store, std::size_t file_bytes) : store_(store) { store_.reserve(file_bytes); }

  std::string_view keep(std::string_view s) {
    const std::size_t at = store_.size();
    store_.append(s);
    return {store_.data() + at, s.size()};
  }

  // Session ids recur on row after row: the few seen last are kept once.
  std::string_view keep_session(std::string_view s) {
    for (const auto& seen : recent_)
      if (seen == s && seen.data() != nullptr) return seen;
    const auto kept = keep(s);
    recent_[next_++ % recent_.size()] = kept;
    return kept;
  }

 private:
  std::string& store_;
  std::array<std::string_view, 8> recent_{};
  std::size_t next_ = 0;
};

void add_lines(std::string_view text, Arena& arena, std::vector<BusRow>& out) {
  bus_line::Decoded decoded;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto row = bus_line::read(line, decoded);
    if (!row) continue;
    BusRow& r = out.emplace_back();
    r.id = arena.keep(row->id);
    r.ts = arena.keep(row->ts);
    r.body = arena.keep(row->body);
    if (row->from_session) r.from_session = arena.keep_session(*row->from_session);
    if (row->to_session) r.to_session = arena.keep_session(*row->to_session);
    r.stated_words = row->stated_words;
    if (!decoded.empty()) decoded.clear();
  }
}

}  // namespace

BusIndex BusIndex::load(const fs::path& log) {
  std::string base = log.filename().string();
  if (base.empty() || !text::valid_utf8(base)) base = "messages.jsonl";
  const fs::path dir = log.has_parent_path() ? log.parent_path() : fs::path(".");
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  for (int gen = 0; gen <= 9; ++gen) {
    files.push_back(dir / (gen == 0 ? base : base + "." + std::to_string(gen)));
    std::error_code ec;
    const auto size = fs::file_size(files.back(), ec);
    if (!ec) bytes += static_cast<std::size_t>(std::min<std::uintmax_t>(size, kFileCap));
  }
  BusIndex index;
  index.rows.reserve(bytes / kReserveLineBytes);
  auto texts = std::make_shared<std::deque<std::string>>();
  for (const auto& file : files) {
    auto text = safe_read::read_regular(file, kFileCap);
    // The rotations are read in order up to the first gap: an older generation
    // behind a missing one belongs to no bus this log still continues.
    if (!text || !text::valid_utf8(*text)) break;
    Arena arena(texts->emplace_back(), text->size());
    add_lines(*text, arena, index.rows);
  }
  index.texts = std::move(texts);
  return index;
}

std::uint64_t BusRow::word_count() const { return stated_words ? *stated_words : bus_line::words_of(body); }

std::vector<const BusRow*> sorted_by_ts(const std::vector<const BusRow*>& rows) {
  std::vector<const BusRow*> out = rows;
  std::stable_sort(out.begin(), out.end(), [](const BusRow* a, const BusRow* b) { return a->ts < b->ts; });
  return out;
}

}  // namespace jiv::provenance
