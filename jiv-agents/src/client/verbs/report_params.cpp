/*
 * Turns command words into checked parameters for a report. expand_eq first brings "--flag=value"
 * and "--flag value" to one form, then build_report_params walks the words, keeps the last value
 * of each flag and checks the required ones at the end. The first problem met ends the call with
 * its text.
 */
#include "client/verbs/report_params.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/text/text.h"

namespace jiv::client_verbs {

using json_text::Json;

std::vector<std::string> expand_eq(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    auto eq = w.find('=');
    // Position 2 is the first one after the dashes, so "--=x" has no flag name and stays whole.
    // Only the first "=" splits: "--k=v=w" becomes "--k" and "v=w".
    if (w.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2) {
      out.push_back(w.substr(0, eq));
      out.push_back(w.substr(eq + 1));
    } else {
      out.push_back(w);
    }
  }
  return out;
}

Result<Json, std::string> build_report_params(const std::vector<std::string>& raw) {
  auto words = expand_eq(raw);
  if (words.empty()) return tl::make_unexpected(std::string("report needs --session-id"));
  std::optional<std::string> session_id, state, reason, model, effort, posture;
  std::optional<uint64_t> seq, ttl_ms;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool has_next = i + 1 < words.size();
    auto next = [&]() -> std::optional<std::string> {
      if (!has_next) return std::nullopt;
      // Moves the loop index past the value; `w` still refers to the flag, which lets the messages
      // below name it.
      return words[++i];
    };
    if (w == "--session-id") {
      // A flag at the very end yields nullopt, which the required check after the loop refuses.
      session_id = next();
    } else if (w == "--seq" || w == "--ttl-ms") {
      auto v = next();
      auto n = v ? text::parse_decimal<uint64_t>(*v) : std::nullopt;
      if (!n) return tl::make_unexpected(w + " needs a non-negative integer");
      (w == "--seq" ? seq : ttl_ms) = n;
    } else if (w == "--state") {
      state = next();
    } else if (w == "--reason") {
      reason = next();
    } else if (w == "--model") {
      model = next();
    } else if (w == "--effort") {
      effort = next();
    } else if (w == "--posture") {
      auto v = next();
      auto colon = v ? v->find(':') : std::string::npos;
      // A missing value also gives npos, so v is not dereferenced then. Only the first colon
      // counts: "ro:never:x" passes, "ro:" and ":x" do not.
      if (colon == std::string::npos || colon == 0 || colon + 1 == v->size())
        return tl::make_unexpected(std::string("--posture needs <sandbox>:<approval>"));
      posture = v;
    } else {
      return tl::make_unexpected("unknown flag: " + w);
    }
  }
  if (!session_id || session_id->empty()) return tl::make_unexpected(std::string("report needs --session-id"));
  if (!seq) return tl::make_unexpected(std::string("report needs --seq"));
  if (!state || (*state != "working" && *state != "blocked" && *state != "done" && *state != "model"))
    return tl::make_unexpected(std::string("report needs --state working|blocked|done|model"));
  // Keys are added in the order in which they are to be printed. Optional ones appear only when
  // given, and an empty reason counts as given.
  Json p = Json::object();
  p["session_id"] = *session_id;
  p["seq"] = *seq;
  p["state"] = *state;
  if (reason) p["reason"] = *reason;
  if (ttl_ms) p["ttl_ms"] = *ttl_ms;
  if (model) p["model"] = *model;
  if (effort) p["effort"] = *effort;
  if (posture) p["posture"] = *posture;
  return p;
}

}  // namespace jiv::client_verbs
