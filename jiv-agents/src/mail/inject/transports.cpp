#include "mail/inject/transports.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_attach.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/messaging.h"
#include "drivers/grok/grok_store.h"
#include "drivers/pi/pi.h"
#include "evidence/scrape/scrape.h"
#include "evidence/wait/wait.h"
#include "feed/operator_witness/operator_witness.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "mail/inject/hold_store.h"
#include "mail/inject/mail_gate.h"
#include "mail/inject/target.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/file_lock/file_lock.h"
#include "protocol/keeper_frame/keeper_frame.h"

namespace jiv::mail_inject {

namespace fs = std::filesystem;

namespace {

constexpr char kEnter[] = "\r";
constexpr std::uint64_t kPaneSendTimeoutSecs = 30;

constexpr auto kKeeperConnectLimit = std::chrono::seconds(2);

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void blocking_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::function<void(std::chrono::milliseconds)> sleeper(const DeliveryOptions& o) {
  return o.sleep ? o.sleep : blocking_sleep;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A lock file per target session, named so that no session text leaves the lock directory.
fs::path delivery_lock_path(const std::string& session) {
  auto key = mail_hold::identity_key(session);
  if (!mail_hold::key_is_storable(key)) key = "x" + text::hex_lower(key.data(), key.size());
  return paths::AgentsHome::from_env().path() / "inject-locks" / (key + ".lock");
}

Result<file_lock::FileLock, std::string> take_session(const std::string& session, std::chrono::milliseconds wait) {
  auto lock = file_lock::lock_exclusive(delivery_lock_path(session), wait);
  if (!lock) return Err(std::string(kDeliveryBusy));
  return std::move(*lock);
}

bool operator_typing_since(const std::string& session, std::int64_t sent_ms) {
  auto typing = operator_witness::typing_state(paths::AgentsHome::from_env().events_jsonl(), session, now_ms());
  return typing.typing_now || (typing.last_typed_ms && *typing.last_typed_ms > sent_ms);
}

std::int64_t contract_delay(std::string_view name, bool fallback_to_claude) {
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) {
    std::cerr << "jiv-agents: the packaged harness contract does not parse\n";
    std::abort();
  }
  auto row = contract->get().capabilities(name);
  if (!row && fallback_to_claude) row = contract->get().capabilities("claude");
  if (!row) {
    std::cerr << "jiv-agents: the packaged harness contract has no " << name << " row\n";
    std::abort();
  }
  return row->get().send_keys_enter_delay_ms;
}

std::optional<state::RegistryEntry> row_of(const std::string& session) {
  auto reg = wait::read_registry(paths::AgentsHome::from_env());
  if (!reg) return std::nullopt;
  for (const auto& row : reg->agents)
    if (row.harness_session_id && *row.harness_session_id == session) return row;
  return std::nullopt;
}

std::string row_harness(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

}  // namespace

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = text::decode_lenient(text, i);
    if (cp.cp == '\r') {
      out += '\n';
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (cp.cp == '\t') {
      out += ' ';
    } else if (cp.cp == '\n') {
      out += '\n';
    } else if (cp.valid && (cp.cp < 32 || (cp.cp >= 127 && cp.cp <= 159))) {
      // dropped
    } else {
      out.append(text.substr(i, cp.len));
    }
    i += cp.len;
  }
  return out;
}

std::string typed_marker(std::string_view text) {
  auto line = one_line(text);
  auto nl = line.find('\n');
  return nl == std::string::npos ? line : line.substr(0, nl);
}

std::string erase_bytes(std::string_view body) { return std::string(char_count(one_line(body)) + 2, '\x7f'); }

std::uint64_t default_enter_delay_ms(Lane lane) {
  const char* name = lane == Lane::Codex ? "codex" : lane == Lane::OpenCode ? "opencode" : "claude";
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, contract_delay(name, false)));
}

std::uint64_t enter_delay_for_harness(const std::string& name) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, contract_delay(name, true)));
}

std::optional<std::int64_t> TranscriptWatch::size_now() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

bool TranscriptWatch::look(const std::function<bool()>& land) {
  seen_ = size_now();
  return land();
}

bool TranscriptWatch::sleep_until(std::chrono::milliseconds d, const std::function<bool()>& land) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
    if (size_now() == seen_) continue;
    if (look(land)) return true;
  }
}

