/*
 * Copies text for the operator through a local clipboard program or, failing that, an OSC 52
 * sequence written to the terminal. A copy takes a snapshot of the installed route under a mutex
 * and hands a task to another thread; the task counts the characters, delivers the text and
 * reports through the route's `land`. The route is state shared by the whole process and replaced
 * whole, so a copy already under way keeps the one it started with.
 */
#include "mux/clipboard/clipboard.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text/text.h"
#include "mux/admission/spawn.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::clipboard {

namespace {

namespace fs = std::filesystem;

// The whole text into the pipe; false on any write error (a reader gone included).
bool write_all(int fd, std::string_view text) {
  // A pipe may accept only part of the text, so the written bytes are dropped and the loop goes
  // on. An interrupted write is retried; empty text succeeds without a write.
  while (!text.empty()) {
    const ssize_t n = bounded_cmd::write_no_sigpipe(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Every three bytes make 24 bits, written as four 6-bit letters; a short tail is padded with '='.
// For "ab" the bits are 0x616200, giving 24, 22 and 8, so "YWI=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The cast to uint8_t comes first because char may be signed: a byte like 0xff would otherwise
  // widen to a value with all its high bits set.
  const auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (const int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Installed {
  std::mutex mu;
  Route route;
};
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

const std::vector<ToolSpec>& tool_table() {
  static const std::vector<ToolSpec> table = {
      {"pbcopy", {}},
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"-i", "-b"}},
  };
  return table;
}

std::optional<std::string> copy_via_tool(std::string_view text) {
  for (const ToolSpec& tool : tool_table()) {
    process_admission::Command cmd{tool.name, tool.args, true, true};
    auto child = process_admission::std_spawn(cmd);
    if (!child) continue;
    // The result is kept, not acted on at once, so the child is waited for even when the write
    // failed.
    const bool written = write_all(child->stdin_fd, text);
    // The wait closes the pipe first, so the program sees the end of its input.
    const auto status = process_admission::wait_child(*child);
    // Exit 0 alone is not enough: a program may quit without reading everything, and then the next
    // one is tried.
    if (written && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return tool.name;
  }
  return std::nullopt;
}

Osc52 osc52_payload(std::string_view text) {
  Osc52 out;
  std::size_t keep = text.size();
  if (keep > kOsc52Limit) {
    out.cut = true;
    // The text is longer than the limit here, so text[keep] is in range: it is the first byte left
    // out. With 55499 letters and then a two-byte character, text[55500] is a continuation byte
    // and keep drops to 55499.
    keep = kOsc52Limit;
    // Back to the first byte of the character the limit falls in.
    while (keep > 0 && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  out.bytes = "\x1b]52;c;" + base64(text.substr(0, keep)) + "\x07";
  return out;
}

CopyOutcome deliver_with(std::string_view text, const Copier& copier, const TerminalWriter& writer) {
  if (auto tool = copier(text)) return CopyOutcome{CopyOutcome::Kind::Tool, std::move(*tool), false};
  const Osc52 seq = osc52_payload(text);
  if (writer(seq.bytes) != 0) return CopyOutcome{CopyOutcome::Kind::Failed, {}, false};
  return CopyOutcome{CopyOutcome::Kind::Osc52, {}, seq.cut};
}

bool on_path(std::string_view program) {
  const auto path = env::var("PATH");
  if (!path) return false;
  std::string_view rest(*path);
  for (;;) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    std::error_code ec;
    // With the error code passed in, a missing or unreadable directory counts as no match and does
    // not throw.
    if (fs::is_regular_file(dir / std::string(program), ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += text::decode_lenient(text, i).len;
  return n;
}

std::string notice_of(std::size_t count, const CopyOutcome& outcome) {
  switch (outcome.kind) {
    case CopyOutcome::Kind::Failed: return "copy failed: no clipboard tool and OSC 52 blocked";
    case CopyOutcome::Kind::Osc52:
      if (outcome.cut) return "copied " + std::to_string(count) + " chars (truncated to clipboard limit)";
      break;
    case CopyOutcome::Kind::Tool: break;
  }
  return "copied " + std::to_string(count) + " chars";
}

bool rings(const CopyOutcome& outcome) { return outcome.kind == CopyOutcome::Kind::Failed; }

void install(Route route) {
  auto& i = installed();
  std::lock_guard<std::mutex> hold(i.mu);
  i.route = std::move(route);
}

bool copy(std::string text) {
  // The route is copied out so that its callbacks run without the lock held.
  Route route;
  {
    auto& i = installed();
    std::lock_guard<std::mutex> hold(i.mu);
    route = i.route;
  }
  if (!route.terminal || !route.land) return false;
  // Taken before the route is moved into the task, which would leave route.spawn unusable.
  auto spawn = route.spawn;
  auto task = [route = std::move(route), text = std::move(text)] {
    // The count is of the whole text, also when OSC 52 carried only its head.
    const std::size_t count = char_count(text);
    route.land(count, deliver_with(text, route.copier ? route.copier : Copier(copy_via_tool), route.terminal));
  };
  // True means the delivery was handed over, not that it succeeded; that comes through `land`.
  if (spawn) {
    spawn(std::move(task));
    return true;
  }
  try {
    // Starting a thread can throw when the system has none to give. The task is then lost and
    // `land` is not called.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace jiv::clipboard
