/*
 * Turns the arguments of the route-slot command into one output of text, error text and exit
 * status. The payload is read, parsed and sent down the first path that fits: the journal
 * operation, a gather mode, or filling followed by the slot resolver, whose held refusals are
 * journaled. A leading audit argument bypasses all of this. Capturing is kept apart from printing,
 * so the answer can be had without touching the standard streams.
 */
#include "routing/route_slot/route_slot_verb.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "cli/door/door.h"
#include "routing/route_gather/route_gather.h"
#include "routing/route_slot/audit.h"
#include "routing/route_slot/route_slot.h"

namespace jiv::route_slot {

namespace {

constexpr std::string_view kFlag = "--payload-file=";

Output refused(std::string err) { return Output{"", 2, std::move(err)}; }

// The error_code overload keeps a deleted working directory from throwing; a relative dot stands
// in for it.
std::filesystem::path working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

// Inventory mode is gathered only while the request brings no known_harnesses; with them it goes
// on to be filled and resolved.
bool is_gather_mode(const json_text::Json& request) {
  if (!request.is_object()) return false;
  auto mode = request.find("mode");
  if (mode == request.end() || !mode->is_string()) return false;
  if (*mode == "dispatch_model" || *mode == "policy") return true;
  return *mode == "inventory" && !request.contains("known_harnesses");
}

}  // namespace

Output run_route_slot_capture(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "audit") return run_route_slot_audit(args.subspan(1));
  std::string text, bad_payload = "route-slot: bad payload: ";
  if (args.empty()) {
    auto read = door::read_payload(args);
    if (!read) return refused("route-slot: stdin read failed: " + read.error() + "\n");
    if (!text::valid_utf8(*read)) return refused("route-slot: stdin read failed: standard input is not valid UTF-8\n");
    text = std::move(*read);
  } else {
    // The payload file is the first argument; the door's own flag form names it too.
    std::string path = args[0];
    // Both spellings end in the same door call: --payload-file=r.json is cut to r.json and the
    // prefix put back, so error texts name the bare path.
    if (path.rfind(kFlag, 0) == 0) path = path.substr(kFlag.size());
    const std::string flag[] = {std::string(kFlag) + path};
    auto read = door::read_payload(flag);
    if (!read) return refused("route-slot: cannot read payload " + path + ": " + read.error() + "\n");
    bad_payload = "route-slot: bad payload file " + path + ": ";
    text = std::move(*read);
  }
  std::string error;
  auto request = json_text::parse(text, &error);
  if (!request) return refused(bad_payload + error + "\n");
  if (request->is_object())
    if (auto op = request->find("op"); op != request->end() && *op == "journal") return run_route_slot_journal(*request);
  if (is_gather_mode(*request)) {
    const auto answer = route_gather::run_mode(*request, working_dir(), resolve_slot_payload);
    return Output{json_text::compact_dumps(answer) + "\n", 0, ""};
  }
  // Held refusals are journaled under what the caller asked, not what filling
  // added: the journal reads only these members, which filling never writes, so
  // they are kept aside and the request itself is filled in place.
  json_text::Json asked = json_text::Json::object();
  // This copy has to come before the fill below, which moves the request away.
  if (request->is_object())
    for (const char* key : {"rung_base", "substrate", "node"})
      if (auto it = request->find(key); it != request->end()) asked[key] = *it;
  const json_text::Json answer = resolve_slot_payload(route_gather::fill(std::move(*request), working_dir()));
  journal_routing_refusal(asked, answer);
  // A held refusal exits with 0 too, since its verdict travels in the JSON.
  return Output{json_text::compact_dumps(answer) + "\n", 0, ""};
}

int run_route_slot(std::span<const std::string> args) {
  const Output o = run_route_slot_capture(args);
  if (!o.out.empty()) std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  if (!o.err.empty()) std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  std::fflush(stdout);
  return o.status;
}

}  // namespace jiv::route_slot
