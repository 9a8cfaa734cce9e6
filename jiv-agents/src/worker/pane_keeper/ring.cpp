/*
 * Keeps the newest terminal output within a byte limit, and also ends children, reads the orphan
 * watch period and parses the lane's arguments. Ring::push appends until the limit would be
 * passed, then trims the oldest bytes and asks split_tail how many more must go with a sequence
 * the cut went through. Losses add up until take_dropped fetches them. Ring has no lock of its
 * own, so callers must serialise access, as Keeper does with ring_mu_.
 */
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/text/text.h"
#include "os/env/env.h"
#include "worker/pane_keeper/pane_keeper.h"

namespace jiv::pane_keeper {

namespace {

// Up to two pieces read as one run of bytes, so the ring never copies itself to look.
struct Run2 {
  std::string_view a, b;
  std::size_t size() const { return a.size() + b.size(); }
  char operator[](std::size_t i) const { return i < a.size() ? a[i] : b[i - a.size()]; }
};

constexpr char kEsc = 0x1b;

bool final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7e; }

// Finds the last ESC in d, walks forward to the end of its sequence and returns how many bytes of
// f belong to it. With d = `ab ESC [ 3` (5 bytes) and f = `1mhi`, the final byte `m` is at joint
// index 6, so the answer is 6 - 5 + 1 = 2 and `hi` remains.
std::size_t split_tail(const Run2& d, const Run2& f) {
  std::size_t e = d.size();
  for (std::size_t i = d.size(); i-- > 0;) {
    if (d[i] == kEsc) {
      e = i;
      break;
    }
  }
  if (e == d.size()) return 0;
  const std::size_t total = d.size() + f.size();
  // Without this, the read at ci below would run past the end of both pieces.
  if (e + 1 == d.size() && f.size() == 0) return 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(k < d.size() ? d[k] : f[k - d.size()]); };
  auto in_f = [&](std::size_t k) { return k >= d.size(); };
  auto answer = [&](std::size_t k) { return in_f(k) ? k - d.size() + 1 : 0; };
  const std::size_t ci = e + 1;
  const unsigned char c = at(ci);
  if (c == '[') {
    for (std::size_t k = ci + 1; k < total; ++k) {
      unsigned char b = at(k);
      if (b == kEsc) return 0;
      if (final_byte(b)) return answer(k);
    }
    // No final byte yet, so all of f still belongs to the sequence.
    return f.size();
  }
  if (c == ']') {
    for (std::size_t k = ci + 1; k < total; ++k) {
      unsigned char b = at(k);
      if (b == 0x07) return answer(k);
      // The string may also end with ESC and a backslash, which can itself be split at the end of
      // f.
      if (b == kEsc) {
        if (k + 1 < d.size()) return 0;
        if (k + 1 >= total) return f.size();
        return at(k + 1) == '\\' ? answer(k + 1) : 0;
      }
    }
    return f.size();
  }
  if (c >= 0x20 && c <= 0x2f) {
    for (std::size_t k = ci; k < total; ++k) {
      unsigned char b = at(k);
      if (b == kEsc) return 0;
      if (b >= 0x30 && b <= 0x7e) return answer(k);
    }
    return f.size();
  }
  // The cut fell between ESC and the single byte that completes it, so that one byte goes too.
  if (e + 1 == d.size() && c >= 0x30 && c <= 0x7e) return 1;
  return 0;
}

}  // namespace

std::size_t split_escape_tail(std::string_view dropped, std::string_view following) {
  return split_tail(Run2{dropped, {}}, Run2{following, {}});
}

Ring::Ring(uint64_t limit) : limit_(limit) { bytes_.reserve(static_cast<std::size_t>(std::min<uint64_t>(limit, 65536))); }