std::optional<std::string> landing_loop(std::uint32_t attempts, std::chrono::milliseconds interval,
                                        std::string_view body, std::int64_t sent_ms, const LandingIo& io) {
  const std::uint32_t half = std::max<std::uint32_t>(1, attempts / 2);
  auto pause = [&] {
    if (io.sleep_until_landed) return io.sleep_until_landed(interval);
    io.sleep(interval);
    return false;
  };
  for (std::uint32_t i = 0; i < half; ++i) {
    if (io.land() || pause()) return std::nullopt;
  }
  io.write(kEnter);
  for (std::uint32_t i = half; i < attempts; ++i) {
    if (io.land() || pause()) return std::nullopt;
  }
  if (!io.can_prove) return std::string("not-confirmed");
  if (io.operator_typing(sent_ms)) return std::string("left-in-composer");
  io.write(erase_bytes(body));
  return std::string("not-confirmed");
}

std::optional<std::string> deliver_via_control_sock(const std::string& session, std::string_view body,
                                                    const DeliveryOptions& options) {
  return deliver_via_control_sock_in(claude_roster::daemon_dir_in(std::nullopt), claude_drive::claude_projects_dir(),
                                     session, body, options);
}

std::optional<std::string> deliver_via_control_sock_in(const fs::path& daemon_dir, const fs::path& projects_dir,
                                                       const std::string& session, std::string_view body,
                                                       const DeliveryOptions& options) {
  auto resolved = resolve_target_in(session, daemon_dir, projects_dir);
  if (auto* word = std::get_if<std::string>(&resolved)) return *word;
  const auto& target = std::get<InjectTarget>(resolved);
  // Two deliveries into one composer would interleave their keystrokes, and one's
  // erase would take the other's text with it.
  auto turn = take_session(target.session_id, options.lock_wait);
  if (!turn) return turn.error();
  const auto key = claude_roster::read_control_key_in(daemon_dir);
  auto transport = claude_attach::UnixControlTransport::connect(target.control_sock);
  if (!transport) return std::string("io-error");
  if (!claude_attach::perform_attach(*transport, {target.short_id, key, 80, 24})) return std::string("attach-failed");
  const auto offset = claude_drive::transcript_len(target.transcript);
  const auto sent_ms = now_ms();
  const auto mark = typed_marker(body);
  if (claude_drive::contains_detach_sentinel(body)) return std::string("unsafe-text");
  if (!transport->send_line(one_line(body))) return std::string("io-error");
  auto sleep = sleeper(options);
  sleep(options.enter_delay);
  if (!transport->send_line(kEnter)) return std::string("io-error");
  auto landed = [&] {
    auto hit = confirm_content_after(target.transcript, mark, offset);
    return hit && *hit;
  };
  TranscriptWatch watch(target.transcript);
  LandingIo io;
  io.land = [&] { return watch.look(landed); };
  if (!options.sleep)
    io.sleep_until_landed = [&](std::chrono::milliseconds d) { return watch.sleep_until(d, landed); };
  io.write = [&](std::string_view bytes) { (void)transport->send_line(bytes); };
  io.sleep = sleep;
  io.operator_typing = [&](std::int64_t sent) { return operator_typing_since(session, sent); };
  return landing_loop(options.attempts, options.interval, body, sent_ms, io);
}

std::optional<std::string> deliver_via_keeper_socket(const std::string& session, std::string_view body,
                                                     const DeliveryOptions& options) {
  return deliver_via_keeper_socket_in(paths::AgentsHome::from_env().path(), nullptr, grok_store::grok_sessions_root(),
                                      session, body, options);
}

std::optional<std::string> deliver_via_keeper_socket_in(const fs::path& agents_home, const pi::PiSessionStore* pi_source,
                                                        const fs::path& grok_sessions_dir, const std::string& session,
                                                        std::string_view body, const DeliveryOptions& options) {
  auto reg = wait::read_registry(paths::AgentsHome::at(agents_home));
  if (!reg) return std::string("registry-unreadable");
  if (reg->agents.empty()) return std::string("not-injectable");
  const state::RegistryEntry* row = nullptr;
  for (const auto& r : reg->agents) {
    if (r.harness_session_id && *r.harness_session_id == session && r.messaging_socket_path &&
        r.messaging_socket_path->find("mux/threads/") != std::string::npos) {
      row = &r;
      break;
    }
  }
  if (!row) return std::string("not-injectable");
  const std::string harness = row_harness(*row);
  const fs::path cwd = row->cwd;
  auto turn = take_session(session, options.lock_wait);
  if (!turn) return turn.error();
  auto stream = claude_ask::connect_unix_timeout(*row->messaging_socket_path, kKeeperConnectLimit);
  if (!stream) return std::string("no-keeper-listener");
  std::optional<pi::PiSessionStore> found_pi;
  if (!pi_source) {
    if (auto store = pi::pi_store(cwd)) found_pi = std::move(*store);
    pi_source = found_pi ? &*found_pi : nullptr;
  }
  auto confirm = resolve_confirm(harness, session, cwd, pi_source, grok_sessions_dir);
  if (auto* word = std::get_if<std::string>(&confirm)) return *word;
  const auto source = std::get<LaneConfirm>(confirm);
  const int fd = stream->fd();
  auto send = [&](std::string_view bytes) { return write_all(fd, pane_keeper::encode(pane_keeper::kInput, bytes)); };
  const auto sent_ms = now_ms();
  const auto mark = typed_marker(body);
  if (claude_drive::contains_detach_sentinel(body)) return std::string("unsafe-text");
  if (!send(one_line(body))) return std::string("io-error");
  auto sleep = sleeper(options);
  sleep(options.enter_delay);
  if (!send(kEnter)) return std::string("io-error");
  // What the keeper echoes back is read away before each look, so its buffer never fills.
  const int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reader >= 0) {
    timeval tv{0, 50000};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  LandingIo io;
  io.land = [&] {
    if (reader >= 0) {
      char buf[8192];
      while (::read(reader, buf, sizeof buf) > 0) {
      }
    }
    return landed(source, mark, session, cwd, pi_source, grok_sessions_dir, true);
  };
  io.write = [&](std::string_view bytes) { (void)send(bytes); };
  io.sleep = sleep;
  io.operator_typing = [&](std::int64_t sent) { return operator_typing_since(session, sent); };
  io.can_prove = !std::holds_alternative<Unconfirmable>(source);
  auto outcome = landing_loop(options.attempts, options.interval, body, sent_ms, io);
  if (reader >= 0) ::close(reader);
  return outcome;
}

