/*
 * Turns one command line into an exit code: run() checks the verb and splits the target, then a
 * send, peek or status picks its road and hands back what that road returned. Code 2 marks a
 * refused command line or store configuration, 1 a failure while carrying it out, and a child
 * program's own exit code is passed on. A send asks in order whether the target is this machine,
 * whether a store is configured, and only then builds an Outgoing for the store. send_via_store
 * falls back to queue_and_report when the store cannot be reached, and the outbox file is then
 * written under its lock.
 */
#include "mail/remote/mail_remote.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "claims/store/probes.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "journal/store_remote/store_remote.h"
#include "mail/remote_bus/mail_bus.h"
#include "mux/admission/spawn.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_remote {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: jiv-agents mail-remote <send|peek|status> <name>@<host> [args...]\n";
constexpr const char* kSendUsage = "usage: jiv agents mail send <name>@<host> [args...] <message>\n";
constexpr const char* kPeekUsage = "usage: jiv agents peek <handle>@<host> [flags]\n";

// The line goes out through fputs, not as a format, so a percent sign in a message or an error
// prints as it is.
void say(std::FILE* to, const std::string& line) {
  std::fputs(line.c_str(), to);
  std::fflush(to);
}

std::string this_host() { return mail_bus::normalize_host(claims::hostname()); }

// Both sides are normalised before the comparison, so on a machine whose name normalises to ws, a
// target host of " WS.Local " counts as local.
bool is_this_machine(std::string_view host) { return mail_bus::normalize_host(host) == this_host(); }

// Copies each word, so the result does not depend on the views in the head or on the span in the
// tail.
std::vector<std::string> words_of(std::initializer_list<std::string_view> head, Words tail) {
  std::vector<std::string> out(head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Python's repr of a list of words, the form the refusal shows the extra words in.
std::string debug_list(Words words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(words[i]);
  }
  return out + "]";
}

// WEXITSTATUS has a meaning only when WIFEXITED holds. A child that exits with 3 gives 3; one
// ended by a signal has no exit code and gives 1.
int child_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1; }

}  // namespace

fs::path outbox_path(const fs::path& agents_home) { return agents_home / "mail_outbox.jsonl"; }

// The lock is on a file of its own beside the outbox, so it does not need the outbox to exist yet.
Result<file_lock::FileLock, file_lock::LockError> lock_outbox(const fs::path& agents_home,
                                                              std::chrono::milliseconds wait) {
  return file_lock::lock_exclusive(agents_home / "mail_outbox.jsonl.lock", wait);
}

