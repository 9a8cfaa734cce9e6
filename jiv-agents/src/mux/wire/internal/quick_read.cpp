#include "mux/wire/internal/quick_read.h"

#include "mux/wire/internal/scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace jiv::proto::quick {
namespace {

// How many of the first `n` bytes of `a` and `b` agree, from the start.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  while (i + 64 <= n && std::memcmp(a + i, b + i, 64) == 0) i += 64;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The same from the ends backwards: how many bytes before `a_end` and `b_end` agree.
std::size_t common_suffix(const char* a_end, const char* b_end, std::size_t n) {
  std::size_t i = 0;
  while (i + 64 <= n && std::memcmp(a_end - i - 64, b_end - i - 64, 64) == 0) i += 64;
  while (i < n && *(a_end - i - 1) == *(b_end - i - 1)) ++i;
  return i;
}

}  // namespace

// What a pane's last frame left behind: its body, where its cells start and
// close, where each cell ends, and the cells themselves.
struct FrameMemo::Last {
  uint64_t pane = 0;
  std::string body;
  std::size_t cells_at = 0, cells_close = 0;
  std::vector<uint32_t> ends;
  std::vector<Cell> cells;

  std::size_t start_of(std::size_t i) const { return i == 0 ? cells_at : ends[i - 1] + 1; }
};

