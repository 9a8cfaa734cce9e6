// Recording one send into a chat of 100 and of 10,000 lines with 300 registry
// rows, beside a flock-guarded append of the same line to the same file: the
// recording must not grow with the chat. Beside them, the floor under any
// recording that would keep the index current as it goes: one commit of the
// index rows of one line, durable as every store connection is, and the same
// commit without its sync, to show what the sync alone costs.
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

Json send_line(int n, const std::string& to = "agent-9") {
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = "jvmail-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  line["ts"] = "2026-06-01T12:00:00Z";
  line["from"] = "agent-7";
  line["from_session"] = "ses_0007";
  line["to"] = to;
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
  const fs::path raw = work / "raw/messages.jsonl";
  fs::create_directories(raw.parent_path());

  // Two chats, of 100 and of 10,000 lines, recorded into in turn, so that a
  // change in the machine's load falls on both sizes alike.
  int next = 1;
  auto fill = [&](const std::string& to, size_t lines) {
    const auto first = jiv::chats::message_line(send_line(0, to));
    if (!first) std::abort();
    const fs::path dir = chats / first->chat_id;
    fs::create_directories(dir);
    std::ofstream out(dir / "messages.jsonl");
    for (size_t i = 0; i < lines; ++i)
      out << jiv::json_text::compact_dumps(jiv::chats::message_line(send_line(next++, to))->row, false) << "\n";
  };
  fill("agent-9", 100);
  fill("agent-8", 10'000);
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

  auto record_to = [&](const std::string& to) { (void)jiv::chats::record(chats, send_line(next++, to)); };
  // The first recordings into each chat read it whole, as a process that
  // records into a chat once does; the timing is of the lines after them.
  for (int i = 0; i < 2; ++i) {
    record_to("agent-9");
    record_to("agent-8");
  }
  const auto timed = jiv::bench::time_calls_in_turn(
      {baseline, [&] { record_to("agent-9"); }, [&] { record_to("agent-8"); }}, 300);
  // Timed apart from the recordings and their baseline, so the syncs slow
  // neither; the ratios are to that baseline.
  const auto floor =
      jiv::bench::time_calls_in_turn({[&] { index_commit(durable); }, [&] { index_commit(unsynced); }}, 200);
  const std::string what = ", 300 registry rows, vs flock + append of the same line";
  jiv::bench::report("chats::record of one send into a chat of 100 lines" + what, timed[1], timed[0]);
  jiv::bench::report("chats::record of one send into a chat of 10,000 lines" + what, timed[2], timed[0]);
  jiv::bench::report("chats::record, chat of 10,000 lines vs chat of 100 lines", timed[2], timed[1]);
  jiv::bench::report("floor: one durable commit of the index rows a recording would write, vs flock + append",
                     floor[0], timed[0]);
  jiv::bench::report("the same commit without its sync, vs flock + append", floor[1], timed[0]);
  fs::remove_all(work);
  return 0;
}
