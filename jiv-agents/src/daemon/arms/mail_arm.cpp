#include "daemon/arms/mail_arm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/probes.h"
#include "config/agents_config/agents_config.h"
#include "daemon/arms/internal/process_state.h"
#include "home/paths/paths.h"
#include "mail/remote/mail_remote.h"
#include "mail/remote_bus/mail_bus.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_arm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileCap = std::size_t{64} << 20;

// The lines of a text, each without its "\n" and one trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The seen file as it stands; a missing or unreadable one sees nothing.
bool seen(const fs::path& file, const std::string& msg_id) {
  auto text = safe_read::read_regular(file, kFileCap);
  if (!text) return false;
  for (auto line : lines_of(*text)) {
    if (text::trim(line) == msg_id) return true;
  }
  return false;
}

bool append_seen(const fs::path& file, const std::string& msg_id) {
  auto fd = safe_read::open_regular_append(file, 0666);
  if (!fd) return false;
  const std::string line = msg_id + "\n";
  ssize_t wrote = -1;
  do {
    wrote = ::write(*fd, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
  const bool ok = ::close(*fd) == 0 && wrote == static_cast<ssize_t>(line.size());
  return ok;
}

std::string prefix_of(const std::string& from_id) { return from_id.substr(0, from_id.find('/')); }

// A word taken from the shared store becomes an argument of the local send; one
// that begins with "-" would be read as an option there, so such a row is refused.
bool option_like(const std::string& word) { return word.starts_with("-"); }

std::uint64_t deliver(const store_remote::Remote& remote, const BeatEnv& env,
                      const std::vector<mail_bus::BusRow>& rows) {
  daemon_arms::ensure_home(paths::AgentsHome::at(env.agents_home));
  const fs::path seen_file = env.agents_home / "mail_seen.jsonl";
  std::uint64_t delivered = 0;
  for (const auto& row : rows) {
    if (seen(seen_file, row.msg_id)) {
      (void)mail_bus::mark(remote, row.msg_id, "delivered");
      continue;
    }
    const bool allowed_raw = !row.raw || std::find(env.raw_senders.begin(), env.raw_senders.end(),
                                                   prefix_of(row.from_id)) != env.raw_senders.end();
    if (!allowed_raw || option_like(row.to_name) || option_like(row.from_id)) {
      (void)mail_bus::mark(remote, row.msg_id, "refused");
      ++delivered;
      continue;
    }
    auto argv = mail_remote::local_send_argv(row.to_name, row.payload, row.raw, row.from_id);
    bounded_cmd::Command cmd;
    cmd.program = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kSendDeadlineSecs);
    if (!run) {
      *env.err << "mail-arm: local send for " << row.msg_id << ": " << run.error().text << "\n" << std::flush;
      continue;
    }
    if (!run->success()) continue;
    if (!append_seen(seen_file, row.msg_id)) continue;
    (void)mail_bus::mark(remote, row.msg_id, "delivered");
    ++delivered;
  }
  return delivered;
}

std::string text_member(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool raw_member(const nlohmann::json& line) {
  auto it = line.find("raw");
  if (it == line.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  return false;
}

// The outbox under its lock from the read to the rewrite: the verb appends
// under the same lock, so a line queued while the beat pushes waits for the
// rewrite and is there for the next beat.
std::uint64_t flush_outbox(const store_remote::Remote& remote, const BeatEnv& env) {
  const fs::path outbox = mail_remote::outbox_path(env.agents_home);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(outbox, ec))) return 0;
  auto lock = mail_remote::lock_outbox(env.agents_home, mail_remote::kOutboxLockWait);
  if (!lock) {
    *env.err << "mail-arm: flush: " << lock.error().message() << "\n" << std::flush;
    return 0;
  }
  auto text = safe_read::read_regular(outbox, kFileCap);
  if (!text) return 0;
  std::vector<std::string> held_back;
  std::uint64_t flushed = 0, parked = 0;
  for (auto line : lines_of(*text)) {
    if (text::trim(line).empty()) continue;
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded()) {
      *env.err << "mail-arm: outbox line parked (not JSON): " << line << "\n" << std::flush;
      ++parked;
      continue;
    }
    const bool is_object = v.is_object();
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& o = is_object ? v : empty;
    auto r = mail_bus::insert(remote, text_member(o, "msg_id"), text_member(o, "from_id"),
                              text_member(o, "from_host"), text_member(o, "to_name"), text_member(o, "to_host"),
                              text_member(o, "payload"), raw_member(o), std::nullopt);
    if (r) {
      ++flushed;
    } else if (store_remote::is_unreachable(r.error().text)) {
      held_back.emplace_back(line);
    } else {
      *env.err << "mail-arm: outbox line parked: " << r.error().text << "\n" << std::flush;
      ++parked;
    }
  }
  if (flushed == 0 && parked == 0) return 0;
  if (held_back.empty()) {
    if (!fs::remove(outbox, ec) && ec) {
      *env.err << "mail-arm: flush: " << outbox.string() << ": " << ec.message() << "\n" << std::flush;
      return 0;
    }
    return flushed;
  }
  std::string body;
  for (const auto& l : held_back) body += l + "\n";
  const int fd = ::open(outbox.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    *env.err << "mail-arm: flush: " << outbox.string() << ": " << std::strerror(errno) << "\n" << std::flush;
    return 0;
  }
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t w = ::write(fd, body.data() + done, body.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  const int e = errno;
  ::close(fd);
  if (done != body.size()) {
    *env.err << "mail-arm: flush: " << outbox.string() << ": " << std::strerror(e) << "\n" << std::flush;
    return 0;
  }
  return flushed;
}

}  // namespace