namespace {

// The cells of a frame, from `s` just past the array's opening bracket, which
// is `at` bytes into the body at `base`. The writer copies the text of a run of
// like cells, so a cell whose text is byte for byte the one before's is that
// cell again. With the pane's `last` frame, the cells whose bytes open or close
// the array exactly as they did there are taken from it: scanning such bytes
// again could only give the same cells. Each cell's end offset goes to `ends`
// when asked for.
bool cells(Scan& s, const char* base, std::size_t at, const FrameMemo::Last* last, uint16_t cols,
           std::vector<Cell>& out, std::vector<uint32_t>* ends) {
  if (s.lit("]")) return true;
  const std::size_t body_size = at + s.left();
  // Every cell's text is longer than forty bytes: this is the most there can be.
  out.reserve(body_size / 40 + 1);
  if (ends) ends->reserve(body_size / 40 + 1);
  const char* last_at = nullptr;
  std::size_t last_len = 0;
  bool first = true;
  // Where the new body's closing bytes agree with the last frame's: a cell
  // starting there at a place a last cell started is that cell and all after it.
  std::size_t tail_from = std::numeric_limits<std::size_t>::max(), close = 0;
  std::ptrdiff_t shift = 0;
  if (last && last->cells_at == at && !last->cells.empty()) {
    const std::size_t shared = common_prefix(base, last->body.data(), std::min(body_size, last->body.size()));
    const auto upto = std::upper_bound(last->ends.begin(), last->ends.end(), shared);
    const auto k = static_cast<std::size_t>(upto - last->ends.begin());
    if (k > 0) {
      out.assign(last->cells.begin(), last->cells.begin() + static_cast<std::ptrdiff_t>(k));
      if (ends) ends->assign(last->ends.begin(), upto);
      s.skip(last->ends[k - 1] - at);
      last_at = base + last->start_of(k - 1);
      last_len = last->ends[k - 1] - last->start_of(k - 1);
      first = false;
    }
    // The array closes at the body's last bracket: nothing after the cells holds one.
    const std::string_view whole(base, body_size);
    close = whole.rfind(']');
    if (close != std::string_view::npos && close >= static_cast<std::size_t>(s.where() - base)) {
      const std::size_t same = common_suffix(base + close, last->body.data() + last->cells_close,
                                             std::min(close, last->cells_close) - at);
      tail_from = close - same;
      shift = static_cast<std::ptrdiff_t>(close) - static_cast<std::ptrdiff_t>(last->cells_close);
    }
  }
  // A row starting here whose bytes are those of a row of the last frame is that
  // row's cells: a screen that scrolled. The last shift found is tried first; a
  // few rows a frame may look for one among the rows the screen could have moved.
  const std::size_t last_cells = last ? last->cells.size() : 0;
  std::ptrdiff_t row_shift = 0;
  bool shifted = false;
  int searches = 3;
  const auto take_row = [&](std::size_t pos, std::size_t j) {
    if (j + cols > last_cells) return false;
    const std::size_t from = last->start_of(j), to = last->ends[j + cols - 1];
    if (s.left() < to - from || std::memcmp(s.where(), last->body.data() + from, to - from) != 0) return false;
    const std::ptrdiff_t by = static_cast<std::ptrdiff_t>(pos) - static_cast<std::ptrdiff_t>(from);
    out.insert(out.end(), last->cells.begin() + static_cast<std::ptrdiff_t>(j),
               last->cells.begin() + static_cast<std::ptrdiff_t>(j + cols));
    if (ends)
      for (std::size_t k = j; k < j + cols; ++k)
        ends->push_back(static_cast<uint32_t>(static_cast<std::ptrdiff_t>(last->ends[k]) + by));
    s.skip(to - from);
    // The cell before the next is the row's last, for the run check.
    last_at = base + static_cast<std::ptrdiff_t>(last->start_of(j + cols - 1)) + by;
    last_len = last->ends[j + cols - 1] - last->start_of(j + cols - 1);
    return true;
  };
  const auto row_from_last = [&](std::size_t pos, std::size_t i) {
    if (last_cells == 0 || cols == 0 || i % cols != 0 || pos >= tail_from) return false;
    if (shifted) {
      const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + row_shift;
      if (j >= 0 && take_row(pos, static_cast<std::size_t>(j))) return true;
    }
    if (searches == 0) return false;
    --searches;
    for (std::size_t j = i + cols; j + cols <= last_cells; j += cols)
      if (take_row(pos, j)) {
        row_shift = static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(i);
        shifted = true;
        return true;
      }
    return false;
  };
  for (;; first = false) {
    if (!first && !s.lit(",")) return s.lit("]");
    const std::size_t pos = static_cast<std::size_t>(s.where() - base);
    if (pos >= tail_from) {
      const auto old = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(pos) - shift);
      std::size_t j = 0;
      bool starts = old == last->cells_at;
      if (!starts) {
        const auto it = std::lower_bound(last->ends.begin(), last->ends.end(), old - 1);
        starts = it != last->ends.end() && *it == old - 1 && it + 1 != last->ends.end();
        j = static_cast<std::size_t>(it - last->ends.begin()) + 1;
      }
      if (starts) {
        out.insert(out.end(), last->cells.begin() + static_cast<std::ptrdiff_t>(j), last->cells.end());
        if (ends)
          for (std::size_t i = j; i < last->ends.size(); ++i)
            ends->push_back(static_cast<uint32_t>(static_cast<std::ptrdiff_t>(last->ends[i]) + shift));
        s.skip(close - pos);
        return s.lit("]");
      }
    }
    if (row_from_last(pos, out.size())) continue;
    if (last_at != nullptr && s.left() >= last_len && std::memcmp(s.where(), last_at, last_len) == 0) {
      s.skip(last_len);
      out.push_back(out.back());
    } else {
      const char* cell_at = s.where();
      Cell c;
      if (!s.cell(c)) return false;
      out.push_back(c);
      last_at = cell_at;
      last_len = static_cast<std::size_t>(s.where() - cell_at);
    }
    if (ends) ends->push_back(static_cast<uint32_t>(s.where() - base));
  }
}

// A frame's head up to its cells, the cells, and its tail, into `f`.
bool frame(Scan& s, const char* base, const FrameMemo::Last* last, uint64_t& pane, Frame& f,
           std::vector<uint32_t>* ends, std::size_t& cells_at, std::size_t& cells_close) {
  if (!(s.lit("{\"Frame\":{\"pane_id\":") && s.uint(pane) && s.lit(",\"frame\":{\"rows\":") && s.uint(f.rows) &&
        s.lit(",\"cols\":") && s.uint(f.cols) && s.lit(",\"cells\":[")))
    return false;
  cells_at = static_cast<std::size_t>(s.where() - base);
  if (last && last->pane != pane) last = nullptr;
  if (!cells(s, base, cells_at, last, f.cols, f.cells, ends)) return false;
  cells_close = static_cast<std::size_t>(s.where() - base) - 1;
  return s.lit(",\"cursor_row\":") && s.uint(f.cursor_row) && s.lit(",\"cursor_col\":") && s.uint(f.cursor_col) &&
         s.lit(",\"cursor_visible\":") && s.boolean(f.cursor_visible) && s.lit(",\"scroll_offset\":") &&
         s.uint(f.scroll_offset) && s.lit("}}}") && s.done();
}

