// Stand-in for the native harness program: reads its launch spec on stdin, runs
// one "turn" (an echo of the message), writes the session's transcript beside the
// session directory, and answers on stdout. Knobs (environment or knob files):
//   FAKE_JIVANE_DELAY_MS / _CRASH / _EXIT / _GARBAGE  the shared failure knobs
//   FAKE_JIVANE_REFUSE=before|after  exit 2 before or after writing the transcript
//   FAKE_JIVANE_MODEL  the reported model (else the spec's model)
//   FAKE_JIVANE_HOLD_MS  sleep this long in the middle of the turn (a slow turn)
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string stamp() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

void record(std::ofstream& out, const std::string& type, ordered_json data) {
  ordered_json r = {{"type", type}, {"ts", stamp()}, {"data", std::move(data)}};
  out << r.dump() << "\n";
}

}  // namespace

int main() {
  const std::string input = jiv::fakes::read_stdin();
  jiv::fakes::log_call("jivane", {}, input);
  if (auto code = jiv::fakes::apply_failure_knobs("FAKE_JIVANE")) return *code;
  ordered_json spec;
  try {
    spec = ordered_json::parse(input);
  } catch (const std::exception& e) {
    std::cerr << "jivane (stand-in): launch spec is not JSON: " << e.what() << "\n";
    return 2;
  }
  const auto refuse = jiv::fakes::knob("FAKE_JIVANE_REFUSE");
  if (refuse && *refuse == "before") {
    std::cerr << "jivane (stand-in): launch refused\n";
    return 2;
  }
  const std::string sid = spec.value("jiv_id", "");
  const fs::path sdir = spec.value("session_dir", "");
  const std::string mode = spec.value("mode", "");
  if (sid.empty() || sdir.empty() || (mode != "create" && mode != "resume")) {
    std::cerr << "jivane (stand-in): launch spec lacks jiv_id, session_dir or mode\n";
    return 2;
  }
  const fs::path transcript = sdir.parent_path() / (sid + ".jsonl");
  if (mode == "resume" && !fs::exists(transcript)) {
    std::cerr << "jivane (stand-in): no session " << sid << "\n";
    return 2;
  }
  fs::create_directories(sdir);
  std::ofstream out(transcript, std::ios::app);
  if (mode == "create") record(out, "header", {{"cwd", spec.value("cwd", "")}, {"session_id", sid}});
  const std::string message = spec.value("message", "");
  record(out, "user_input", {{"text", message}, {"origin", "operator"}});
  out.flush();
  jiv::fakes::sleep_ms(jiv::fakes::knob_ms("FAKE_JIVANE_HOLD_MS", 0));
  const std::string model = jiv::fakes::knob("FAKE_JIVANE_MODEL").value_or(spec.value("model", ""));
  record(out, "model_request", ordered_json::object());
  record(out, "model_response", {{"reported_model", model}});
  record(out, "usage",
         {{"input_tokens", 3}, {"output_tokens", 5}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}});
  record(out, "terminal", ordered_json::object());
  out.close();
  if (refuse && *refuse == "after") {
    std::cerr << "jivane (stand-in): refused after the transcript was written\n";
    return 2;
  }
  std::cout << "jivane reply (" << mode << "): " << message << "\n";
  std::cerr << "jivane (stand-in): turn done\n";
  return 0;
}
