/*
 * Answers one merge-grant operation with one JSON text: it sets the git deadline from the request
 * first, then reads the graph rows and hands them to the queue or the verdict builder.
 */
#include "merge/grants/grant_ops.h"

#include <chrono>

#include "merge/grants/git_budget.h"
#include "merge/grants/grant_queue.h"
#include "merge/grants/grant_verdict.h"

namespace jiv::merge_grant {

using json_text::Json;

namespace {

// A negative, fractional or text value counts as absent, while 0 is kept, so a deadline of 0 is
// not the same as none given.
std::optional<std::uint64_t> non_negative(const Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

}  // namespace

std::string run_op(std::string_view op, const Json& args) {
  set_git_deadline(non_negative(args, "deadline_ms"));
  const GitDeadlineGuard guard;
  if (op == "grant-queue") {
    // Taken before read_rows, so elapsed_ms includes the graph read.
    const auto start = std::chrono::steady_clock::now();
    return queue_op(read_rows(args, std::nullopt), non_negative(args, "rotate").value_or(0), start).dump();
  }
  if (op == "grant-verdict") return verdict_op(read_rows(args, request_pr(args)), args);
  Json doc = Json::object();
  doc["error"] = "unknown op " + std::string(op);
  return doc.dump();
}

}  // namespace jiv::merge_grant
