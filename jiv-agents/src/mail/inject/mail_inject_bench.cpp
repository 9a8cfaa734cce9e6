// Cost of one mail-inject delivery through the claude stand-in's control socket
// (start-up, checks, quiet wait, roster and transcript resolution, the delivery
// lock, attach, typing, the landing proof and the outcome line) beside a minimal
// client that attaches, types and waits for the same transcript line itself; and
// the mail gate's decision for one recipient among 2,000 registry rows beside
// reading those rows.
//
// The delivery is a fresh process, so its audit append pays what the in-process
// append floor never does: SQLite's first use in that process (its code paged
// in, the store's schema read, the log's index rebuilt, the event rules read)
// and the exit of a process that mapped all that. This program run again with
// --audit-append does only that append, as a floor of its own.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "mail/inject/mail_gate.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Attach, type, Enter, and wait until the transcript shows the text: what the
// stand-in itself costs a delivery.
bool minimal_delivery(const fs::path& sock, const std::string& short_id, const std::string& key,
                      const fs::path& transcript, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const auto size_before = fs::file_size(transcript);
  std::string attach = nlohmann::json{{"proto", 1}, {"op", "attach"}, {"short", short_id}, {"auth", key},
                                      {"cols", 80}, {"rows", 24}}
                           .dump() +
                       "\n";
  bool ok = ::write(fd, attach.data(), attach.size()) == static_cast<ssize_t>(attach.size());
  char c;
  while (ok && ::read(fd, &c, 1) == 1 && c != '\n') {
  }
  std::string typed = text + "\r";
  ok = ok && ::write(fd, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
  while (ok) {
    std::error_code ec;
    if (fs::file_size(transcript, ec) > size_before && read_file(transcript).find(text) != std::string::npos) break;
    ::usleep(1000);
  }
  ::close(fd);
  return ok;
}

// The audit event a raw delivery journals, appended as the delivery appends it.
int audit_append(const jiv::events::EventEmitter& emitter, const std::string& session) {
  nlohmann::ordered_json fields{{"target_session", session}, {"payload", "$ echo bench"}, {"harness", "claude"},
                                {"lane", "control.sock"}, {"confirmed", true}, {"verb", nullptr},
                                {"self_send", false}};
  return emitter.emit_fields("agent_raw_inject", std::move(fields)) ? 0 : 1;
}

// a less b, field by field: what `a` costs beyond `b`.
jiv::bench::Stats minus(const jiv::bench::Stats& a, const jiv::bench::Stats& b) {
  return jiv::bench::Stats{a.min - b.min, a.p50 - b.p50, a.p99 - b.p99, a.max - b.max, a.mean - b.mean,
                           std::min(a.n, b.n)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--audit-append") return audit_append(jiv::events::EventEmitter(jiv::paths::AgentsHome::from_env().events_jsonl(), "daemon"), argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--exit") return 0;
  const std::string bins = fs::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string claude = fs::path(bins + "/../fakes/bin/claude").lexically_normal().string();
  const std::string scratch = fs::absolute(scratch_dir()).string() + "/mail_inject_bench";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home'").c_str());
  const std::string home = scratch + "/home";
  point_home_at(home);
  const std::string daemon = scratch + "/d";
  setenv("JIV_FAKE_DIR", (scratch + "/fake").c_str(), 1);
  setenv("JIV_CLAUDE_DAEMON_DIR", daemon.c_str(), 1);
  setenv("JIV_CLAUDE_PROJECTS_DIR", (scratch + "/projects").c_str(), 1);
  setenv("JIV_TEST_HERMETIC", "1", 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "JIV_AGENT_SELF",
                        "JIV_BIN", "JIV_PY", "CLAUDE_CONFIG_DIR", "JIV_MAIL_BODY_WARN", "JIV_MAIL_BODY_REFUSE"})
    unsetenv(v);
  pid_t sup = ::fork();
  if (sup == 0) {
    ::execl(claude.c_str(), "claude", "daemon", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && !fs::exists(daemon + "/roster.json"); ++i) ::usleep(10000);
  auto finish = [&](int rc) {
    end_child(sup, SIGKILL);
    std::system(("rm -rf '" + scratch + "'").c_str());
    return rc;
  };
  if (std::system(("'" + claude + "' --bg --name b -- start >/dev/null 2>&1").c_str()) != 0) return finish(1);
  auto roster = nlohmann::json::parse(read_file(daemon + "/roster.json"), nullptr, false);
  if (!roster.is_object() || roster["workers"].empty()) return finish(1);
  const auto& worker = roster["workers"].begin().value();
  const std::string session = worker["sessionId"];
  const std::string short_id = session.substr(0, 8);
  const fs::path sock = fs::path(worker["ptySock"].get<std::string>()).parent_path() / "control.sock";
  const fs::path transcript = fs::path(scratch) / "projects" / "-stand-in" / (session + ".jsonl");
  std::string key = read_file(daemon + "/control.key");
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();

  const std::string body_file = scratch + "/body";
  std::ofstream(body_file) << "$ echo bench";
  const std::vector<std::string> inject{agents, "mail-inject", "--session", session, "--enter-delay-ms", "0"};
  // A delivery that fails would time the failure: prove one first.
  if (std::system(("'" + agents + "' mail-inject --session " + session + " --enter-delay-ms 0 < '" + body_file +
                   "' | grep -q '\"delivered\":true'")
                      .c_str()) != 0) {
    std::fprintf(stderr, "bench_mail_inject: a delivery through the stand-in failed\n");
    return finish(1);
  }
  int n = 0;
  auto through = time_commands({inject}, 20, body_file)[0];
  auto direct = time_calls(
      [&] {
        if (!minimal_delivery(sock, short_id, key, transcript, "$ echo minimal " + std::to_string(n++)))
          std::fprintf(stderr, "bench_mail_inject: the minimal client failed\n");
      },
      20);
  report("mail-inject delivery through the claude stand-in vs a minimal attach, type and transcript wait", through,
         direct);
  // The process start and argument check every delivery pays before it reads a byte.
  auto floor = time_command({agents, "mail-inject"}, 20);
  report_one("floor: jiv-agents mail-inject start-up to its usage refusal", floor);
  report("mail-inject delivery vs the minimal client plus the start-up floor", through, plus(direct, floor));
  // A raw payload is journaled durably: one event append, as the delivery writes it.
  const jiv::events::EventEmitter emitter(jiv::paths::AgentsHome::from_env().events_jsonl(), "daemon");
  auto audit = time_calls([&] { (void)audit_append(emitter, session); }, 20);
  report_one("floor: the audit event's durable journal append", audit);
  report("mail-inject delivery vs the minimal client plus start-up and the durable audit append", through,
         plus(plus(direct, floor), audit));
  // The same append in a process of its own, beside that process started and
  // ended at once: the difference is the append with SQLite's first use and the
  // larger exit, which every delivery pays. Taken in turn with the delivery and
  // the start-up, so the machine's load falls on all of them alike.
  const std::string self = self_exe();
  if (std::system(("'" + self + "' --audit-append " + session).c_str()) != 0) {
    std::fprintf(stderr, "bench_mail_inject: a fresh process's audit append failed\n");
    return finish(1);
  }
  auto fresh = time_commands({inject, {agents, "mail-inject"}, {self, "--audit-append", session}, {self, "--exit"}}, 20,
                             body_file);
  report_one("floor: a fresh process doing just the audit event's durable journal append", fresh[2]);
  report_one("floor: that process started and ended at once", fresh[3]);
  report("mail-inject delivery vs the minimal client plus start-up and a fresh process's durable audit append "
         "(less that process's start)",
         fresh[0], plus(plus(direct, fresh[1]), minus(fresh[2], fresh[3])));

  // The gate among 2,000 rows.
  const auto registry = jiv::paths::AgentsHome::shared_registry_json();
  auto written = jiv::state::update_registry(registry, [](jiv::state::Registry& r) {
    for (int i = 0; i < 2000; ++i) {
      jiv::state::RegistryEntry e;
      e.name = "w" + std::to_string(i);
      e.cwd = "/w";
      e.harness = "claude";
      e.harness_session_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      e.status = jiv::state::AgentStatus::Live;
      r.agents.push_back(std::move(e));
    }
  });
  if (!written) return finish(1);
  const std::string recipient = "00000000-0000-4000-8000-" + std::to_string(100000000000 + 1500);
  auto timed = time_calls_in_turn(
      {[&] { (void)jiv::mail_hold::gate(recipient, "hello", jiv::time_text::now()); },
       [&] { (void)jiv::registry_read::load(registry); }},
      50);
  report("mail gate decision for one recipient among 2000 rows vs reading those rows", timed[0], timed[1]);
  return finish(0);
}
