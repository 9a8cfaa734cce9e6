/*
 * Keeps a small JSON file that maps a signal's key to its last token and the time that token was
 * stored, so a notice is not repeated or sent too often. Readers load the whole file afresh on
 * each call and treat a missing or broken one as empty. Changes go through update_store, which
 * loads, edits and replaces the file under a lock beside it. notify_signal_via joins the two: it
 * decides from a first load, sends, and only then records the token.
 */
#include "feed/operator_notice/notice_store.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/std_streams/std_streams.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"

namespace jiv::operator_notice {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// For callers whose result has no room for a write error: forget_at returns nothing, and
// notify_signal_via still answers Sent.
void report_write_failure(const std::string& error) {
  std_streams::err() << "jiv-agents: notify signal state write failed: " << error << "\n" << std::flush;
}

OJson entry(const std::string& token) { return OJson{{"token", token}, {"ts", time_text::now_rfc3339_ms()}}; }

// The pointer leads into `store`, so it holds only while that object lives and is not changed. An
// entry that is no object counts as missing.
const OJson* entry_of(const OJson& store, const std::string& key) {
  auto it = store.find(key);
  return it != store.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> string_member(const OJson* obj, const char* key) {
  if (!obj) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// A non-empty JIV_NOTIFY_SIGNALS is the path of the file itself. Without it the place is chosen
// under .jiv in HOME, or in the current directory when HOME is unset.
fs::path notify_signals_path() {
  if (auto set = env::nonempty("JIV_NOTIFY_SIGNALS")) return fs::path(*set);
  const auto home = env::var("HOME");
  const fs::path base = (home ? fs::path(*home) : fs::path(".")) / ".jiv";
  return state_layout::place(base, "notify-signals.json");
}

OJson load_store(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return OJson::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off a syntax error yields a discarded value, so an empty or cut-off
  // file becomes an empty store.
  OJson v = OJson::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return OJson::object();
  return v;
}

std::optional<std::string> write_store(const fs::path& path, const OJson& store) {
  std::error_code ec;
  if (path.has_parent_path()) {
    private_mode::create_private_directories(path.parent_path(), ec);
    if (ec) return ec.message();
  }
  // The process id keeps two processes that write at once, as can happen after a lock wait ran
  // out, from sharing a temporary file.
  const fs::path tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  // The replace handler swaps invalid UTF-8 for a substitute character; the default handler would
  // throw.
  const std::string text = store.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto done = atomic_file::write_file_atomic_via(path, tmp, text, 0600);
  if (!done) return done.error().message();
  return std::nullopt;
}

fs::path store_lock_path(const fs::path& path) { return path.string() + ".lock"; }

// `change` edits the loaded store and returns whether to write it; on false the file is left
// untouched.
std::optional<std::string> update_store(const fs::path& path, const std::function<bool(OJson&)>& change) {
  std::error_code ec;
  if (path.has_parent_path()) private_mode::create_private_directories(path.parent_path(), ec);
  // A holder that hangs must not stop a notice for good: past the wait the
  // update goes ahead unlocked, which is what every writer did before the lock.
  auto lock = file_lock::lock_exclusive(store_lock_path(path), std::chrono::seconds(5));
  // Loaded only after the wait, so that what the previous holder wrote is kept. `lock` lives until
  // the function returns and so spans the write too.
  OJson store = load_store(path);
  if (!change(store)) return std::nullopt;
  return write_store(path, store);
}

void forget_at(const fs::path& path, const std::string& key) {
  auto err = update_store(path, [&](OJson& store) {
    if (!store.contains(key)) return false;
    // The last entry takes the removed one's place, as the store's other
    // writers do, so the file stays the same for the same history.
    OJson rebuilt = OJson::object();
    std::string last;
    // With keys a, b, c, d, removing b gives a, d, c: d moves into the gap and is skipped at its
    // old place. Removing d itself just leaves a, b, c.
    for (auto it = store.begin(); it != store.end(); ++it) last = it.key();
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (it.key() == key) {
        if (last != key) rebuilt[last] = store[last];
      } else if (it.key() != last) {
        rebuilt[it.key()] = it.value();
      }
    }
    store = std::move(rebuilt);
    return true;
  });
  if (err) report_write_failure(*err);
}

std::optional<std::string> stored_token(const fs::path& path, const std::string& key) {
  const OJson store = load_store(path);
  return string_member(entry_of(store, key), "token");
}

// True only when this call stored a new token and the write succeeded. A missing or malformed
// entry equals no token, not even an empty one, so it gets marked.
bool mark_once(const fs::path& path, const std::string& key, const std::string& token) {
  bool marked = false;
  auto err = update_store(path, [&](OJson& store) {
    if (string_member(entry_of(store, key), "token") == token) return false;
    store[key] = entry(token);
    return marked = true;
  });
  return marked && !err;
}

std::vector<std::string> keys_with_prefix(const fs::path& path, const std::string& prefix) {
  std::vector<std::string> out;
  const OJson store = load_store(path);
  for (auto it = store.begin(); it != store.end(); ++it)
    if (it.key().rfind(prefix, 0) == 0) out.push_back(it.key());
  return out;
}

// No entry or no time gives nullopt, a time that cannot be parsed gives the largest age, and a
// time ahead of `now` gives 0. Storing another token renews the time.
std::optional<std::uint64_t> first_seen_age_s(const fs::path& path, const std::string& key, std::uint64_t now) {
  const OJson store = load_store(path);
  const auto ts = string_member(entry_of(store, key), "ts");
  if (!ts) return std::nullopt;
  const auto at = time_text::parse_rfc3339_unix(*ts);
  if (!at) return std::numeric_limits<std::uint64_t>::max();
  return now > *at ? now - *at : 0;
}

SignalOutcome notify_signal_via(const fs::path& path, std::uint64_t now, std::uint64_t min_gap_s,
                                const std::string& key, const std::string& token, const std::string& kind,
                                const std::string& message,
                                const std::function<bool(const std::string&, const std::string&)>& send) {
  OJson store = load_store(path);
  const OJson* mark = entry_of(store, key);
  // The same token is dropped whatever its age. A new token still has to wait out the gap: with a
  // gap of 60 and a stamp at 1000, it is held at 1059 and goes out at 1060. A stamp that cannot be
  // parsed holds nothing back.
  if (string_member(mark, "token") == token) return SignalOutcome::Deduped;
  if (auto ts = string_member(mark, "ts")) {
    // A stamp ahead of the clock is age 0: held only by a gap above 0.
    if (auto at = time_text::parse_rfc3339_unix(*ts); at && (now > *at ? now - *at : 0) < min_gap_s)
      return SignalOutcome::RateHeld;
  }
  // A failed send records nothing, so the same token can be tried again later.
  if (!send(kind, message)) return SignalOutcome::Failed;
  // Read again: the send may have taken seconds, and other senders share the file.
  auto err = update_store(path, [&](OJson& fresh) {
    fresh[key] = entry(token);
    return true;
  });
  if (err) report_write_failure(*err);
  return SignalOutcome::Sent;
}

}  // namespace jiv::operator_notice
