// Stand-in for `curl` as the theme import runs it; it never touches the network.
// It insists on the import's fixed options, in order, followed by one URL:
//   -q -sS -f -L --proto =https --proto-redir =https --max-redirs 3 --max-time 10
//   --max-filesize 65536 <url>
// Other options exit 2 ("unexpected options" on stderr); a URL that is not
// https:// exits 1, as --proto =https refuses it. Every call is logged.
// The body served is <fake_dir>/curl/body (knob FAKE_CURL_BODY_FILE names
// another file); without one the server "answers 404" and the exit is 22, as
// with -f. A body over --max-filesize exits 63 before printing anything, as curl
// does when the server announces the size; with FAKE_CURL_UNKNOWN_SIZE=1 the
// size is not announced and the whole body is printed.
// The PR status incident feed's form, -sf --max-time 5 <url>, is answered from the
// same body; FAKE_CURL_HTTP_STATUS of 400 or more answers that status instead,
// and -f makes curl print nothing and exit 22.
// The uv installer's download, -LsSf --proto =https --proto-redir =https -o <file> <url>,
// writes the same body to <file> (the 404 and https rules as above).
// The release notes' form, -sS --max-time 10 -H "Accept: application/vnd.github+json" <url>,
// is answered from the same body; without one the server's 404 record is printed
// with exit 0, as curl does without -f.
// Linear mode: with a model in <fake_dir>/linear.json, the linear tracker's GraphQL
// POST is answered from it (tests/fakes/curl/linear_model.cpp).
// Failure knobs: FAKE_CURL_EXIT (6 no name service, 22 HTTP error, 28 time-out,
// 63 too large …), FAKE_CURL_DELAY_MS, FAKE_CURL_CRASH, FAKE_CURL_GARBAGE.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/curl/linear_model.h"
#include "fakes/fake_support.h"

namespace f = jiv::fakes;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("curl", args);
  if (auto code = jiv::fakes::linear::answer(args)) return *code;
  const std::vector<std::string> fixed = {
      "-q",     "-sS",          "-f", "-L",         "--proto", "=https",         "--proto-redir",
      "=https", "--max-redirs", "3",  "--max-time", "10",      "--max-filesize", "65536"};
  if (args.size() == 4 && args[0] == "-sf" && args[1] == "--max-time" && args[2] == "5") {
    if (auto code = f::apply_failure_knobs("FAKE_CURL")) return *code;
    if (auto status = f::knob("FAKE_CURL_HTTP_STATUS"); status && std::atoi(status->c_str()) >= 400) return 22;
    std::ifstream feed(f::knob("FAKE_CURL_BODY_FILE").value_or((f::fake_dir() / "curl" / "body").string()),
                       std::ios::binary);
    if (!feed) return 22;
    std::cout << std::string((std::istreambuf_iterator<char>(feed)), std::istreambuf_iterator<char>()) << std::flush;
    return 0;
  }
  const std::vector<std::string> notes = {"-sS", "--max-time", "10", "-H", "Accept: application/vnd.github+json"};
  if (args.size() == notes.size() + 1 && std::equal(notes.begin(), notes.end(), args.begin())) {
    if (auto code = f::apply_failure_knobs("FAKE_CURL")) return *code;
    std::ifstream body(f::knob("FAKE_CURL_BODY_FILE").value_or((f::fake_dir() / "curl" / "body").string()),
                       std::ios::binary);
    if (!body) {
      std::cout << "{\"message\": \"Not Found\", \"status\": \"404\"}\n";
      return 0;
    }
    std::cout << std::string((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>()) << std::flush;
    return 0;
  }
  const std::vector<std::string> installer = {"-LsSf", "--proto", "=https", "--proto-redir", "=https", "-o"};
  if (args.size() == installer.size() + 2 && std::equal(installer.begin(), installer.end(), args.begin())) {
    if (args.back().rfind("https://", 0) != 0) {
      std::cerr << "curl: (1) Protocol not supported or disabled\n";
      return 1;
    }
    if (auto code = f::apply_failure_knobs("FAKE_CURL")) return *code;
    std::ifstream in(f::knob("FAKE_CURL_BODY_FILE").value_or((f::fake_dir() / "curl" / "body").string()),
                     std::ios::binary);
    if (!in) {
      std::cerr << "curl: (22) The requested URL returned error: 404\n";
      return 22;
    }
    std::ofstream(args[installer.size()], std::ios::binary | std::ios::trunc) << in.rdbuf();
    return 0;
  }
  if (args.size() != fixed.size() + 1 || !std::equal(fixed.begin(), fixed.end(), args.begin())) {
    std::cerr << "curl (stand-in): unexpected options\n";
    return 2;
  }
  const std::string& url = args.back();
  if (url.rfind("https://", 0) != 0) {
    std::cerr << "curl: (1) Protocol not supported or disabled\n";
    return 1;
  }
  if (auto code = f::apply_failure_knobs("FAKE_CURL")) return *code;
  auto path = f::knob("FAKE_CURL_BODY_FILE").value_or((f::fake_dir() / "curl" / "body").string());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "curl: (22) The requested URL returned error: 404\n";
    return 22;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body.size() > 65536 && f::knob("FAKE_CURL_UNKNOWN_SIZE") != std::optional<std::string>("1")) {
    std::cerr << "curl: (63) Maximum file size exceeded\n";
    return 63;
  }
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}
