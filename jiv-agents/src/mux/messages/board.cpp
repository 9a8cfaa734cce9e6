#include "mux/messages/board.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

namespace jiv::client::messages_view {

namespace {

// Every opening of a board takes the next generation, so an earlier board's
// late answer can never land in a later one.
std::atomic<std::uint64_t>& generations() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// A field as the board reads it: a string or empty, true only for JSON true.
std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
bool truth(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

void sorted_unique(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void open_board(Board& b) {
  b.open = true;
  b.generation = ++generations();
  b.gather_inflight = false;
  b.last_check.reset();
  b.fingerprint.reset();
  b.fingerprint_taken = false;
  b.snapshot = {};
  b.snapshot.board = messages_model::cached();
}

void close_board(Board& b) { b.open = false; }

bool maybe_kick(Board& b, const GatherIo& io, Instant now) {
  if (!b.open || b.gather_inflight) return false;
  const bool holds = b.snapshot.board != nullptr;
  if (holds && b.last_check && now - *b.last_check < std::chrono::seconds(5)) return false;
  b.last_check = now;
  const auto stamp = io.fingerprint();
  bool due;
  if (!stamp) due = !holds;
  else due = !b.fingerprint_taken || !b.fingerprint || *b.fingerprint != *stamp || !holds;
  if (!due) return false;
  b.gather_inflight = true;
  b.fingerprint = stamp;
  b.fingerprint_taken = true;
  io.start(b.generation);
  return true;
}

void apply_gather(Board& b, GatherMsg msg, std::uint64_t now_secs) {
  if (!b.open || msg.generation != b.generation) return;
  b.gather_inflight = false;
  if (!msg.result.ok()) {
    b.snapshot.error = msg.result.error();
    b.snapshot.failed_at = now_secs;
    return;
  }
  auto board = std::get<0>(std::move(msg.result.value));
  messages_model::remember(board);
  b.snapshot.board = std::move(board);
  b.snapshot.error.reset();
  b.snapshot.failed_at.reset();
}

bool archived(const Json& p) { return !truth(p, "live") && !str(p, "archive_scope").empty(); }

std::vector<const Json*> agent_rows(const Board& b) {
  std::vector<const Json*> rows;
  if (!b.snapshot.board || !b.snapshot.board->is_object()) return rows;
  const auto it = b.snapshot.board->find("participants");
  if (it == b.snapshot.board->end() || !it->is_array()) return rows;
  for (const auto& p : *it) {
    if (truth(p, "system")) continue;  // system senders are never agents
    if (b.archived_only && !archived(p)) continue;
    rows.push_back(&p);
  }
  // Byte-wise comparisons throughout: no case folding, no reading of the stamps.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json* x, const Json* y) {
    const bool ax = archived(*x), ay = archived(*y);
    if (ax != ay) return !ax;
    if (b.sort_az) {
      const auto nx = str(*x, "name"), ny = str(*y, "name");
      if (nx != ny) return nx < ny;
      return str(*x, "key") < str(*y, "key");
    }
    const auto tx = str(*x, "last_ts"), ty = str(*y, "last_ts");
    if (tx != ty) return tx > ty;
    return str(*x, "name") < str(*y, "name");
  });
  // A participant listed twice is shown once, at its best place.
  std::vector<const Json*> kept;
  std::vector<std::string> keys;
  for (const Json* p : rows) {
    const auto key = str(*p, "key");
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    kept.push_back(p);
  }
  return kept;
}

std::vector<std::string> channel_scopes(const Json& channels) {
  std::vector<std::string> out;
  if (!channels.is_array()) return out;
  for (const auto& c : channels)
    if (c.is_object())
      if (auto it = c.find("scope"); it != c.end() && it->is_string()) out.push_back(it->get<std::string>());
  return out;
}

std::vector<std::string> distinct_scopes(const Json& snapshot) {
  if (!snapshot.is_object()) return {};
  const auto it = snapshot.find("channels");
  auto scopes = it == snapshot.end() ? std::vector<std::string>{} : channel_scopes(*it);
  sorted_unique(scopes);
  return scopes;
}

std::vector<std::string> system_senders(const Json& messages) {
  std::vector<std::string> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages)
    if (m.is_object())
      if (auto it = m.find("from"); it != m.end() && it->is_string()) out.push_back(it->get<std::string>());
  return out;
}

namespace {

const Json* system_mail_of(const Json& snapshot, const std::string& key) {
  if (!snapshot.is_object()) return nullptr;
  const auto sys = snapshot.find("system");
  if (sys == snapshot.end() || !sys->is_object()) return nullptr;
  const auto it = sys->find(key);
  return it != sys->end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::vector<std::string> sender_rows(const Json& snapshot, const std::string& key) {
  const Json* mail = system_mail_of(snapshot, key);
  if (!mail) return {};
  auto senders = system_senders(*mail);
  sorted_unique(senders);
  return senders;
}

void sender_filter(const Json& messages, const std::string& sender, std::vector<const Json*>& out) {
  if (!messages.is_array()) return;
  for (const auto& m : messages) {
    // A message without a string sender matches only the empty sender.
    if (str(m, "from") == sender) out.push_back(&m);
  }
}

std::vector<const Json*> sender_conversation(const Json& snapshot, const std::optional<std::string>& key,
                                             const std::string& sender) {
  std::vector<const Json*> out;
  if (key) {
    if (const Json* mail = system_mail_of(snapshot, *key)) sender_filter(*mail, sender, out);
    return out;
  }
  if (!snapshot.is_object()) return out;
  const auto sys = snapshot.find("system");
  if (sys == snapshot.end() || !sys->is_object()) return out;
  for (const auto& [_, mail] : sys->items()) sender_filter(mail, sender, out);
  return out;
}

}  // namespace jiv::client::messages_view