// One write of the whole line under O_APPEND, under the outbox lock: the
// daemon reads and rewrites the file under the same lock, so a line appended
// while it pushes the others is found by its next beat.
Result<void, std::string> append_outbox_in(const fs::path& home, const std::string& line) {
  std::error_code ec;
  // The directory comes first because the lock file lives in it.
  private_mode::create_private_directories(home, ec);
  if (ec) return Err(fmt::format("{}: {}", home.string(), ec.message()));
  // The lock object lives until the function returns, so the open, the write and the close all
  // happen under it.
  auto lock = lock_outbox(home, kOutboxLockWait);
  if (!lock) return Err(lock.error().message());
  const auto path = outbox_path(home);
  // Owner-only like the rest of the agents home: the lines carry message bodies.
  auto fd = safe_read::open_regular_append(path, 0600);
  if (!fd) return Err(fd.error().message());
  ssize_t wrote = -1;
  // A write that returns -1 with EINTR has transferred nothing, so repeating it cannot put the
  // line in twice.
  do {
    wrote = ::write(*fd, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(*fd);
  if (wrote < 0) return Err(fmt::format("{}: {}", path.string(), std::strerror(e)));
  // wrote is not negative here, so the cast keeps its value. A partial write, say 40 of 200 bytes
  // on a full disk, counts as a failure, so the sender is not told that the message is queued.
  if (static_cast<std::size_t>(wrote) != line.size())
    return Err(fmt::format("{}: short write ({} of {} bytes)", path.string(), wrote, line.size()));
  return {};
}

std::vector<std::string> local_send_argv(const std::string& to_name, const std::string& payload, bool raw,
                                         const std::string& sender_id) {
  std::vector<std::string> argv{scrape::jiv_bin(), "agents", "mail", "send", to_name};
  if (raw) argv.push_back("--raw");
  argv.push_back("--from-name");
  argv.push_back(sender_id);
  argv.push_back(payload);
  return argv;
}

namespace {

int send(const Target& target, Words rest) {
  // Parsed before the road is chosen, so a --from-name with no value is refused with code 2 even
  // when the target is this machine.
  auto tail = parse_send_tail(rest);
  if (!tail) {
    say(stderr, tail.error().text + "\n");
    return 2;
  }
  // The local verb gets the words as typed, not the parsed tail, so their order and any flag
  // unknown here are kept.
  if (is_this_machine(target.host))
    return run_pass_through(words_of({scrape::jiv_bin(), "agents", "mail", "send", target.name}, rest));
  auto store = store_remote::configured();
  // There are three outcomes: an error ends the send, an empty value means that no store is
  // configured and leads to ssh, and a value is the store to use. A configuration error therefore
  // does not fall through to ssh.
  if (!store) {
    say(stderr, fmt::format("jiv agents mail send: {}\n", store.error().message()));
    return 2;
  }
  if (!*store) {
    if (tail->from_self) {
      say(stderr,
          "--from-self over the ssh fallback would stamp the remote machine's identity; pass --from-name instead\n");
      return 2;
    }
    std::vector<std::string> words = {"agents", "mail", "send", target.name};
    if (tail->from_name) {
      words.push_back("--from-name");
      words.push_back(*tail->from_name);
    }
    words.insert(words.end(), tail->positional.begin(), tail->positional.end());
    return relay(target.host, words);
  }
  // Resolved only on the store road, where the row needs a sender. The other two roads leave a
  // missing name to the jiv they start.
  auto name = resolve_from_name(*tail);
  if (!name) {
    say(stderr, name.error().text + "\n");
    return 2;
  }
  const auto& pos = tail->positional;
  // A word that begins with "-" here is a flag this road does not carry, never a message.
  if (pos.empty() || pos.front().empty() || pos.front().front() == '-') {
    say(stderr,
        "jiv agents mail send: a cross-host store send carries the message directly after the target; none was "
        "found\n");
    return 2;
  }
  // A message typed without quotes, such as hi there, arrives as two words and is refused with
  // "there" listed as extra, rather than being cut to "hi".
  if (pos.size() > 1) {
    say(stderr, fmt::format("jiv agents mail send: a cross-host store send carries only --from-name/--from-self/--raw "
                            "and the message; found extra words after it: {}\n",
                            debug_list(Words(pos).subspan(1))));
    return 2;
  }
  // Taken once, so the host inside the sender id and the from_host of the row agree.
  const std::string host = this_host();
  return send_via_store(**store, Outgoing{sender_id(os_user(), host, *name), host, target.name, target.host,
                                          pos.front(), tail->raw});
}

// The words after the target are not examined here; whichever jiv runs the peek judges them.
int peek(const Target& target, Words rest) {
  if (is_this_machine(target.host))
    return run_pass_through(words_of({scrape::jiv_bin(), "agents", "peek", target.name}, rest));
  return relay(target.host, words_of({"agents", "peek", target.name}, rest));
}

int status() {
  auto store = store_remote::configured();
  if (!store) {
    say(stderr, fmt::format("jiv agents mail status: {}\n", store.error().message()));
    return 2;
  }
  if (!*store) {
    say(stderr,
        "jiv agents mail status: no shared store configured; sends a cross-host target answered over the ssh "
        "fallback leave no bus rows\n");
    return 2;
  }
  // Run before the query so that a store which has had no send yet has a table to read.
  if (auto schema = (*store)->script(mail_bus::kTableSql); !schema) {
    say(stderr, fmt::format("jiv agents mail status: {}\n", schema.error().message()));
    return 1;
  }
  auto rows = mail_bus::sent_rows(**store, claims::hostname());
  if (!rows) {
    say(stderr, fmt::format("jiv agents mail status: {}\n", rows.error().message()));
    return 1;
  }
  // Collected first and printed in one go. With no rows the output is empty and the code is still
  // 0.
  std::string out;
  for (const auto& row : *rows) out += fmt::format("{} {}\n", row.msg_id, row.status);
  say(stdout, out);
  return 0;
}

}  // namespace

int run(Words args) {
  // The empty test must come first, since the others read args[0].
  if (args.empty() || (args[0] != "send" && args[0] != "peek" && args[0] != "status")) {
    say(stderr, kUsage);
    return 2;
  }
  // The listing is always this machine's own: a target word after it names nothing.
  if (args[0] == "status") return status();
  const bool sending = args[0] == "send";
  if (args.size() < 2) {
    say(stderr, sending ? kSendUsage : kPeekUsage);
    return 2;
  }
  auto target = split_target(args[1]);
  if (!target) {
    say(stderr, target.error().text + "\n");
    return 2;
  }
  // At least two words are present here, so subspan(2) is valid; it is empty when nothing follows
  // the target.
  return sending ? send(*target, args.subspan(2)) : peek(*target, args.subspan(2));
}

Result<Target, Refusal> split_target(std::string_view word) {
  // For "bob@build" at is 3, so the name is characters 0 to 2 and the host starts at 4. For
  // "ann@bob@build" the second search starts at 4, finds another "@" at 7, and the word is
  // refused. Below, at + 1 < word.size() rules out an empty host and also has to precede the read
  // of word[at + 1].
  const auto at = word.find('@');
  const bool one = at != std::string_view::npos && word.find('@', at + 1) == std::string_view::npos;
  // ssh reads a destination that begins with "-" as an option (one of which runs
  // a command here), so such a host never reaches it.
  if (one && at > 0 && at + 1 < word.size() && word[at + 1] != '-')
    return Target{std::string(word.substr(0, at)), std::string(word.substr(at + 1))};
  return Err(Refusal{fmt::format("cross-host target {}: the form is <name>@<host>, one @, both sides nonempty; a host "
                                 "alias in ssh_config covers user@host spellings",
                                 text::debug_quoted(word))});
}

Result<SendTail, Refusal> parse_send_tail(Words words) {
  SendTail tail;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--raw") {
      tail.raw = true;
    } else if (w == "--from-self") {
      tail.from_self = true;
    } else if (w == "--from-name") {
      if (i + 1 >= words.size()) return Err(Refusal{"--from-name needs a value"});
      // Steps over the value, whatever it looks like: "--from-name --raw" gives the name "--raw"
      // and leaves raw false.
      tail.from_name = words[++i];
    } else {
      // Unknown flags land here as well, so the caller decides whether to forward or refuse them.
      tail.positional.push_back(w);
    }
  }
  return tail;
}

