/*
 * Turns the text of the operator's lane into items. parse_lane reads the file and checks its
 * encoding, then hands the text to parse_lane_text, which walks it line by line, keeps the task
 * lines and uses find_stamp to split off a trailing stamp. The views passed between the helpers
 * point into the caller's text, and strings are copied only when a stamp or an item is filled.
 */
#include "board/queues/lane.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text/text.h"
#include "board/pr_closure/pr_closure.h"

namespace jiv::org_board::queues {

using json_text::Json;

namespace {

// Unicode white space at `i`: its length in bytes, 0 when none.
size_t space_at(std::string_view s, size_t i) {
  const auto cp = text::decode_lenient(s, i);
  return cp.valid && text::is_unicode_space(cp.cp) ? cp.len : 0;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size())
    if (size_t n = space_at(s, i)) i += n;
    else break;
  return i;
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so a multi-byte space is seen whole; keep the last non-space end.
  size_t end = 0, i = 0;
  while (i < s.size()) {
    if (size_t n = space_at(s, i)) {
      i += n;
    } else {
      i += text::decode_lenient(s, i).len;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(s.substr(skip_space(s, 0))); }

struct Stamp {
  size_t at;
  std::optional<std::string> node, parked;
};

// The leftmost arrow whose whole remainder is a node id or a park with a reason.
std::optional<Stamp> find_stamp(std::string_view rest) {
  // Trying the next arrow when a remainder does not fit lets the text keep arrows of its own: in
  // "a -> b -> abc1234" the arrow at 2 leaves "b -> abc1234", which is no id, and the one at 7
  // leaves "abc1234".
  for (size_t at = rest.find("->"); at != std::string_view::npos; at = rest.find("->", at + 1)) {
    std::string_view tail = trim_end(rest.substr(skip_space(rest, at + 2)));
    if (pr_closure::is_node_id(tail)) return Stamp{at, std::string(tail), std::nullopt};
    if (tail.starts_with("parked:")) {
      std::string_view reason = tail.substr(skip_space(tail, 7));
      if (!reason.empty()) return Stamp{at, std::nullopt, std::string(reason)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<LaneItem> parse_lane_text(std::string_view text) {
  std::vector<LaneItem> out;
  std::uint64_t number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A carriage return is dropped here only as part of a line ending; one at the very end of the
    // text is left to the white-space trimming.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    // The shortest task line is six characters, the box with the space after it, so "- [ ]" alone
    // is no item. The length is tested before line[3] is read.
    if (line.size() >= 6 && line.starts_with("- [") && (line[3] == ' ' || line[3] == 'x' || line[3] == 'X') &&
        line.substr(4, 2) == "] ") {
      LaneItem item;
      item.line = number;
      item.done = line[3] != ' ';
      std::string_view rest = line.substr(6);
      if (auto stamp = find_stamp(rest)) {
        item.node = std::move(stamp->node);
        item.parked = std::move(stamp->parked);
        rest = trim_end(rest.substr(0, stamp->at));
      }
      item.text = std::string(trim(rest));
      out.push_back(std::move(item));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Result<std::vector<LaneItem>, std::string> parse_lane(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& why) {
    return tl::make_unexpected("cannot read operator lane " + path.string() + ": " + why);
  };
  std::error_code ec;
  // An error from exists() is not the same as a missing file: it goes on to the open below instead
  // of passing for an empty lane.
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<LaneItem>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail("read error");
  const std::string text = buf.str();
  if (!text::valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return parse_lane_text(text);
}

Json lane_item_json(const LaneItem& item) {
  Json o = Json::object();
  o["text"] = item.text;
  o["node"] = item.node ? Json(*item.node) : Json(nullptr);
  o["parked"] = item.parked ? Json(*item.parked) : Json(nullptr);
  o["done"] = item.done;
  o["line"] = item.line;
  return o;
}

}  // namespace jiv::org_board::queues
