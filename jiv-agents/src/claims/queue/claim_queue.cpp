/*
 * Keeps a waiting line in the file system. Entering claims a number by making its directory and
 * then stamps a holder file into it; scanning lists the numbers, reads each holder file, probes
 * the process it names and deletes the tickets found dead. A position comes from a fresh scan, so
 * merely asking for one also cleans the lane. The lane directory is the only state the waiters
 * share. The command at the end turns these calls into exit codes: 0 for done or at the front, 1
 * for not at the front, 2 for a refusal.
 */
#include "claims/queue/claim_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/probes.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claim_queue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHolderFile = "holder";
// A holder file is five short lines; anything much longer is not one.
constexpr std::size_t kHolderCap = 64 * 1024;

// What a `holder` file says, each value absent when missing or unreadable.
struct HolderFacts {
  std::optional<std::int32_t> pid;
  std::optional<std::int64_t> create_time;  // ms since the epoch
  std::optional<std::int64_t> started;      // whole seconds since the epoch
  std::optional<std::string> machine;
};

// Parses into 64 bits so the range can be checked before narrowing: 4294967296 gives no value
// instead of wrapping to 0. Zero and negative numbers pass and are left to the probe in judge.
std::optional<std::int32_t> pid_value(std::string_view v) {
  auto n = text::parse_decimal<std::int64_t>(v, {.plus = true, .minus = true});
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

// Only a stamp of the form YYYY-MM-DDTHH:MM:SSZ (a space may stand for the T)
// counts; the millisecond count `enter_as` writes is no start time to a reader.
std::optional<std::int64_t> started_value(std::string_view v) {
  if (v.size() != 20) return std::nullopt;
  std::string s(v);
  if (s[10] == ' ') s[10] = 'T';
  auto secs = time_text::rfc3339_like_to_secs(s);
  if (!secs || *secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*secs);
}

// Splits at any whitespace, so "pid=5 create_time=7" on one line reads the same as on two. Tokens
// with other keys, such as host, are ignored.
HolderFacts parse_holder(std::string_view text) {
  HolderFacts f;
  auto take = [&](std::string_view token) {
    auto after = [&](std::string_view key) -> std::optional<std::string_view> {
      if (token.substr(0, key.size()) != key) return std::nullopt;
      return token.substr(key.size());
    };
    // The last token of a key decides, also when its value does not parse.
    if (auto v = after("pid=")) {
      f.pid = pid_value(*v);
    } else if (auto v = after("create_time=")) {
      f.create_time = text::parse_decimal<std::int64_t>(*v, {.plus = true, .minus = true});
    } else if (auto v = after("started=")) {
      f.started = started_value(*v);
    } else if (auto v = after("machine=")) {
      f.machine = std::string(*v);
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // Trailing whitespace, such as the final newline, ends in an empty token, which is skipped.
    if (j > i) take(text.substr(i, j - i));
    i = j;
  }
  return f;
}

// Without create_time a reader has only the pid to go by, because the millisecond value in started
// is not a stamp that started_value accepts.
std::string holder_text(std::int64_t pid, std::optional<std::int64_t> create_time) {
  std::string out = fmt::format("pid={}\n", pid);
  if (create_time) out += fmt::format("create_time={}\n", *create_time);
  out += fmt::format("host={}\nmachine={}\nstarted={}\n", claims::hostname(), claims::machine_id(), claims::now_ms());
  return out;
}

void remove_ticket(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a second scan may have removed it first; the next one tries again
}

// A ticket directory whose holder file never came was left by a writer that died
// between making the directory and stamping it; it would block the lane for ever.
bool abandoned_unstamped(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is not taken for a ticket directory. If the
  // directory cannot be examined, it is not called abandoned.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  return age > kUnstampedTicketAge;
}

// Live tickets are counted and hold back those behind them, Dead ones are removed by the scan,
// Foreign ones are passed over. Doubt resolves to Live: a ticket kept by mistake delays the lane,
// but one removed by mistake costs a waiter its place.
enum class Verdict { Live, Dead, Foreign };

Verdict judge(const fs::path& ticket_dir, const std::string& our_machine) {
  auto text = safe_read::read_regular(ticket_dir / kHolderFile, kHolderCap);
  if (!text) {
    // A missing holder file is normal for a moment after mkdir, so it means Dead only once the
    // directory is older than the limit. Other read failures prove nothing about the process.
    if (text.error().kind == safe_read::ReadError::Kind::missing && abandoned_unstamped(ticket_dir))
      return Verdict::Dead;
    return Verdict::Live;
  }
  HolderFacts f = parse_holder(*text);
  // This must come before the probe: a pid from another machine says nothing about the processes
  // here. When either machine id is empty the two cannot be compared, and the ticket is judged by
  // its pid as a local one.
  if (f.machine && !f.machine->empty() && !our_machine.empty() && *f.machine != our_machine) return Verdict::Foreign;
  if (!f.pid) return Verdict::Live;
  auto probe = claims::probe_pid(*f.pid);
  switch (probe.kind) {
    case claims::PidProbe::Kind::AccessDenied:
      return Verdict::Live;
    case claims::PidProbe::Kind::Gone:
      return Verdict::Dead;
    case claims::PidProbe::Kind::Alive:
      break;
  }
  // A live process that did not start when the ticket says was given the pid later.
  if (f.create_time)
    return std::llabs(*f.create_time - probe.start_ms) <= claims::start_time_tolerance_ms() ? Verdict::Live
                                                                                            : Verdict::Dead;
  // The stamp may precede the process start by up to 60 seconds. For a start at 1000 s, a stamp of
  // 970 is Live and one of 880 is Dead; any later stamp passes, since a process enters the queue
  // after it starts.
  if (f.started) return *f.started >= probe.start_ms / 1000 - 60 ? Verdict::Live : Verdict::Dead;
  return Verdict::Live;
}

}  // namespace

// Only computes a path. For the lane "l", /r/claims/a.lock gives /r/claim-aux/a.lock.l.d, and
// /x/locks/a.lock gives /x/locks/a.lock.l.d.
fs::path lane_dir_for(const fs::path& claim_path, std::string_view lane) {
  fs::path base = claim_path;
  fs::path parent = claim_path.parent_path();
  if (parent.filename() == "claims") base = parent.parent_path() / "claim-aux" / claim_path.filename();
  return base.parent_path() / fmt::format("{}.{}.d", base.filename().string(), lane);
}

std::string ticket_name(std::uint64_t number) { return fmt::format("{:06}", number); }

QueueTicket ticket_in(const fs::path& lane_dir, std::uint64_t number) {
  return {lane_dir / ticket_name(number), number};
}

Result<std::vector<std::uint64_t>, std::string> scan_names(const fs::path& lane_dir) {
  std::vector<std::uint64_t> out;
  auto fail = [&](const std::error_code& ec) {
    return Err(fmt::format("cannot read queue dir {}: {}", lane_dir.string(), ec.message()));
  };
  std::error_code ec;
  fs::directory_iterator it(lane_dir, ec);
  if (ec) {
    // The directory is made by the first entrant, so its absence means an empty queue. A plain
    // file in its place is still an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(ec);
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!text::valid_utf8(name)) continue;
    if (auto n = text::parse_decimal<std::uint64_t>(name, {.plus = true})) out.push_back(*n);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops quietly and the
  // error shows only here.
  if (ec) return fail(ec);
  return out;
}

Result<QueueScan, std::string> scan(const fs::path& lane_dir, std::optional<std::uint64_t> own) {
  JIV_ASSIGN_OR_RETURN(auto numbers, scan_names(lane_dir));
  // Sorted as numbers, since names stop sorting in order as text once they outgrow six digits:
  // "1000000" comes before "999999".
  std::sort(numbers.begin(), numbers.end());
  const std::string our_machine = claims::machine_id();
  QueueScan result;
  for (auto n : numbers) {
    // The path is rebuilt from the number, not taken from the listing, so an entry named "7" is
    // looked for as 000007.
    fs::path dir = ticket_in(lane_dir, n).dir;
    switch (judge(dir, our_machine)) {
      case Verdict::Foreign:
        continue;  // another machine's waiter: neither ours to count nor to remove
      case Verdict::Dead:
        remove_ticket(dir);
        continue;
      case Verdict::Live:
        result.live.push_back(n);
        // Set only for a live verdict, so an own ticket judged dead or foreign reads as not found.
        if (own && *own == n) result.own_found = true;
        break;
    }
  }
  return result;
}

Result<QueueTicket, std::string> enter_as(const fs::path& lane_dir, std::uint32_t pid) {
  std::error_code ec;
  fs::create_directories(lane_dir, ec);
  if (ec) return Err(fmt::format("cannot create queue dir {}: {}", lane_dir.string(), ec.message()));
  JIV_ASSIGN_OR_RETURN(auto numbers, scan_names(lane_dir));
  // Dead tickets still count here: only a scan judges them.
  std::uint64_t n = numbers.empty() ? 1 : *std::max_element(numbers.begin(), numbers.end()) + 1;
  QueueTicket ticket;
  // If two entrants both see 4 as the highest number, both try 5; the loser gets EEXIST and tries
  // 6 without listing again.
  for (;; ++n) {
    ticket = ticket_in(lane_dir, n);
    if (::mkdir(ticket.dir.c_str(), 0777) == 0) break;
    // Two entrants that picked one number learn it here; one moves on.
    if (errno != EEXIST)
      return Err(fmt::format("cannot enqueue ticket in {}: {}", lane_dir.string(),
                             std::error_code(errno, std::generic_category()).message()));
  }
  // A pid that is not alive does not stop the entry. The ticket is written without create_time,
  // and the next scan judges it.
  auto probe = claims::probe_pid(pid);
  std::optional<std::int64_t> create_time;
  if (probe.kind == claims::PidProbe::Kind::Alive) create_time = probe.start_ms;
  if (auto ok = atomic_file::write_file_atomic(ticket.dir / kHolderFile, holder_text(pid, create_time), 0644); !ok) {
    // Left in place, the unstamped directory would count as a live waiter until it aged out.
    remove_ticket(ticket.dir);
    return Err(fmt::format("cannot stamp queue ticket at {}: {}", ticket.dir.string(), ok.error().message()));
  }
  return ticket;
}

Result<QueuePosition, std::string> position(const QueueTicket& ticket) {
  std::string name = ticket.dir.filename().string();
  fs::path lane = ticket.dir.parent_path();
  if (lane.empty()) return Err(fmt::format("queue ticket {} has no queue dir", name));
  JIV_ASSIGN_OR_RETURN(auto s, scan(lane, ticket.number));
  if (!s.own_found)
    return Err(
        fmt::format("queue ticket {} is gone from {}: it was removed; re-enqueue before waiting", name, lane.string()));
  // own_found guarantees a hit. With live tickets 2, 5 and 9, ticket 5 is at position 1 of 3.
  auto at = std::find(s.live.begin(), s.live.end(), ticket.number);
  return QueuePosition{static_cast<std::size_t>(at - s.live.begin()), s.live.size()};
}

void leave(const QueueTicket& ticket) { remove_ticket(ticket.dir); }

int run_queue(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "jiv-agents: claim queue requires an operation: enter|front|leave\n";
    return 2;
  }
  const std::string& op = args[0];
  auto refuse = [&](const std::string& message) {
    err << "jiv-agents: claim queue " << message << "\n";
    return 2;
  };
  std::optional<fs::path> dir;
  std::optional<std::int32_t> pid;
  std::optional<std::uint64_t> ticket;
  // Options are parsed before the operation is checked, so each operation accepts all three and
  // ignores those it does not use. A repeated option takes its last value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--dir" && a != "--pid" && a != "--ticket") return refuse(op + ": unrecognized argument: " + a);
    if (i + 1 == args.size()) return refuse(op + ": " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--dir") {
      dir = fs::path(v);
    } else if (a == "--pid") {
      pid = text::parse_pid(v, {.plus = true});
      if (!pid) return refuse(op + ": --pid: not a pid");
    } else {
      ticket = text::parse_decimal<std::uint64_t>(v, {.plus = true});
      if (!ticket) return refuse(op + ": --ticket: not a ticket number");
    }
  }
  if (!dir) return refuse(op + " requires --dir <queue-dir>");
  if (op == "enter") {
    // The default is the process running this command, whose ticket dies with it; a waiter that
    // outlives the command has to pass its own pid.
    auto t = enter_as(*dir, pid ? static_cast<std::uint32_t>(*pid) : static_cast<std::uint32_t>(::getpid()));
    if (!t) return refuse("enter --pid: " + t.error());
    out << ticket_name(t->number) << "\n";
    return 0;
  }
  if (op == "front") {
    if (!ticket) {
      auto s = scan(*dir);
      if (!s) return refuse("front: " + s.error());
      out << "position=none queued=" << s->live.size() << "\n";
      return 1;
    }
    auto p = position(ticket_in(*dir, *ticket));
    if (!p) return refuse("front: " + p.error());
    out << "position=" << p->position << " queued=" << p->queued << "\n";
    // Exit code 1 means keep waiting and 2 means the question failed, so a polling caller can tell
    // them apart.
    return p->position == 0 ? 0 : 1;
  }
  if (op == "leave") {
    if (!ticket) return refuse("leave requires --ticket <id>");
    leave(ticket_in(*dir, *ticket));
    return 0;
  }
  err << "jiv-agents: claim queue: unknown operation: " << op << " (enter|front|leave)\n";
  return 2;
}

int run_queue(std::span<const std::string> args) {
  int rc = run_queue(args, std_streams::out(), std_streams::err());
  std_streams::out().flush();
  return rc;
}

}  // namespace jiv::claim_queue
