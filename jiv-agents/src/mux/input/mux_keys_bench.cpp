// What typed and pasted bytes cost on their way to the server: a 16 MiB paste
// through the scanner in 4 KiB reads beside copying the same bytes, the mouse
// cut-out over a MiB holding 20000 reports beside a plain search for escapes,
// and one key press through the scanner and dispatch onto a socket beside
// writing that byte to the socket directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/input/dispatch.h"
#include "mux/input/mouse.h"
#include "mux/input/scanner.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

constexpr size_t kPaste = 16u << 20, kRead = 4096;

}  // namespace

int main() {
  // 1. A paste through the scanner, one Input per read.
  std::string paste = "\x1b[200~";
  while (paste.size() < kPaste - 6) paste += "some pasted text, with\x02 a prefix byte inside\n";
  paste.resize(kPaste - 6);
  paste += "\x1b[201~";
  std::vector<char> sink(kRead);
  size_t inputs = 0;
  auto p = bench::time_calls_in_turn(
      {[&] {
         keys::Scanner s;
         for (size_t at = 0; at < paste.size(); at += kRead) {
           auto evs = s.scan(std::string_view(paste).substr(at, kRead), {});
           if (evs.size() != 1) std::abort();
           inputs += evs.size();
         }
       },
       [&] {
         for (size_t at = 0; at < paste.size(); at += kRead) {
           std::memcpy(sink.data(), paste.data() + at, std::min(kRead, paste.size() - at));
           if (sink[0] == 0) std::abort();
         }
       }},
      10);
  bench::report("16 MiB paste through the scanner in 4 KiB reads vs memcpy of the same bytes (goal <= 20x)", p[0], p[1]);

  // 2. The mouse cut-out beside a plain scan for escapes.
  std::string mixed;
  const std::string report = "\x1b[<0;120;40M";
  const size_t filler = (1u << 20) / 20000 - report.size();
  for (int i = 0; i < 20000; ++i) {
    mixed.append(filler, 'k');
    mixed += report;
  }
  std::string carry, rest;
  std::vector<mouse::Report> reports;
  auto m = bench::time_calls_in_turn(
      {[&] {
         rest.clear();
         reports.clear();
         mouse::extract_mouse(carry, mixed, reports, rest);
         if (reports.size() != 20000) std::abort();
       },
       [&] {
         size_t n = 0;
         for (size_t at = mixed.find('\x1b'); at != std::string::npos; at = mixed.find('\x1b', at + 1)) ++n;
         if (n != 20000) std::abort();
       }},
      50);
  bench::report("extract_mouse over 1 MiB with 20000 reports vs a plain scan for ESC (goal <= 5x)", m[0], m[1]);

  // 3. One key press to bytes on the socket beside writing the byte.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  client::View view(40, 120, "bench", client::LayoutView{}, std::string(bench::scratch_dir()) + "/mux-input-bench.json");
  client::DispatchIo io;
  io.send = [&](const proto::ClientMsg& msg) -> Result<void, std::string> {
    auto sent = proto::write_msg_sync(sv[0], msg);
    if (!sent) return Err(sent.error().message());
    return {};
  };
  keys::Scanner s;
  char drain[256];
  auto k = bench::time_calls_in_turn(
      {[&] {
         for (const auto& e : s.scan("a", {}))
           if (!client::dispatch_event(view, io, e)) std::abort();
         if (::read(sv[1], drain, sizeof drain) <= 0) std::abort();
       },
       [&] {
         if (::write(sv[0], "a", 1) != 1) std::abort();
         if (::read(sv[1], drain, sizeof drain) <= 0) std::abort();
       }},
      20000);
  bench::report("a key press through the scanner and dispatch onto the socket vs writing the byte (goal <= 5x at p99)", k[0],
                k[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  std::printf("(%zu inputs)\n", inputs);
  return 0;
}
