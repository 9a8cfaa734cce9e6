#include "merge/authorized_door/authorized_door.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "github/facts/facts_door.h"
#include "merge/authorized_merge/authorized_merge.h"
#include "os/safe_read/safe_read.h"
#include "pr_status/door/run_door.h"

namespace jiv::authorized_merge::door {

using json_text::Json;

namespace {

/// The payload's text: the first argument when it opens an object, else the
/// file it names; standard input without arguments.
Result<std::string, std::string> payload_text(const std::vector<std::string>& args) {
  if (args.empty()) {
    auto in = safe_read::read_request("stdin read failed: standard input could not be read");
    if (!in) {
      const std::string& e = in.error();
      return Err(e.rfind("stdin read failed", 0) == 0 ? "authorized-merge: " + e + "\n"
                                                      : "authorized-merge: stdin read failed: " + e + "\n");
    }
    return std::move(*in);
  }
  const std::string& first = args.front();
  const auto start = first.find_first_not_of(" \t\r\n\f\v");
  if (start != std::string::npos && first[start] == '{') return first;
  auto text = safe_read::read_regular(first, safe_read::kRequestCap);
  if (!text) return Err("authorized-merge: cannot read payload " + first + ": " + text.error().message() + "\n");
  return std::move(*text);
}

}  // namespace

Captured run_authorized_merge_capture(const std::vector<std::string>& args) {
  auto text = payload_text(args);
  if (!text) return {"", 2, text.error()};
  std::string why;
  auto payload = json_text::parse(*text, &why);
  if (!payload) return {"", 2, "authorized-merge: bad payload: " + why + "\n"};
  std::string op;
  if (payload->is_object())
    if (auto it = payload->find("op"); it != payload->end() && it->is_string()) op = it->get<std::string>();
  if (op == "status-ci" || op == "status-read" || op == "status-wait" || op == "status-logs") {
    auto out = pr_status::cache::run_door(op, *payload);
    return {std::move(out.stdout_text), out.code, std::move(out.stderr_text)};
  }
  if (op.rfind("status-", 0) == 0) {
    std::string answer = pr_status_facts::run_op(op, *payload);
    if (answer.empty() || answer.back() != '\n') answer += "\n";
    return {std::move(answer), 0, ""};
  }
  // Nothing can be shown safe to merge until merge authority exists: every
  // other payload fails closed with the decision's unknown outcome.
  const Outcome outcome = run_observed(RealProbes{}, Effect::preview, Request{});
  Json answer = Json::object();
  answer["outcome"] = std::string(outcome.word());
  answer["detail"] = outcome.text();
  return {answer.dump() + "\n", 0, ""};
}

int run_authorized_merge(const std::vector<std::string>& args) {
  const Captured c = run_authorized_merge_capture(args);
  if (!c.out.empty()) std::fwrite(c.out.data(), 1, c.out.size(), stdout);
  if (!c.err.empty()) std::fwrite(c.err.data(), 1, c.err.size(), stderr);
  std::fflush(stdout);
  return c.code;
}

}  // namespace jiv::authorized_merge::door