Result<Counts, std::string> beat_with(const store_remote::Remote& remote, const BeatEnv& env) {
  std::call_once(env.table->once, [&] {
    if (auto ok = remote.script(mail_bus::kTableSql); !ok) env.table->error = ok.error().text;
  });
  if (env.table->error) return Err(*env.table->error);
  Counts c;
  if (auto rows = mail_bus::fetch_pending(remote, env.host); !rows)
    *env.err << "mail-arm: pull: " << rows.error().text << "\n" << std::flush;
  else
    c.delivered = deliver(remote, env, *rows);
  c.flushed = flush_outbox(remote, env);
  auto expired = remote.execute(
      "UPDATE jiv_mail_bus SET status = 'expired' WHERE status = 'pending' AND expire_at < (SELECT "
      "strftime('%s','now'))",
      {});
  if (!expired)
    *env.err << "mail-arm: expire: " << expired.error().text << "\n" << std::flush;
  else
    c.expired = expired->affected_row_count;
  return c;
}

Result<Counts, std::string> beat(const store_remote::Remote& remote) {
  BeatEnv env{mail_bus::normalize_host(claims::hostname()), paths::AgentsHome::from_env().path(), raw_senders(),
              &daemon_arms::state::mail_table, &std::cerr};
  return beat_with(remote, env);
}

std::int64_t pull_interval_secs() {
  auto v = agents_config::config_lookup_global({"agents", "remote", "pull_interval_secs"});
  if (!v) return kDefaultIntervalSecs;
  auto i = v->as_integer();
  return i && *i > 0 ? *i : kDefaultIntervalSecs;
}

std::vector<std::string> raw_senders() {
  std::vector<std::string> out;
  auto v = agents_config::config_lookup_global({"agents", "remote", "raw_senders"});
  if (!v || !v->as_array()) return out;
  for (const auto& e : *v->as_array())
    if (const auto* s = e.as_string()) out.push_back(*s);
  return out;
}

bool due(Pace& pace, std::chrono::steady_clock::time_point now, std::int64_t interval_secs) {
  std::lock_guard guard(pace.lock);
  if (pace.last && std::chrono::duration_cast<std::chrono::seconds>(now - *pace.last).count() < interval_secs)
    return false;
  pace.last = now;
  return true;
}

void run_with(const daemon_arms::StoreSetting& setting, std::atomic<bool>& warned, std::ostream& err, Pace& pace,
              std::chrono::steady_clock::time_point now, const std::function<std::int64_t()>& interval_secs,
              const std::function<Result<Counts, std::string>(const store_remote::Remote&)>& beat) {
  auto remote = daemon_arms::store_or_warn(setting, "mail-arm", warned, err);
  if (!remote) return;
  if (!due(pace, now, interval_secs())) return;
  auto r = beat(*remote);
  if (!r) {
    err << "mail-arm: " << r.error() << "\n" << std::flush;
    return;
  }
  if (r->delivered + r->flushed + r->expired != 0)
    err << fmt::format("mail-arm: delivered {} flushed {} expired {}\n", r->delivered, r->flushed, r->expired)
        << std::flush;
}

void run_arm(const daemon::Ctx&) {
  run_with(store_remote::configured(), daemon_arms::state::mail_arm_warned, std::cerr, daemon_arms::state::mail_pace,
           std::chrono::steady_clock::now(), pull_interval_secs,
           [](const store_remote::Remote& remote) { return beat(remote); });
}

}  // namespace jiv::mail_arm
