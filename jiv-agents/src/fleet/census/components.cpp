/*
 * Turns rows of the process table into census rows for the calling user's worker processes, and
 * asks stale store keepers to shut down. keeper_rows_from splits a command line, sends one framed
 * request to the socket it names, and settles a verdict from the answer or, failing a usable one,
 * from the process start against the binary's write time. cycle_stale_store_keepers then works
 * from those rows alone, so it depends on the keys they carry. Both reach a keeper through
 * frame_round_trip, which opens a new connection per request and checks the peer's user before it
 * sends.
 */
#include "fleet/census/components.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "fleet/census/census_verb.h"
#include "os/fd/fd.h"
#include "protocol/keeper_frame/keeper_frame.h"

namespace jiv::census::components {

using Json = json_text::Json;

namespace {

// A longer body is cut here rather than refused; the cut text then goes to the parser.
constexpr std::size_t kAnswerCap = 1u << 20;
// Applies to a single send or recv, so a whole exchange may take longer than this.
constexpr int kFrameTimeoutMs = 750;

// Splits on whitespace without any quoting, so a path with a space in it becomes two words. An
// empty command gives no words.
std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> out;
  std::istringstream in(command);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The word after the first `flag` among the words after the program.
std::optional<std::string> value_after(const std::vector<std::string>& words, const std::string& flag) {
  // The bound i + 1 keeps a flag that is the last word from reading past the end: "worker --sock"
  // gives none. The next word is taken as it stands, even if it looks like a flag.
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == flag) return words[i + 1];
  return std::nullopt;
}

std::string file_name(const std::string& word) {
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The worker's role flags; a worker naming none holds a pane.
const char* component_of(const std::vector<std::string>& words) {
  // The outer loop walks the words, so their order in argv decides, not the order of the tests
  // below.
  for (const auto& w : words) {
    if (w == "--store-keeper") return "store-keeper";
    if (w == "--keeper") return "thread-keeper";
    if (w == "--pane") return "pane-keeper";
  }
  return "pane-keeper";
}

bool own_process(uint32_t pid) {
  struct stat st {};
  // The owner of /proc/<pid> is the process's user. A process that has already exited fails the
  // stat and counts as not ours.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

std::optional<double> now_secs() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  if (ns.count() < 0) return std::nullopt;
  return static_cast<double>(ns.count()) / 1e9;
}

bool write_exactly(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return here; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send timeout also lands here, as -1 with EAGAIN.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends to `out`. On failure `out` keeps its enlarged size with the unread part zeroed, so a
// caller must drop it when this returns false.
bool read_exactly(int fd, std::string& out, size_t want) {
  size_t start = out.size();
  out.resize(start + want);
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::recv(fd, out.data() + start + done, want - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `want` bytes came, which is as much a failure as a
    // timeout.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<uint64_t> written_at(const std::string& program) {
  struct stat st {};
  if (program.empty() || ::stat(program.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds are cut down to whole microseconds: 1 s and 500,000,999 ns gives 1,500,000.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000u;
}

Json row(const std::string& component, std::optional<uint32_t> pid, const std::optional<std::string>& name,
         const std::optional<std::string>& exe, const Json& started_at, const std::string& verdict,
         const std::string& evidence) {
  // The keys are set in the order in which readers see them; the tests compare that order.
  Json r = Json::object();
  r["component"] = component;
  r["pid"] = pid ? Json(*pid) : Json(nullptr);
  r["name"] = name ? Json(*name) : Json(nullptr);
  r["exe"] = exe ? Json(*exe) : Json(nullptr);
  r["started_at"] = started_at;
  r["verdict"] = verdict;
  r["evidence"] = evidence;
  // What a swap of the daemon does to each component, and what outlives it.
  const char* on_restart = "kept";
  // These defaults serve pane and thread keepers, and also any component name not matched below.
  const char* survives = "its pane; current only when that pane ends";
  if (component == "daemon") {
    on_restart = "restarts";
    survives = "workers and panes";
  } else if (component == "mux-server") {
    on_restart = "kept; only `--mux` replaces it";
    survives = "its panes";
  } else if (component == "store-keeper") {
    on_restart = "cycles; the next read respawns it";
    survives = "the graph on disk";
  } else if (component == "codex-app-server") {
    on_restart = "safe upgrade only through the session-preserving transaction";
    survives = "threads survive the daemon swap";
  }
  r["on_restart"] = on_restart;
  r["survives"] = survives;
  return r;
}

std::optional<Json> frame_round_trip(const std::string& sock, uint8_t request_tag, uint8_t answer_tag,
                                     uid_t peer_uid) {
  sockaddr_un addr{};
  // Equal length is refused too, because the path needs a terminating zero; the zeroed `addr`
  // supplies it after the memcpy below.
  if (sock.empty() || sock.size() >= sizeof addr.sun_path) return std::nullopt;
  os_fd::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) return std::nullopt;
  // 750 ms splits into 0 s and 750,000 µs.
  timeval tv{kFrameTimeoutMs / 1000, (kFrameTimeoutMs % 1000) * 1000};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  // Whoever listens there must be this user: another user's listener could
  // claim any build, and must never receive a shutdown.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != peer_uid) return std::nullopt;
  if (!write_exactly(s.get(), pane_keeper::encode(request_tag))) return std::nullopt;
  std::string buf;
  // The header comes first because it holds the tag and the body length; a wrong tag ends the
  // exchange before the body is read.
  if (!read_exactly(s.get(), buf, pane_keeper::kHeader)) return std::nullopt;
  if (static_cast<uint8_t>(buf[0]) != answer_tag) return std::nullopt;
  auto length = pane_keeper::body_length(buf);
  if (!length) return std::nullopt;
  std::string body;
  if (!read_exactly(s.get(), body, std::min<std::size_t>(*length, kAnswerCap))) return std::nullopt;
  return json_text::parse(body);
}

bool started_before_rewrite(std::optional<double> started_at, const std::string& binary) {
  struct stat st {};
  if (!started_at || binary.empty() || ::stat(binary.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
  const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Strictly later: a process started at the very moment of the write is not counted as older than
  // the file.
  return written > *started_at;
}

std::vector<Json> keeper_rows_from(const std::vector<ProcRow>& table) {
  std::vector<Json> out;
  // Maps a socket path to the pid of the first row that named it.
  std::map<std::string, uint32_t> seats;
  for (const auto& p : table) {
    auto words = words_of(p.command);
    // The whole file name must match, so "jiv-agents-worker-old" is passed over.
    if (words.empty() || file_name(words[0]) != "jiv-agents-worker") continue;
    // Comes before any contact with the socket, since the path is taken from that process's own
    // argv.
    if (!own_process(p.pid)) continue;
    const std::string component = component_of(words);
    auto sock = value_after(words, "--sock");
    auto session = value_after(words, "--session");
    std::optional<double> started;
    if (auto now = now_secs()) started = *now - static_cast<double>(p.elapsed_secs);

    std::string verdict = "unknown", evidence;
    std::optional<Json> answer;
    if (!sock) {
      evidence = "argv declares no socket";
    } else if (answer = frame_round_trip(*sock, component == "store-keeper" ? 3 : 4, 5); !answer) {
      evidence = "no Identify answer";
    } else {
      // Stays null for an answer that is no object or has no drift, which leads to the start-time
      // comparison below.
      const Json* drift = answer->is_object() && answer->contains("drift") ? &(*answer)["drift"] : nullptr;
      if (drift && *drift == "fresh") {
        verdict = "current", evidence = "build self-report";
      } else if (drift && *drift == "drifted") {
        verdict = "stale", evidence = "build self-report";
      } else if (started_before_rewrite(started, words[0])) {
        verdict = "stale", evidence = "predates build self-report";
      } else if (started) {
        // Also reached when the binary cannot be examined, since started_before_rewrite returns
        // false then.
        verdict = "current", evidence = "started at-or-after the binary was written";
      } else {
        evidence = "no readable start time";
      }
    }
    // The session names the row, else the socket path, else null.
    Json r = row(component, p.pid, session ? session : sock, words[0], started ? Json(*started) : Json(nullptr),
                 verdict, evidence);
    if (component == "store-keeper" && answer && answer->is_object() && answer->contains("graph") &&
        (*answer)["graph"].is_string())
      r["graph"] = (*answer)["graph"];
    if (sock) {
      r["sock"] = *sock;
      // emplace leaves an existing entry alone, so a third keeper on the socket is also told the
      // first one's pid. Only the evidence changes; the verdict stands.
      if (auto [seat, fresh] = seats.emplace(*sock, p.pid); !fresh)
        r["evidence"] = evidence + "; duplicate keeper on " + *sock + " (seat held by pid " +
                        std::to_string(seat->second) + ")";
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Json> keeper_rows() { return keeper_rows_from(process_table().rows); }

Json cycled_json(const CycledKeeper& k) {
  Json o = Json::object();
  o["graph"] = k.graph ? Json(*k.graph) : Json(nullptr);
  o["old_pid"] = k.old_pid ? Json(*k.old_pid) : Json(nullptr);
  o["result"] = k.result;
  return o;
}

// Here 4 is the expected answer tag, while keeper_rows_from sends 4 as a request tag.
std::optional<Json> shutdown_reply(const std::string& sock) { return frame_round_trip(sock, 2, 4); }

KeeperCycle cycle_stale_store_keepers(const std::vector<Json>& rows) {
  KeeperCycle c;
  // component, verdict and pid are read without a contains check, so the rows must have them, as
  // row() sets them; sock and graph are optional and are checked.
  for (const auto& r : rows)
    if ((r["component"] == "pane-keeper" || r["component"] == "thread-keeper") && r["verdict"] == "stale")
      ++c.stale_kept;
  for (const auto& r : rows) {
    if (r["component"] != "store-keeper" || r["verdict"] != "stale" || !r.contains("sock") || !r["sock"].is_string())
      continue;
    const std::string sock = r["sock"].get<std::string>();
    CycledKeeper k;
    if (r.contains("graph") && r["graph"].is_string()) k.graph = r["graph"].get<std::string>();
    // A null, negative or too large pid leaves old_pid empty instead of being narrowed to a wrong
    // number.
    if (const Json& pid = r["pid"]; pid.is_number_integer() && pid.get<int64_t>() >= 0 && pid.get<int64_t>() <= UINT32_MAX)
      k.old_pid = static_cast<uint32_t>(pid.get<int64_t>());
    auto answer = shutdown_reply(sock);
    if (!answer) {
      k.result = "spared: no shutdown answer";
    } else if (answer->is_object() && answer->contains("ok") && (*answer)["ok"] == true) {
      // The keeper removes its socket as it goes; a socket that lingers past the
      // wait still belongs to a keeper that agreed, and the next read replaces it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Looks every 50 ms and takes any lstat failure as the socket being gone. Keepers are
      // handled one after another, so three lingering sockets cost about 15 s.
      while (std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        if (::lstat(sock.c_str(), &st) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      k.result = "cycled";
    } else {
      // value() throws on anything but an object, hence the test first; a missing path yields null
      // and so the fallback text below.
      const Json ptr = answer->is_object() ? answer->value(json_text::Json::json_pointer("/error/message"), Json())
                                           : Json();
      k.result = "spared: " + (ptr.is_string() ? ptr.get<std::string>() : std::string("mutation in flight"));
    }
    c.cycled.push_back(std::move(k));
  }
  return c;
}

KeeperCycle cycle_stale_store_keepers() { return cycle_stale_store_keepers(keeper_rows()); }

}  // namespace jiv::census::components
