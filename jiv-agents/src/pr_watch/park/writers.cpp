// The writers of the watcher's state documents. Each change takes the
// document's lock file, reads the document afresh under it and writes it back
// whole only when something changed, so a writer never loses the tick's or
// another writer's change to the same document.

#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "journal/events/events.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "pr_watch/park/internal/process_state.h"
#include "pr_watch/park/internal/fields.h"
#include "pr_watch/park/park.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::pr_park {

namespace fs = std::filesystem;
using internal::active_park;
using internal::ascii_lower;
using internal::text_member;

namespace {

// A tick that hangs while it holds the lock must not stall the daemon's sweep
// for ever; a lock not had in time (internal::lock_wait_ms, 30 s) leaves the
// document untouched.

// Sets a member in place, a new one after the entry's existing members.
void set_member(Json& entry, const char* key, Json value) { entry[key] = std::move(value); }

// One document update: `change` edits the parsed object and says whether it
// changed anything; `after_write` runs once the changed document is written,
// before the lock is released.
Result<void, std::string> update_document(const fs::path& doc_path, const std::function<bool(Json&)>& change,
                                          const std::function<void()>& after_write = nullptr) {
  fs::path lock_path = doc_path;
  lock_path += ".lock";
  auto lock = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(internal::lock_wait_ms.load()),
                                        std::chrono::milliseconds(20));
  if (!lock) {
    if (lock.error().kind == file_lock::LockError::Kind::busy)
      return tl::unexpected(std::string("store write failed: lock wait timed out after 30s"));
    return tl::unexpected("store write failed: " + lock.error().message());
  }
  std::string text = "{}";
  if (auto read = safe_read::read_regular(doc_path, 64u << 20)) text = std::move(*read);
  auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return {};
  if (!change(*doc)) return {};
  if (auto w = atomic_write(doc_path, json_text::compact_dumps(*doc, false)); !w) return w;
  if (after_write) after_write();
  return {};
}

}  // namespace

Result<void, std::string> atomic_write(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return tl::unexpected(std::string("no parent dir"));
  // The temporary (".{name}.tmp.{pid}.{n}" beside the document) is synced
  // before the rename, so a crash never leaves a torn document that the tick
  // would then read as empty.
  auto w = atomic_file::write_file_atomic(path, bytes, 0600);
  if (!w) return tl::unexpected("store write failed: " + w.error().code.message());
  return {};
}

Result<std::uint64_t, std::string> unpark_where(const Paths& paths, const Predicate& pick, std::string_view by) {
  std::uint64_t count = 0;
  const std::pair<const fs::path*, bool> docs[] = {{&paths.state, false}, {&paths.delivery, true}};
  for (const auto& [path, in_delivery] : docs) {
    std::vector<std::uint64_t> numbers;
    std::uint64_t here = 0;
    auto done = update_document(
        *path,
        [&](Json& doc) {
          bool changed = false;
          for (auto& [key, entry] : doc.items()) {
            if (!active_park(entry) || !pick(key, entry, in_delivery)) continue;
            set_member(entry, "parked", nullptr);
            set_member(entry, "retries", 0);
            ++here;
            changed = true;
            if (auto split = split_key(key)) numbers.push_back(split->second);
          }
          return changed;
        },
        [&] {
          events::EventEmitter emitter(paths.events, "pr-park");
          for (auto n : numbers) {
            Json fields = Json::object();
            fields["pr"] = n;
            fields["by"] = std::string(by);
            (void)emitter.emit_fields("pr_watch_unparked", std::move(fields));
          }
        });
    if (!done) return tl::unexpected(done.error());
    count += here;
  }
  return count;
}

Result<std::uint64_t, std::string> mark_handled(const Paths& paths, const std::vector<std::string>& keys) {
  std::uint64_t count = 0;
  for (const fs::path* path : {&paths.state, &paths.delivery}) {
    std::uint64_t here = 0;
    auto done = update_document(*path, [&](Json& doc) {
      for (auto& [key, entry] : doc.items()) {
        if (!active_park(entry) || std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        set_member(entry, "parked", "handled");
        ++here;
      }
      return here > 0;
    });
    if (!done) return tl::unexpected(done.error());
    count += here;
  }
  return count;
}

namespace {

bool finished_state(const Json& entry) {
  const std::string* s = text_member(entry, "last_seen_state");
  return s && (*s == "MERGED" || *s == "CLOSED");
}

// Records a probed head on the first document that holds the key, whatever
// the entry's park is by now: the comparison happens on a later sweep.
Result<void, std::string> record_head(const Paths& paths, const std::string& key, const std::string& head) {
  for (const fs::path* path : {&paths.state, &paths.delivery}) {
    bool held = false;
    auto done = update_document(*path, [&](Json& doc) {
      auto it = doc.find(key);
      if (it == doc.end()) return false;
      held = true;
      if (!it->is_object()) return false;
      set_member(*it, "parked_head", head);
      return true;
    });
    if (!done) return done;
    if (held) return {};
  }
  return {};
}

}  // namespace

Result<SweepCounts, std::string> sweep(const Ctx& ctx) {
  SweepCounts counts;
  auto rows = parked_rows(ctx.paths);
  counts.total = rows.size();

  std::vector<std::string> finished;
  for (const auto& s : rows)
    if (s.slug == ctx.slug && (s.from_delivery || finished_state(s.entry))) finished.push_back(s.key);
  if (!finished.empty()) {
    auto marked = mark_handled(ctx.paths, finished);
    if (!marked) return tl::unexpected(marked.error());
    counts.handled = *marked;
  }

  const std::int64_t now = ctx.now ? ctx.now() : 0;
  auto unpark = [&](const Stored& s) -> Result<void, std::string> {
    const std::string key = s.key;
    auto n = unpark_where(
        ctx.paths, [&](const std::string& k, const Json&, bool) { return k == key; }, "sweep");
    if (!n) return tl::unexpected(n.error());
    ++counts.unparked;
    return {};
  };

  for (const auto& s : rows) {
    if (s.slug != ctx.slug || s.from_delivery || finished_state(s.entry)) continue;
    std::int64_t age = 0;
    if (const std::string* polled = text_member(s.entry, "last_polled_at"))
      if (auto t = time_text::parse_rfc3339_unix(*polled); t && now >= static_cast<std::int64_t>(*t))
        age = (now - static_cast<std::int64_t>(*t)) / 3600;
    const std::string* head = text_member(s.entry, "parked_head");
    if (age >= 24) {
      if (auto u = unpark(s); !u) return tl::unexpected(u.error());
      continue;
    }
    if (!ctx.probe) continue;
    auto probed = ctx.probe(s.pr);
    if (!probed) continue;
    const auto& [live_head, state] = *probed;
    if (head && !head->empty()) {
      if (state == "OPEN") {
        if (live_head != *head)
          if (auto u = unpark(s); !u) return tl::unexpected(u.error());
        continue;
      }
      auto marked = mark_handled(ctx.paths, {s.key});
      if (!marked) return tl::unexpected(marked.error());
      ++counts.handled;
      continue;
    }
    if (auto r = record_head(ctx.paths, s.key, live_head); !r) return tl::unexpected(r.error());
  }
  return counts;
}

}  // namespace jiv::pr_park
