#include "mail/control_drain/mail_control_drain.h"

#include <algorithm>
#include <map>

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_control_drain {

namespace {

std::optional<std::string> str(const Json& msg, const char* key) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

std::filesystem::path bus_log_path(const std::filesystem::path& default_dir) {
  if (auto d = env::var("JIV_BUS_DIR"); d && !d->empty()) return std::filesystem::path(*d) / "messages.jsonl";
  if (auto r = env::var("JIV_INBOX_ROOT"); r && !r->empty()) return std::filesystem::path(*r) / ".bus" / "messages.jsonl";
  return default_dir / "bus" / "messages.jsonl";
}

std::vector<Json> parse_bus_lines(std::string_view text) {
  std::vector<Json> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line))
      if (auto v = json_text::parse(line)) out.push_back(std::move(*v));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::vector<Json>> read_bus(const std::filesystem::path& log) {
  auto text = safe_read::read_regular(log, safe_read::kStoreDocCap);
  if (!text) return std::nullopt;
  return parse_bus_lines(*text);
}

bool deliverable(const Json& msg) {
  auto kind = str(msg, "kind");
  if (kind && (*kind == "landed" || *kind == "withdraw")) return false;
  auto d = str(msg, "delivery");
  return !(d && (*d == "typed" || *d == "cross-session" || *d == "hosted"));
}

std::set<std::string> withdrawn_ids(const std::vector<Json>& msgs) {
  std::map<std::string, const Json*> by_id;
  for (const auto& m : msgs)
    if (auto id = str(m, "id")) by_id[*id] = &m;
  std::set<std::string> out;
  for (const auto& m : msgs) {
    if (str(m, "kind") != std::optional<std::string>("withdraw")) continue;
    if (auto id = str(m, "id")) out.insert(*id);
    auto meta = m.find("meta");
    if (meta == m.end()) continue;
    auto target = str(*meta, "withdraws");
    if (!target) continue;
    auto it = by_id.find(*target);
    // A withdraw notice takes back only mail between the same two parties.
    if (it != by_id.end() && str(*it->second, "from") == str(m, "from") && str(*it->second, "to") == str(m, "to"))
      out.insert(*target);
  }
  return out;
}

std::vector<const Json*> unread_messages(const std::filesystem::path& bus_dir, const std::vector<Json>& msgs,
                                         const std::string& handle) {
  size_t from = 0;
  if (auto text = safe_read::read_regular(bus_dir / "cursors" / (handle + ".json"), safe_read::kSmallRecordCap)) {
    if (auto cur = json_text::parse(*text)) {
      if (auto seen = str(*cur, "last_seen_id")) {
        for (size_t i = 0; i < msgs.size(); ++i)
          if (str(msgs[i], "id") == seen) {
            from = i + 1;
            break;
          }
      }
    }
  }
  auto withdrawn = withdrawn_ids(msgs);
  std::vector<const Json*> out;
  for (size_t i = from; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (str(m, "to") != handle || !deliverable(m)) continue;
    auto id = str(m, "id");
    if (!id || id->empty() || withdrawn.count(*id)) continue;
    out.push_back(&m);
  }
  return out;
}

std::vector<Json> read_bus_segments(const std::filesystem::path& bus) {
  std::vector<Json> out;
  // A file that is not UTF-8 text is no bus file: none of its lines is taken.
  auto take = [&](const std::filesystem::path& p) {
    auto text = safe_read::read_regular(p, safe_read::kStoreDocCap);
    if (!text || !text::valid_utf8(*text)) return;
    for (auto& l : parse_bus_lines(*text)) out.push_back(std::move(l));
  };
  const std::filesystem::path dir = bus.parent_path();
  if (!dir.empty()) {
    const std::string prefix = text::utf8_lossy(bus.filename().string()) + ".";
    std::vector<std::pair<uint64_t, std::filesystem::path>> generations;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = text::utf8_lossy(it->path().filename().string());
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (auto n = text::parse_decimal<uint64_t>(std::string_view(name).substr(prefix.size())))
        generations.emplace_back(*n, it->path());
    }
    std::stable_sort(generations.begin(), generations.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& g : generations) take(g.second);
  }
  take(bus);
  return out;
}

}  // namespace jiv::mail_control_drain
