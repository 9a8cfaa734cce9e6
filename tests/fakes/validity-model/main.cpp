// Stand-in for the language model of the backlog's validity sweep, named by
// JIV_LLM_STUB (run with no arguments, the prompt on stdin, as the one-shot call
// runs it). It checks the prompt is the classifier's: the instruction opening,
// its output shape and a CONTEXT payload holding a `packets` array; a prompt that
// is not exits 3 with the reason on stderr. Every call is logged with its prompt.
//   <fake_dir>/validity-model/results.json  the `results` array answered (default:
//                                           one needs-human verdict per packet)
// Knobs (environment or knob files):
//   FAKE_LLM_FORM   results (default): {"results": [...]}
//                   structured:        {"type":"result","structured_output":{"results":[...]}}
//                   result_string:     {"type":"result","result":"{\"results\": [...]}"}
//                   is_error:          {"is_error":true,"result":FAKE_LLM_ERROR_TEXT}
//   FAKE_LLM_HOLD=1 writes <fake_dir>/validity-model/started, then answers only
//                   once <fake_dir>/validity-model/release exists
//   FAKE_LLM_HANG=1 never answers
//   FAKE_LLM_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;
using nlohmann::ordered_json;

namespace {

constexpr const char* kOpening =
    "You are a backlog validity classifier. You have NO tools. Each packet in `packets` describes one stale idea node";
constexpr const char* kShape =
    "Output JSON {results:[{node_id, classification, confidence (0-1), rationale, evidence_ids, target?}]}. One result "
    "per packet.";
constexpr const char* kContext = "\n\nCONTEXT:\n";

int refuse(const std::string& why) {
  std::cerr << "validity-model (stand-in): " << why << "\n";
  return 3;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
  const std::string prompt = f::read_stdin();
  f::log_call("validity-model", {"validity-model"}, prompt);
  const fs::path dir = f::fake_dir() / "validity-model";
  if (f::knob("FAKE_LLM_HANG") == std::optional<std::string>("1")) {
    ::sleep(600);
    return 0;
  }
  if (auto code = f::apply_failure_knobs("FAKE_LLM")) return *code;

  if (prompt.rfind(kOpening, 0) != 0) return refuse("the prompt does not open with the classifier's instruction");
  const std::size_t context = prompt.find(kContext);
  if (context == std::string::npos) return refuse("the prompt has no CONTEXT payload");
  if (prompt.substr(0, context).find(kShape) == std::string::npos)
    return refuse("the instruction does not name the output shape");
  ordered_json payload;
  try {
    payload = ordered_json::parse(prompt.substr(context + std::string(kContext).size()));
  } catch (const std::exception& e) {
    return refuse(std::string("the CONTEXT payload is not JSON: ") + e.what());
  }
  if (!payload.is_object() || !payload.contains("packets") || !payload["packets"].is_array())
    return refuse("the CONTEXT payload has no packets array");

  if (f::knob("FAKE_LLM_HOLD") == std::optional<std::string>("1")) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream(dir / "started") << ::getpid();
    // Waits on the test, not on a clock; ten minutes only bound a test that died.
    for (int i = 0; i < 30000 && !fs::exists(dir / "release", ec); ++i) f::sleep_ms(20);
  }

  ordered_json results = ordered_json::array();
  if (auto given = read_file(dir / "results.json")) {
    results = ordered_json::parse(*given);
  } else {
    for (const auto& packet : payload["packets"])
      results.push_back({{"node_id", packet.value("node_id", "")},
                         {"classification", "needs-human"},
                         {"confidence", 0.5},
                         {"rationale", "stand-in verdict"},
                         {"evidence_ids", ordered_json::array()}});
  }
  const ordered_json document = {{"results", results}};
  const std::string form = f::knob("FAKE_LLM_FORM").value_or("results");
  if (form == "structured") {
    std::cout << ordered_json{{"type", "result"}, {"structured_output", document}}.dump() << "\n";
  } else if (form == "result_string") {
    std::cout << ordered_json{{"type", "result"}, {"result", document.dump()}}.dump() << "\n";
  } else if (form == "is_error") {
    std::cout << ordered_json{{"type", "result"},
                              {"is_error", true},
                              {"result", f::knob("FAKE_LLM_ERROR_TEXT").value_or("API Error: rate limit reached")}}
                     .dump()
              << "\n";
  } else {
    std::cout << document.dump() << "\n";
  }
  return 0;
}
