#include "fakes/fake_support.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace jiv::fakes {

namespace {

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Only an unset variable is nothing; one set to "" is a value, so an empty _GARBAGE knob still
  // ends the call, with empty output.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Strips the end only, so a knob file holding "22" and a newline reads as "22", while leading
// blanks stay.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::filesystem::path> named_fake_dir() {
  if (auto d = env("JIV_FAKE_DIR"); d && !d->empty()) return std::filesystem::path(*d);
  // The JIV_TEST_ spelling reaches programs that are started with JIV_ settings held back.
  if (auto d = env("JIV_TEST_FAKE_DIR"); d && !d->empty()) return std::filesystem::path(*d);
  return std::nullopt;
}

std::filesystem::path fake_dir() {
  if (auto d = named_fake_dir()) return *d;
  // Falling back to the working directory once left call logs in the checkout and at
  // the root of the machine (a daemon's working directory): the test that forgot to
  // name the directory fails here instead, as the call it made fails.
  std::fprintf(stderr,
               "%s: no stand-in directory: the test sets JIV_FAKE_DIR (or JIV_TEST_FAKE_DIR) for the stand-ins it "
               "runs\n",
               program_invocation_short_name);
  std::exit(kNoFakeDirExit);
}

std::optional<std::string> knob(const std::string& name) {
  // The environment wins, even when empty, and is not trimmed; a knob file cannot override a
  // variable the process was started with.
  if (auto v = env(name)) return v;
  auto dir = named_fake_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "knobs" / name);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return trim(text);
}

long knob_ms(const std::string& name, long fallback) {
  auto v = knob(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  // The number must run to the end of the text: "250" gives 250, while "250ms" and "-5" give the
  // fallback.
  return (end != nullptr && *end == '\0' && n >= 0) ? n : fallback;
}

void log_call(const std::string& program, const std::vector<std::string>& argv,
              const std::optional<std::string>& stdin_text) {
  const std::filesystem::path dir = fake_dir();
  nlohmann::json rec;
  rec["program"] = program;
  rec["argv"] = argv;
  std::error_code ec;
  rec["cwd"] = std::filesystem::current_path(ec).string();
  rec["pid"] = static_cast<long>(::getpid());
  auto keys = env("JIV_FAKE_LOG_ENV");
  if (!keys) keys = env("JIV_TEST_FAKE_LOG_ENV");
  if (keys) {
    nlohmann::json e = nlohmann::json::object();
    std::stringstream ss(*keys);
    std::string key;
    while (std::getline(ss, key, ',')) {
      if (key.empty()) continue;
      auto v = env(key);
      // A requested key that is unset is logged as null, which keeps it distinct from one set to
      // "".
      e[key] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    }
    rec["env"] = e;
  }
  if (stdin_text) rec["stdin"] = *stdin_text;
  // Bytes that are not valid UTF-8 are replaced, since dump() would otherwise throw on them;
  // newlines inside values are escaped, so a record stays on one line.
  std::string line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::filesystem::create_directories(dir, ec);
  int fd = ::open((dir / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write keeps concurrent callers' lines whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string read_stdin() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::optional<int> apply_failure_knobs(const std::string& prefix) {
  sleep_ms(knob_ms(prefix + "_DELAY_MS", 0));
  // Being set is enough: a value of "0" or "" aborts too. A crash comes before garbage, and
  // garbage before an exit status.
  if (knob(prefix + "_CRASH")) std::abort();
  if (auto g = knob(prefix + "_GARBAGE")) {
    std::cout << *g << std::flush;
    return 0;
  }
  // _STDOUT and _STDERR are read only when _EXIT is set; an _EXIT of 0 also ends the call.
  if (auto code = knob(prefix + "_EXIT")) {
    if (auto out = knob(prefix + "_STDOUT")) std::cout << *out << std::flush;
    if (auto err = knob(prefix + "_STDERR")) std::cerr << *err << std::flush;
    return std::atoi(code->c_str());
  }
  return std::nullopt;
}

}  // namespace jiv::fakes