Result<std::string, Refusal> resolve_from_name(const SendTail& tail) {
  return resolve_from_name_with(env::var("JIV_AGENT_SELF"), tail);
}

Result<std::string, Refusal> resolve_from_name_with(const std::optional<std::string>& agent_self, const SendTail& tail) {
  if (tail.from_self) {
    // An identity that is unset, not valid UTF-8 or blank ends in the refusal below. It does not
    // fall back to --from-name or to the user, so a message is not sent under a name other than
    // the one asked for.
    if (agent_self && text::valid_utf8(*agent_self)) {
      const auto self = text::trim(*agent_self, text::Blanks::Unicode);
      if (!self.empty()) return std::string(self);
    }
    return Err(Refusal{
        "--from-self: no ambient jiv session identity in this shell (exit 2, the same floor the local verb applies)"});
  }
  if (tail.from_name) return *tail.from_name;
  return os_user();
}

std::string os_user() {
  for (const char* name : {"USER", "LOGNAME"})
    if (auto v = env::var(name); v && text::valid_utf8(*v)) return *v;
  return "unknown";
}

std::string sender_id(std::string_view user, std::string_view host, std::string_view mail_name) {
  return fmt::format("{}@{}/{}", user, mail_bus::normalize_host(host), mail_name);
}

int send_via_store(const store_remote::Remote& remote, const Outgoing& message) {
  if (auto schema = remote.script(mail_bus::kTableSql); !schema) {
    const std::string error = schema.error().message();
    // No insert has been tried yet, so queueing here cannot make a second copy of the message.
    if (store_remote::is_unreachable(error)) return queue_and_report(message, error);
    say(stderr, fmt::format("jiv agents mail send: bus schema: {}\n", error));
    return 1;
  }
  const std::string id = mail_bus::mint_msg_id();
  auto row = mail_bus::insert(remote, id, message.sender_id, message.this_host, message.to_name, message.to_host,
                              message.payload, message.raw, std::nullopt);
  if (row) {
    say(stdout, fmt::format("{} {} (store seq={}, host {})\n", id, row->already_present ? "already queued" : "queued",
                            row->seq, message.to_host));
    return 0;
  }
  const std::string error = row.error().message();
  // The outbox line gets an id of its own: the failed insert may yet have landed
  // under the first, and the daemon's later insert must not be taken for it.
  if (store_remote::is_unreachable(error)) return queue_and_report(message, error);
  // A store that could be reached but reported an error does not lead to the outbox: the sender
  // sees the error and the message is not queued.
  say(stderr, fmt::format("jiv agents mail send: {}\n", error));
  return 1;
}