ServerMsg frame_message(uint64_t pane, Frame f) {
  ServerMsg m{ServerVariant::Frame, {}};
  m.fields.reserve(2);
  m.fields.emplace_back(pane);
  m.fields.emplace_back(std::move(f));
  return m;
}

// A server's answer to a `Query`: a listing asks every session for one, and
// the tree cost more than the probe's round trip.
std::optional<ServerMsg> info(std::string_view body) {
  Scan s(body);
  std::string session;
  uint32_t clients = 0, squads = 0, panes = 0;
  if (!(s.lit("{\"Info\":{\"session\":") && s.text(session) && s.lit(",\"clients\":") && s.uint(clients) &&
        s.lit(",\"squads\":") && s.uint(squads) && s.lit(",\"panes\":") && s.uint(panes) && s.lit("}}") &&
        s.done()))
    return std::nullopt;
  ServerMsg m{ServerVariant::Info, {}};
  m.fields.reserve(4);
  m.fields.emplace_back(std::move(session));
  m.fields.emplace_back(uint64_t{clients});
  m.fields.emplace_back(uint64_t{squads});
  m.fields.emplace_back(uint64_t{panes});
  return m;
}

std::optional<ServerMsg> frame(std::string_view body) {
  Scan s(body);
  uint64_t pane = 0;
  Frame f;
  std::size_t at = 0, close = 0;
  if (!frame(s, body.data(), nullptr, pane, f, nullptr, at, close)) return std::nullopt;
  return frame_message(pane, std::move(f));
}

}  // namespace

FrameMemo::FrameMemo() = default;
FrameMemo::~FrameMemo() = default;
FrameMemo::FrameMemo(FrameMemo&&) noexcept = default;
FrameMemo& FrameMemo::operator=(FrameMemo&&) noexcept = default;

std::optional<ServerMsg> FrameMemo::server(std::string&& body) {
  // The pane's id comes before anything else: peek at it to find its last frame.
  Scan peek(body);
  uint64_t pane = 0;
  const Last* last = nullptr;
  if (peek.lit("{\"Frame\":{\"pane_id\":") && peek.uint(pane))
    for (const auto& l : panes_)
      if (l.pane == pane) last = &l;
  Scan s(body);
  Last next;
  Frame f;
  if (!frame(s, body.data(), last, next.pane, f, &next.ends, next.cells_at, next.cells_close)) return std::nullopt;
  next.cells = f.cells;
  next.body = std::move(body);
  // The most recent pane first; a connection showing more panes than kept reads the others whole.
  std::erase_if(panes_, [&](const Last& l) { return l.pane == next.pane; });
  panes_.insert(panes_.begin(), std::move(next));
  if (panes_.size() > kPanes) panes_.pop_back();
  return frame_message(panes_.front().pane, std::move(f));
}

std::optional<ServerMsg> server(std::string_view body) {
  // The tag's first letters choose the one reader that could take the body.
  if (body.starts_with("{\"Info\":")) return info(body);
  return frame(body);
}

