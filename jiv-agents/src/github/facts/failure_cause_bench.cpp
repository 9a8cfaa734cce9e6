// `failure_cause` over a 50,000-line job log with a window of job steps, beside
// its floor in the same run: the one pass over the log the reading requires, that
// only splits it into lines and strips each line's time stamp with the same
// pattern.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "base/testkit/bench_util.h"
#include "github/facts/failure_cause.h"

namespace {

using jiv::json_text::Json;

std::string stamp(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:%02d.1234567Z", second / 3600, (second / 60) % 60, second % 60);
  return buf;
}

// A build's log: steady output, a failing step near the end with its error.
std::string job_log(int lines) {
  std::string log;
  for (int i = 0; i < lines; ++i) {
    const int second = i / 10;
    log += stamp(second) + " ";
    if (i == lines - 200)
      log += "##[group]Run tests\n";
    else if (i == lines - 50)
      log += "error: assertion failed in module " + std::to_string(i) + "\n";
    else
      log += "   Compiling crate-" + std::to_string(i % 977) + " v0.1." + std::to_string(i % 13) + " (/work/x)\n";
  }
  return log;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  constexpr int kLines = 50'000;
  const std::string log = job_log(kLines);
  const int last = (kLines - 1) / 10;
  Json request = Json::object(
      {{"log", log},
       {"step", "Run tests"},
       {"window", Json::array({Json::object({{"conclusion", "success"}, {"started_at", stamp(0)},
                                             {"completed_at", stamp((kLines - 201) / 10)}}),
                               Json::object({{"conclusion", "failure"}, {"started_at", stamp((kLines - 200) / 10)},
                                             {"completed_at", stamp(last)}})})}});
  const auto ts = *jiv::regex::Regex::compile(R"(^(\d{4}-\d{2}-\d{2}T[\d:.]+Z?)\s)");
  std::size_t sink = 0;
  auto floor = [&] {
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t nl = log.find('\n', at);
      std::string_view line = std::string_view(log).substr(at, nl - at);
      if (auto m = ts.find(line); m && *m) sink += line.size() - (*m)->end();
      at = nl + 1;
    }
  };
  auto subject = [&] { sink += jiv::pr_status_facts::failure_cause(request)["cause"].dump().size(); };
  subject();
  auto t = time_calls_in_turn({subject, floor}, rounds(20));
  report("failure_cause over a 50,000-line log with a steps window vs splitting it and stripping each stamp "
         "(goal <= 2x)",
         t[0], t[1]);
  std::fprintf(stderr, "%s", sink == 0 ? "no work\n" : "");
  return 0;
}