std::string pane_harness(const std::string& session, const std::optional<std::string>& given) {
  if (auto row = row_of(session)) {
    auto h = row_harness(*row);
    if (!h.empty()) return h;
  }
  // Without a row nothing says what the pane runs: a name with no contract row
  // refuses commands and has no confirmation source.
  return given.value_or("pane");
}

std::optional<std::string> deliver_via_pane(const std::string& session, const std::string& pane,
                                            const std::optional<std::string>& harness, std::string_view body,
                                            const DeliveryOptions& options) {
  const auto colon = pane.find(':');
  if (colon == std::string::npos) return std::string("not-injectable");
  const auto row = row_of(session);
  const std::string name = harness ? *harness : pane_harness(session, std::nullopt);
  const fs::path cwd = row ? fs::path(row->cwd) : fs::path();
  const auto grok_dir = grok_store::grok_sessions_root();
  auto confirm = resolve_confirm(name, session, cwd, nullptr, grok_dir);
  if (auto* word = std::get_if<std::string>(&confirm)) return *word;
  const auto source = std::get<LaneConfirm>(confirm);
  auto turn = take_session(session, options.lock_wait);
  if (!turn) return turn.error();
  const std::string server = pane.substr(0, colon);
  const std::string pane_id = pane.substr(colon + 1);
  // The gate's verdict does not stop a pane send; only its pass rides along.
  const bool hold_pass = mail_hold::gate(session, body, time_text::now()).pass.has_value();
  auto send = [&](std::string_view bytes) -> bool {
    std::vector<std::string> args{"mux", "pane", "send", pane_id, "--stdin", "--raw", "--server", server, "--jiv-id",
                                  session};
    if (hold_pass) args.push_back("--hold-pass");
    auto out = bounded_cmd::output_with_timeout_stdin(bounded_cmd::Command(scrape::jiv_bin(), args),
                                                      kPaneSendTimeoutSecs, bytes);
    if (!out) return false;
    if (!out->err.empty()) std::cerr << out->err;
    return out->success();
  };
  const auto sent_ms = now_ms();
  const auto mark = typed_marker(body);
  if (claude_drive::contains_detach_sentinel(body)) return std::string("unsafe-text");
  if (!send(one_line(body))) return std::string("io-error");
  auto sleep = sleeper(options);
  sleep(options.enter_delay);
  if (!send(kEnter)) return std::string("io-error");
  LandingIo io;
  io.land = [&] { return landed(source, mark, session, cwd, nullptr, grok_dir, false); };
  io.write = [&](std::string_view bytes) { (void)send(bytes); };
  io.sleep = sleep;
  io.operator_typing = [&](std::int64_t sent) { return operator_typing_since(session, sent); };
  return landing_loop(options.attempts, options.interval, body, sent_ms, io);
}

std::optional<std::string> ask_control_sock_delivery(const std::string& short_id, const std::string& text, int attempts,
                                                     std::chrono::milliseconds interval,
                                                     std::chrono::milliseconds enter_delay) {
  DeliveryOptions o;
  o.attempts = static_cast<std::uint32_t>(std::max(0, attempts));
  o.interval = interval;
  o.enter_delay = enter_delay;
  return deliver_via_control_sock(short_id, text, o);
}

}  // namespace jiv::mail_inject