namespace {

// A byte array's numbers are read by their texts: each number with its comma is
// at most four bytes, so the four bytes at a number's start, with what follows
// its comma masked off, are one of 256 keys, and a multiplier that sends each to
// a slot of its own makes the lookup one multiply.
struct NumberText {
  uint32_t key = 0;
  uint8_t value = 0;
};
// The bytes a number of one, two or three digits and its comma take, read little-endian.
constexpr uint32_t kNumberMask[4] = {0, 0x0000FFFFu, 0x00FFFFFFu, 0xFFFFFFFFu};
struct NumberTable {
  static constexpr unsigned kBits = 10, kShift = 32 - kBits;
  uint32_t mul = 0;
  NumberText slot[1u << kBits];
};

constexpr uint32_t number_key(unsigned v) {
  const unsigned digits = v >= 100 ? 3 : v >= 10 ? 2 : 1;
  uint32_t key = uint32_t{','} << (8 * digits);
  for (unsigned i = digits, x = v; i-- > 0; x /= 10) key |= uint32_t('0' + x % 10) << (8 * i);
  return key;
}

constexpr NumberTable number_table() {
  for (uint32_t mul = 0x9E3779B1u;; mul += 2) {
    NumberTable t{};
    t.mul = mul;
    bool used[1u << NumberTable::kBits] = {};
    bool apart = true;
    for (unsigned v = 0; v < 256 && apart; ++v) {
      const uint32_t key = number_key(v), at = (key * mul) >> NumberTable::kShift;
      apart = !used[at];
      used[at] = true;
      t.slot[at] = NumberText{key, static_cast<uint8_t>(v)};
    }
    if (!apart) continue;
    // No masked window is four 0xFF bytes (a number's second and third bytes are
    // digits when all four count), so an empty slot matches nothing.
    for (unsigned at = 0; at < (1u << NumberTable::kBits); ++at)
      if (!used[at]) t.slot[at].key = 0xFFFFFFFFu;
    return t;
  }
}
constexpr NumberTable kNumberTexts = number_table();

uint32_t little_endian(uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(w);
  return w;
}

}  // namespace

std::optional<ClientMsg> client(std::string_view body) {
  constexpr std::string_view kHead = "{\"Input\":[", kTail = "]}";
  if (body.size() < kHead.size() + kTail.size() || body.substr(0, kHead.size()) != kHead ||
      body.substr(body.size() - kTail.size()) != kTail)
    return std::nullopt;
  const char* p = body.data() + kHead.size();
  const char* const end = body.data() + body.size() - kTail.size();
  // Each byte takes a digit and a comma at the least.
  Bytes bytes((static_cast<std::size_t>(end - p) + 1) / 2);
  uint8_t* out = bytes.data();
  const auto is_digit = [](char c) { return static_cast<unsigned>(c - '0') <= 9; };
  // While a number and its comma surely lie before the end, each is the four
  // bytes at its start with what follows its comma masked off, looked up among
  // the 256 numbers' texts; anything else (no digit first, a leading zero, more
  // than 255, a fourth digit, no comma after) is no text's, and the faults are
  // gathered to be answered at the end. This loop is most of a paste's cost in
  // the server.
  bool bad = false, after_comma = false;
  while (end - p >= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    w = little_endian(w);
    const unsigned b = ((w >> 8) & 0xFF) - '0', c = ((w >> 16) & 0xFF) - '0';
    const unsigned digits = b > 9 ? 1 : c > 9 ? 2 : 3;
    const uint32_t key = w & kNumberMask[digits];
    const NumberText& t = kNumberTexts.slot[(key * kNumberTexts.mul) >> NumberTable::kShift];
    bad |= t.key != key;
    *out++ = t.value;
    p += digits + 1;
    after_comma = true;
  }
  // A comma must have a number after it.
  if (bad || (after_comma && p == end)) return std::nullopt;
  const auto digit = [&](const char* at) { return at < end && is_digit(*at); };
  while (p < end) {
    // One to three digits, no leading zero, at most 255; then a comma or the end.
    if (!digit(p)) return std::nullopt;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (v != 0 && digit(p)) {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (digit(p)) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (v > 255) return std::nullopt;
      }
    }
    *out++ = static_cast<uint8_t>(v);
    if (p == end) break;
    // A fourth digit, a second leading zero or anything but a comma falls here.
    if (*p != ',' || ++p == end) return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  ClientMsg m{ClientVariant::Input, {}};
  m.fields.emplace_back(std::move(bytes));
  return m;
}

}  // namespace jiv::proto::quick
