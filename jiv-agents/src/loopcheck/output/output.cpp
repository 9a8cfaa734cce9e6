#include "loopcheck/output/output.h"

#include <exception>

#include <nlohmann/json.hpp>

namespace jiv::loopcheck {

namespace completion_output {

std::string allow_output(std::string_view decision, std::optional<run_outcome::TerminationReason> reason, std::string_view message,
                         std::uint64_t fires, std::optional<std::string> fingerprint) {
  using Json = nlohmann::ordered_json;
  try {
    Json out = Json::object();
    out["decision"] = std::string(decision);
    out["termination_reason"] = reason ? Json(std::string(run_outcome::name_of(*reason))) : Json(nullptr);
    out["message"] = std::string(message);
    out["fires"] = fires;
    out["fingerprint"] = fingerprint ? Json(std::move(*fingerprint)) : Json(nullptr);
    if (decision == "block") out["continuation"] = "/target --resume";
    return out.dump();
  } catch (const std::exception&) {
    // A record that cannot be written lets the session go rather than holding it
    // on an answer nobody can read.
    return R"({"decision":"allow","termination_reason":null,"message":"serialization error","fires":0,"fingerprint":null})";
  }
}

}  // namespace completion_output

}  // namespace jiv::loopcheck
