/*
 * Folds up to five candidate node ids into one NodeRoute and stops at the first that contradicts
 * it. resolve drives the work: the session index, the registry row and the agent name come first,
 * and only if they leave the route empty does it take the newest transcript and scan it from the
 * front and then from the back. Both scans find ids with first_node_token, while name_route has
 * looser matching of its own. A source that is missing or unreadable gives an empty candidate,
 * which merge passes over without touching the route.
 */
#include "attribution/node_route/node_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "registry/row/registry_entry.h"

namespace jiv::node_route {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Caps both transcript scans: the front scan holds at most this much in one buffer, and the back
// scan stops starting new chunks once it has read this much.
constexpr std::size_t kBudget = 8 * kMiB;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps empty parts, so n separators give n + 1 parts: "a--b" gives "a", "", "b", and empty text
// gives one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

/// An open descriptor closed on every return path.
struct ReadFd {
  int fd = -1;
  // A failed open leaves fd at -1, so callers check fd before they use length or read_at.
  explicit ReadFd(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for another file.
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  std::optional<std::uint64_t> length() const {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  /// Exactly `count` bytes at `offset`, or nothing.
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t count) const {
    std::string out(count, '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so the loop continues from `got`. A return of 0
    // means the file ended before `count` bytes, for instance because it shrank after length();
    // that gives nothing rather than a short buffer.
    while (got < count) {
      auto n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return out;
  }
};

std::optional<json_text::Json> parse_line(std::string_view line) { return json_text::parse(line); }

/// A line the backward scan tests: not blank, JSON, with a "message" member.
std::optional<std::string> test_last_line(std::string_view line, const KnownIds& known) {
  if (text::trim(line).empty()) return std::nullopt;
  auto value = parse_line(line);
  if (!value || !value->is_object() || !value->contains("message")) return std::nullopt;
  // The search runs over the raw line, not the "message" value, so an id in another member of the
  // same object counts too.
  return first_node_token(line, known);
}

}  // namespace

std::string_view source_text(NodeSource source) {
  switch (source) {
    case NodeSource::Sessions: return "sessions";
    case NodeSource::Registry: return "registry";
    case NodeSource::Name: return "name";
    case NodeSource::TranscriptFirst: return "transcript-first";
    case NodeSource::TranscriptLast: return "transcript-last";
  }
  // Reached only when `source` holds a value outside the enumerators. Leaving out a default case
  // lets compilers warn when a new enumerator is not handled above.
  return "sessions";
}

std::string via_text(NodeSource source) { return "via " + std::string(source_text(source)); }

std::string agreeing_text(const std::vector<NodeSource>& sources) {
  std::string out;
  for (auto s : sources) {
    if (!out.empty()) out += ", ";
    out += source_text(s);
  }
  return out;
}

graph_store::WorkState NodeRoute::work_state(const NodeStatuses& statuses) const {
  graph_store::WorkState state;
  if (!node) return state;
  auto it = statuses.find(*node);
  if (it != statuses.end() && it->second == "done") {
    state.kind = graph_store::WorkState::Kind::AllDone;
    state.done_ids = {*node};
    return state;
  }
  state.kind = graph_store::WorkState::Kind::Working;
  state.node_id = *node;
  state.status = it == statuses.end() ? "unknown" : it->second;
  return state;
}

// With `node` at "nd-aaaa" from Registry, a Name candidate "nd-aaaa" is added to `agreeing`, while
// "nd-bbbb" sets `conflict` to {Name, "nd-bbbb"} and returns false. Either way `node` and `source`
// keep what the first evidence set.
bool merge(NodeRoute& route, NodeSource source, const std::optional<std::string>& candidate) {
  if (!candidate) return true;
  if (!route.node) {
    route.node = candidate;
    route.source = source;
    return true;
  }
  if (*candidate == *route.node) {
    route.agreeing.push_back(source);
    return true;
  }
  route.conflict = std::pair{source, *candidate};
  return false;
}

std::optional<std::string> name_route(std::string_view name, const KnownIds& known) {
  auto parts = split_on(name, '-');
  if (parts.size() < 2) return std::nullopt;
  // All pairs are tried before any suffix, so a full id late in the name beats a suffix match
  // earlier in it. A pair holds exactly one dash, so an id with two or more can match only by its
  // suffix below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string pair = std::string(parts[i]) + "-" + std::string(parts[i + 1]);
    if (known.count(pair)) return pair;
  }
  // Suffix to the one id carrying it, or empty when two or more share it.
  std::map<std::string_view, std::optional<std::string_view>, std::less<>> suffixes;
  for (const auto& id : known) {
    auto dash = id.rfind('-');
    std::string_view suffix = dash == std::string::npos ? std::string_view(id) : std::string_view(id).substr(dash + 1);
    // try_emplace keeps the entry of the first id; a second id with that suffix empties it, and it
    // stays empty for a third. The views point into `known`, which outlives this map.
    auto [it, fresh] = suffixes.try_emplace(suffix, std::string_view(id));
    if (!fresh) it->second.reset();
  }
  // Part 0 is never tried as a suffix, nor is its length checked: "codex-xyz-1f3e" matches at i =
  // 2 because only "xyz" lies between, whereas "codex-long-1f3e" fails on the 4 bytes of "long".
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto it = suffixes.find(parts[i]);
    if (it == suffixes.end()) continue;
    // An ambiguous suffix ends the search rather than being skipped, so a unique one further on
    // cannot win.
    if (!it->second) return std::nullopt;
    bool short_between = true;
    for (std::size_t j = 1; j < i; ++j) short_between = short_between && parts[j].size() <= 3;
    if (short_between) return std::string(*it->second);
  }
  return std::nullopt;
}

std::optional<std::string> first_node_token(std::string_view text, const KnownIds& known) {
  if (known.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_lower(text[i])) {
      ++i;
      continue;
    }
    std::size_t run_end = i + 1;
    while (run_end < text.size() && (is_lower(text[run_end]) || is_digit(text[run_end]))) ++run_end;
    if (run_end < text.size() && text[run_end] == '-') {
      std::size_t hex_end = run_end + 1;
      while (hex_end < text.size() && is_hex(text[hex_end])) ++hex_end;
      // In "nd-1f3e." run_end is 2 and hex_end is 7, which gives 7 - 2 - 1 = 4 digits, just
      // enough.
      if (hex_end - run_end - 1 >= 4) {
        auto candidate = text.substr(i, hex_end - i);
        if (auto it = known.find(candidate); it != known.end()) return *it;
      }
    }
    // Resumes at the end of the run, not after the hex digits, because those may begin another id:
    // in "ab-cdef-1234" the second candidate is "cdef-1234". run_end is greater than i, so the
    // loop always advances.
    i = run_end;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> newest(const std::vector<std::filesystem::path>& paths) {
  std::optional<std::filesystem::path> best;
  // Starts below 0 so that a path whose time counts as 0 is still taken. A list with entries
  // therefore always yields a path, even one that does not exist; the later open deals with that.
  long long best_time = -1;
  for (const auto& path : paths) {
    long long t = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) t = st.st_mtim.tv_sec;
    if (t >= best_time) {
      best_time = t;
      best = path;
    }
  }
  return best;
}

std::optional<std::string> transcript_first(const std::filesystem::path& path, const KnownIds& known) {
  ReadFd file(path);
  if (file.fd < 0) return std::nullopt;
  auto length = file.length();
  if (!length || *length == 0) return std::nullopt;
  // A file over the budget is usually cut in the middle of a line; that fragment is not a complete
  // JSON object, so the loop below skips it.
  auto head = file.read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBudget)));
  if (!head) return std::nullopt;
  auto decoded = text::utf8_lossy(*head);
  for (auto line : split_on(decoded, '\n')) {
    auto value = parse_line(line);
    if (!value || !value->is_object()) continue;
    auto type = value->find("type");
    // A "user" line without a known id does not end the search; the next one is tried.
    if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "user") continue;
    if (auto hit = first_node_token(line, known)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> transcript_last(const std::filesystem::path& path, const KnownIds& known) {
  ReadFd file(path);
  if (file.fd < 0) return std::nullopt;
  auto length = file.length();
  if (!length || *length == 0) return std::nullopt;
  std::uint64_t end = *length;
  std::size_t consumed = 0;
  // The part already read of a line whose beginning lies in an earlier chunk; the next piece read
  // goes in front of it.
  std::string carry;
  while (consumed < kBudget) {
    // Chunks are taken from the end: a file of 2.5 MiB is read as 1.5 to 2.5, then 0.5 to 1.5,
    // then 0 to 0.5.
    std::uint64_t start = end <= kMiB ? 0 : end - kMiB;
    auto raw = file.read_at(start, static_cast<std::size_t>(end - start));
    if (!raw) return std::nullopt;
    auto chunk = text::utf8_lossy(*raw);
    auto pieces = split_on(chunk, '\n');
    // No newline in the chunk means it lies wholly inside one line, which can be tested only once
    // its beginning is reached.
    if (pieces.size() == 1) {
      std::string line = std::string(pieces[0]) + carry;
      if (start == 0) return test_last_line(line, known);
      carry = std::move(line);
    } else {
      if (auto hit = test_last_line(std::string(pieces.back()) + carry, known)) return hit;
      // Unless the chunk starts at offset 0, piece 0 may lack its beginning, so it is left for
      // `carry`.
      std::size_t first_middle = start == 0 ? 0 : 1;
      // Walks backwards from the piece before the last: with four pieces and first_middle at 1, k
      // takes 2 and then 1.
      for (std::size_t k = pieces.size() - 1; k-- > first_middle;) {
        if (auto hit = test_last_line(pieces[k], known)) return hit;
      }
      if (start > 0) carry = std::string(pieces[0]);
    }
    // Counts bytes read from the file, not the decoded text, whose length can differ. When the
    // budget runs out, a line still in `carry` is dropped untested.
    consumed += raw->size();
    if (start == 0) break;
    end = start;
  }
  return std::nullopt;
}

NodeRoute resolve(const state::RegistryEntry& entry, std::string_view session_id,
                  const graph_store::SessionIndex& session_index, const NodeStatuses& statuses,
                  const std::optional<std::vector<std::filesystem::path>>& transcripts) {
  // Limits only the name and transcript searches; ids from the session index and the registry row
  // are taken even if the graph lacks them.
  KnownIds known;
  for (const auto& [id, status] : statuses) known.insert(id);

  std::set<std::string, std::less<>> session_nodes;
  std::optional<std::string> sessions_candidate;
  if (auto it = session_index.find(graph_store::work_state_key(session_id)); it != session_index.end()) {
    for (const auto& [id, status] : it->second) session_nodes.insert(id);
    // The first listed node becomes the candidate; the others serve only to let later sources
    // agree.
    if (!it->second.empty()) sessions_candidate = it->second.front().first;
  }

  NodeRoute route;
  // A session that recorded several nodes never contradicts itself: a later
  // source naming any of them agrees.
  auto fold = [&](NodeSource source, const std::optional<std::string>& candidate) {
    // With "nd-aaaa" and "nd-bbbb" recorded for the session, a registry row naming "nd-bbbb"
    // agrees here, where merge would report a conflict with "nd-aaaa".
    if (source != NodeSource::Sessions && candidate && route.node && session_nodes.count(*candidate)) {
      route.agreeing.push_back(source);
      return true;
    }
    return merge(route, source, candidate);
  };
  if (!fold(NodeSource::Sessions, sessions_candidate)) return route;
  if (!fold(NodeSource::Registry, entry.node)) return route;
  if (!fold(NodeSource::Name, name_route(entry.name, known))) return route;
  if (route.node) return route;

  if (!transcripts || transcripts->empty()) return route;
  auto path = newest(*transcripts);
  if (!path) return route;
  // Plain merge is enough: the route is still empty here, so the session recorded no nodes that
  // could widen the agreement.
  if (!merge(route, NodeSource::TranscriptFirst, transcript_first(*path, known))) return route;
  // The result can be ignored because no source follows; a disagreement is already in
  // route.conflict.
  merge(route, NodeSource::TranscriptLast, transcript_last(*path, known));
  return route;
}

}  // namespace jiv::node_route