void Ring::push(std::string_view chunk) {
  const std::size_t h = size(), n = chunk.size();
  const std::size_t limit = static_cast<std::size_t>(limit_);
  if (h + n <= limit) {
    bytes_.append(chunk);
    return;
  }
  std::string_view held(bytes_.data() + start_, h);
  if (n < limit) {
    // n < limit makes d smaller than h, so the cut lies inside the held bytes. With limit 10, h 8
    // and n 5, d is 3; a t of 7 then takes the 5 other held bytes and 2 of the chunk.
    const std::size_t d = h + n - limit;
    const std::size_t t = split_tail(Run2{held.substr(0, d), {}}, Run2{held.substr(d), chunk});
    const std::size_t from_ring = std::min(t, h - d);
    const std::size_t from_chunk = t - from_ring;
    start_ += d + from_ring;
    dropped_ += d + t;
    bytes_.append(chunk.substr(from_chunk));
    // Trimming only moves start_; erasing waits until the dead prefix exceeds half the buffer, so
    // the held bytes are not shifted on every push.
    if (start_ > bytes_.size() / 2) {
      bytes_.erase(0, start_);
      start_ = 0;
    }
    return;
  }
  // The chunk alone fills the ring, so everything held goes. With limit 10, h 4, n 13 and t 0, the
  // count grows by 4 + 3 = 7.
  const std::size_t cut = n - limit;
  const std::size_t t = split_tail(Run2{held, chunk.substr(0, cut)}, Run2{chunk.substr(cut), {}});
  dropped_ += h + cut + t;
  bytes_.assign(chunk.substr(cut + t));
  start_ = 0;
}

std::string Ring::contents() const { return bytes_.substr(start_); }

uint64_t Ring::take_dropped() { return std::exchange(dropped_, 0); }

void end_child(uint32_t pid) { end_child(pid, std::chrono::milliseconds(100), 50); }

void end_child(uint32_t pid, std::chrono::milliseconds step, int steps) {
  // kill with pid 0 would signal the caller's whole process group.
  if (pid == 0) return;
  const pid_t p = static_cast<pid_t>(pid);
  ::kill(p, SIGTERM);
  for (int i = 0; i < steps; ++i) {
    // EPERM means the process exists but may not be signalled. An exited child that has not been
    // waited for also still counts as present.
    if (::kill(p, 0) != 0 && errno != EPERM) return;
    std::this_thread::sleep_for(step);
  }
  if (::kill(p, 0) == 0 || errno == EPERM) ::kill(p, SIGKILL);
}

std::chrono::milliseconds orphan_poll() {
  auto raw = env::operator_switch("JIV_KEEPER_ORPHAN_POLL_MS");
  if (raw) {
    auto n = text::parse_decimal<uint64_t>(*raw);
    // Zero falls back to 30 s, as an unset or unparsable value does.
    if (n && *n > 0) return std::chrono::milliseconds(*n);
  }
  return std::chrono::milliseconds(30000);
}

Result<KeeperConfig, std::string> parse_pane_args(const std::vector<std::string>& args) {
  KeeperConfig c;
  std::optional<std::string> sock, session, pane_key, cwd;
  std::optional<uint64_t> ring;
  std::optional<uint16_t> rows, cols;
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pane" || a == "--keeper") continue;
    if (a == "--") {
      argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    std::optional<std::string>* text_slot = a == "--sock"       ? &sock
                                            : a == "--session"  ? &session
                                            : a == "--pane-key" ? &pane_key
                                            : a == "--cwd"      ? &cwd
                                                                : nullptr;
    const bool number = a == "--rows" || a == "--cols" || a == "--ring-bytes";
    if (!text_slot && !number) return Err("unknown arg: " + a);
    if (i + 1 >= args.size()) return Err(a + " needs a value");
    // The value is taken as it stands, even if it looks like a flag; when a flag repeats, the last
    // value wins.
    const std::string& v = args[++i];
    if (text_slot) {
      *text_slot = v;
      continue;
    }
    auto n = text::parse_decimal<uint64_t>(v);
    // Rows and columns are range-checked here so that the casts to uint16_t below cannot wrap.
    if (!n || (a != "--ring-bytes" && *n > 65535)) return Err(a + " needs a number");
    if (a == "--ring-bytes")
      ring = *n;
    else if (a == "--rows")
      rows = static_cast<uint16_t>(*n);
    else
      cols = static_cast<uint16_t>(*n);
  }
  if (argv.empty()) return Err(std::string("missing provider argv after `--`"));
  if (!sock) return Err(std::string("missing --sock"));
  if (!session) return Err(std::string("missing --session"));
  if (!pane_key) return Err(std::string("missing --pane-key"));
  c.sock = *sock;
  c.session = *session;
  c.pane_key = *pane_key;
  c.cwd = cwd ? std::filesystem::path(*cwd) : std::filesystem::temp_directory_path();
  c.argv = std::move(argv);
  // Smaller rings are raised to 1024 bytes: a request for 10 gives 1024.
  c.ring_bytes = std::max<uint64_t>(ring.value_or(1048576), 1024);
  c.rows = rows.value_or(24);
  c.cols = cols.value_or(80);
  return c;
}

}  // namespace jiv::pane_keeper
