#include "loopcheck/engine/decision.h"

#include <nlohmann/json.hpp>

namespace jiv::loopcheck {

namespace {

std::string expected_names() {
  std::string out;
  for (auto n : run_outcome::kReasonNames) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(n) + "`";
  }
  return out;
}

}  // namespace

Result<TerminationReason, std::string> decode_reason(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return tl::make_unexpected(std::string("expected a termination reason name"));
  }
  if (auto r = run_outcome::from_name(name)) return *r;
  return tl::make_unexpected("unknown variant `" + name + "`, expected one of " + expected_names());
}

namespace completion_output {

std::string allow_output(std::string_view decision, std::optional<TerminationReason> reason, std::string_view message,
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
