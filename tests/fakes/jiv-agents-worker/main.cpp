// Stand-in for the `jiv-agents-worker` program's law lane, as `jiv inbox
// decisions ID --json` runs it. Every call is logged with its standard input.
//   --law-exec   reads the law request from standard input and refuses (exit 9)
//                any but the compact {"mode":"decisions","argv":[ID,"--json"]};
//                then the shared failure knobs under FAKE_LAW (_EXIT with its
//                _STDOUT, _GARBAGE, _DELAY_MS), and FAKE_LAW_HANG makes it never
//                exit; otherwise prints <fake_dir>/answers/law-decisions (the
//                decisions object the test wrote) and exits 0, or exits 8 naming
//                the missing answer file
//   anything else   exits 2 with the usage line
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace {

bool decisions_request(const std::string& text) {
  auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object() || v.size() != 2) return false;
  auto it = v.begin();
  if (it.key() != "mode" || *it != "decisions") return false;
  ++it;
  if (it.key() != "argv" || !it->is_array() || it->size() != 2) return false;
  return (*it)[0].is_string() && (*it)[1] == "--json" && v.dump() == text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args != std::vector<std::string>{"--law-exec"}) {
    jiv::fakes::log_call("jiv-agents-worker", args);
    std::cerr << "usage: jiv-agents-worker --law-exec (stand-in)\n";
    return 2;
  }
  const std::string request = jiv::fakes::read_stdin();
  jiv::fakes::log_call("jiv-agents-worker", args, request);
  if (!decisions_request(request)) {
    std::cerr << "stand-in: not a decisions request: " << request << "\n";
    return 9;
  }
  if (auto stop = jiv::fakes::apply_failure_knobs("FAKE_LAW")) return *stop;
  if (jiv::fakes::knob("FAKE_LAW_HANG"))
    for (;;) jiv::fakes::sleep_ms(1000);
  std::ifstream answer(jiv::fakes::fake_dir() / "answers" / "law-decisions");
  if (!answer) {
    std::cerr << "stand-in: no answers/law-decisions\n";
    return 8;
  }
  std::cout << std::string(std::istreambuf_iterator<char>(answer), {});
  return 0;
}
