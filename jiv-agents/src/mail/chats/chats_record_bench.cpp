// Recording one send into a chat of 100 and of 10,000 lines with 300 registry
// rows, beside a flock-guarded append of the same line to the same file: the
// recording must not grow with the chat. Beside both, the floor under any
// recording that keeps the index current: one commit of the index rows a
// recording writes, durable as every store connection is, and the same commit
// without its sync, to show what the sync alone costs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "mail/chats/chats.h"
#include "store/store_conn/store_conn.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

Json send_line(int n) {
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = "jvmail-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  line["ts"] = "2026-06-01T12:00:00Z";
  line["from"] = "agent-7";
  line["from_session"] = "ses_0007";
  line["to"] = "agent-9";
  line["kind"] = "send";
  line["body"] = "the build is green again after the cache fix; rerun your branch when you can";
  return line;
}

void write_registry(const fs::path& home) {
  Json agents = Json::array();
  for (int i = 0; i < 300; ++i)
    agents.push_back(Json{{"name", "agent-" + std::to_string(i)}, {"status", "idle"}, {"cwd", "/w"},
                          {"harness", "codex"}, {"harness_session_id", "ses_" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i)},
                          {"jiv_id", "jiv-" + std::to_string(i)}, {"created_at", "2026-01-01T00:00:00Z"}});
  fs::create_directories(home / ".jiv/agents");
  std::ofstream(home / ".jiv/agents/registry.json") << Json{{"schema_version", 40}, {"agents", agents}}.dump();
}

}  // namespace

int main() {
  const fs::path work = fs::path(jiv::bench::scratch_dir()) / ("jiv-chats-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  jiv::bench::point_home_at((work / "home").string());
  write_registry(work / "home");
  const fs::path chats = jiv::chats::chats_dir();
  {
    auto conn = jiv::chats::open_index(jiv::chats::index_path());
    if (!conn || !jiv::chats::set_meta_value(*conn, "migrated_at", "bench")) return 1;
  }
  const auto first = jiv::chats::message_line(send_line(0));
  if (!first) return 1;
  const fs::path dir = chats / first->chat_id;
  const fs::path raw = work / "raw/messages.jsonl";
  fs::create_directories(raw.parent_path());

  int next = 1;
  auto fill_to = [&](size_t lines) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream out(dir / "messages.jsonl");
    for (size_t i = 0; i < lines; ++i) out << jiv::json_text::compact_dumps(jiv::chats::message_line(send_line(next++))->row, false) << "\n";
  };
  const std::string bytes = jiv::json_text::compact_dumps(send_line(0), false) + "\n";
  auto baseline = [&] {
    const int lock = ::open((raw.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    const int fd = ::open(raw.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    ::close(lock);
  };
  // The floor's own index: its commits must not make the recording's kept
  // connection read its pages again.
  auto floor_conn = [&](bool synced) {
    auto c = jiv::chats::open_index(work / "floor/db/chats.db");
    if (!c) std::abort();
    if (!synced && !c->exec("PRAGMA synchronous=NORMAL")) std::abort();
    return std::move(*c);
  };
  jiv::store_conn::Conn durable = floor_conn(true), unsynced = floor_conn(false);
  if (!durable.exec("INSERT OR IGNORE INTO chats(chat_id, participants, created_ts, last_ts, msg_count) "
                    "VALUES('chat-ffffffffffffffff', 'a,b', '', '', 0)"))
    return 1;
  int floor_n = 0;
  auto index_commit = [&](jiv::store_conn::Conn& c) {
    const std::string id = "floor-" + std::to_string(floor_n++);
    auto txn = jiv::store_conn::Txn::begin_immediate(c);
    if (!txn) std::abort();
    (void)c.run("UPDATE chats SET last_msg_id = ?1, msg_count = msg_count + 1 WHERE chat_id = 'chat-ffffffffffffffff'",
                id);
    (void)c.run("INSERT INTO messages(chat_id, id, ts, from_key, to_key) VALUES('chat-ffffffffffffffff', ?1, '', 'a', "
                "'b')",
                id);
    if (!txn->commit()) std::abort();
  };

  jiv::bench::Stats small{};
  for (size_t lines : {size_t(100), size_t(10'000)}) {
    fill_to(lines);
    // A live chat's index is current; the first recording after the fill
    // derives it from the file once, outside the timing.
    (void)jiv::chats::record(chats, send_line(next++));
    const auto timed = jiv::bench::time_calls_in_turn(
        {baseline, [&] { (void)jiv::chats::record(chats, send_line(next++)); }}, 200);
    // Timed apart from the recordings, so the syncs do not slow them.
    const auto floor = jiv::bench::time_calls_in_turn(
        {baseline, [&] { index_commit(durable); }, [&] { index_commit(unsynced); }}, 200);
    const std::string chat = "a chat of " + std::to_string(lines) + " lines";
    jiv::bench::report("chats::record of one send into " + chat +
                           ", 300 registry rows, vs flock + append of the same line",
                       timed[1], timed[0]);
    jiv::bench::report("floor beside " + chat + ": one durable commit of a recording's index rows, vs flock + append",
                       floor[1], floor[0]);
    jiv::bench::report("the same commit without its sync, vs flock + append", floor[2], floor[0]);
    if (lines == 100)
      small = timed[1];
    else
      jiv::bench::report("chats::record, chat of 10,000 lines vs chat of 100 lines", timed[1], small);
  }
  fs::remove_all(work);
  return 0;
}