std::string outbox_line(std::string_view msg_id, const Outgoing& m) {
  std::string line = "{";
  auto field = [&line](std::string_view key, std::string_view value) {
    // The line starts as "{", of size 1, so the first key gets no comma and each later one does.
    if (line.size() > 1) line += ',';
    json_text::append_compact_string(line, key, false);
    line += ':';
    json_text::append_compact_string(line, value, false);
  };
  field("msg_id", msg_id);
  field("from_id", m.sender_id);
  field("from_host", m.this_host);
  field("to_name", m.to_name);
  field("to_host", m.to_host);
  field("payload", m.payload);
  // Appended by hand because raw is a JSON boolean, while field writes its values as strings.
  line += m.raw ? ",\"raw\":true}\n" : ",\"raw\":false}\n";
  return line;
}

int queue_and_report(const Outgoing& message, std::string_view store_error) {
  const std::string id = mail_bus::mint_msg_id();
  // The id written in the line is the one printed below, so the sender can match the two.
  if (auto wrote = append_outbox_in(paths::AgentsHome::from_env().path(), outbox_line(id, message)); !wrote) {
    say(stderr, fmt::format("jiv agents mail send: {}; and the local queue write failed: {}\n", store_error,
                            wrote.error()));
    return 1;
  }
  say(stdout, fmt::format("{} queued (local, store unreachable)\n", id));
  return 0;
}

std::vector<std::string> ssh_argv(std::string_view host, const std::vector<std::string>& words) {
  // ssh joins these words with spaces and the remote shell parses the result again, which is why
  // the script carries its own single quotes and each word is quoted below. The second "sh" fills
  // $0, so the words begin at $1 and "$@" passes all of them to jiv.
  std::vector<std::string> argv = {std::string(host), "--", "sh", "-lc", "'exec jiv \"$@\"'", "sh"};
  for (const auto& w : words) argv.push_back(shell_quote::posix_quote(w));
  return argv;
}

int relay(std::string_view host, const std::vector<std::string>& words) {
  auto status = process_admission::std_status({"ssh", ssh_argv(host, words)});
  if (!status) {
    say(stderr, fmt::format("jiv agents mail: ssh to {} failed: {}\n", host, status.error().message()));
    return 1;
  }
  return child_status(*status);
}

int run_pass_through(const std::vector<std::string>& argv) {
  // argv must hold at least the program: front() and begin() + 1 are undefined on an empty vector.
  auto status = process_admission::std_status({argv.front(), {argv.begin() + 1, argv.end()}});
  if (!status) {
    say(stderr, fmt::format("jiv agents mail: local forward failed: {}\n", status.error().message()));
    return 1;
  }
  return child_status(*status);
}

}  // namespace jiv::mail_remote
