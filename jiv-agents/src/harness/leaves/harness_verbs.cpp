/*
 * Answers two command-line questions: which native verbs a harness has and how risky each one is,
 * and which harness names are known. A verbs run parses its arguments, settles on one harness
 * name, loads the contract, finds that harness's row and prints it as JSON or as aligned text,
 * both built from the same entries. Failures go to `err` with code 2 before anything reaches
 * `out`. The overloads taking only arguments bind the real environment, the packaged contract and
 * the standard streams.
 */
#include <cstdlib>
#include <iomanip>
#include <iostream>

#include "claims/store/holder_identity.h"
#include "client/verbs/py_text.h"
#include "harness/capabilities/known_harnesses.h"
#include "harness/leaves/harness_leaves.h"
#include "harness/matrix/harness_matrix.h"
#include "os/env/env.h"

namespace jiv::harness_verbs {

namespace hc = harness_capabilities;
using json_text::Json;

const std::string_view kUsage =
    "usage: jiv-agents verbs [--harness <name>|<name>] [--json]   # bare form detects your own harness from the "
    "session env";

Json verb_entries(const hc::HarnessCapabilities& row) {
  Json entries = Json::array();
  for (const auto& verb : row.native_verbs) {
    auto meta = row.native_verb_meta.find(verb);
    // A verb can be listed without metadata; its risk and use_when are then empty strings and
    // guarded is false.
    const bool known = meta != row.native_verb_meta.end();
    Json entry = Json::object();
    entry["verb"] = verb;
    entry["risk"] = known ? std::string(hc::risk_word(meta->second.risk)) : std::string();
    entry["use_when"] = known ? meta->second.use_when : std::string();
    entry["guarded"] = known && meta->second.risk != hc::VerbRisk::Safe;
    entries.push_back(std::move(entry));
  }
  return entries;
}

int run_verbs(std::span<const std::string> args, const EnvLookup& env,
              const std::function<Result<hc::HarnessContract, hc::ContractError>()>& contract, std::ostream& out,
              std::ostream& err) {
  bool json = false;
  std::optional<std::string> harness;
  // The first decisive argument wins: `--help -x` prints the usage with 0, while `-x --help` is an
  // error.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage << "\n";
      return 0;
    }
    if (a == "-J" || a == "--json") {
      json = true;
    } else if (a == "--harness") {
      if (i + 1 >= args.size()) {
        err << "verbs: --harness needs a value\n" << kUsage << "\n";
        return 2;
      }
      // The next argument is taken whatever it looks like and replaces an earlier name, so `claude
      // --harness codex` lists codex.
      harness = args[++i];
    } else if (a.size() > 1 && a.front() == '-') {
      err << "verbs: unknown flag " << a << "\n" << kUsage << "\n";
      return 2;
    } else {
      // A lone "-" and an empty argument also land here as names; the row lookup then refuses
      // them.
      if (harness) {
        err << "verbs: name one harness\n" << kUsage << "\n";
        return 2;
      }
      harness = a;
    }
  }
  if (!harness) harness = claims::resolve_harness_from(env);
  if (!harness) {
    err << "verbs: cannot tell your harness from this session's env; pass the harness by name (--harness <name>)\n";
    return 2;
  }
  auto parsed = contract();
  if (!parsed) {
    err << "verbs: packaged capability table unreadable: " << parsed.error().message() << "\n";
    return 2;
  }
  auto row = parsed->capabilities(*harness);
  if (!row) {
    err << "verbs: " << row.error().message() << "\n";
    return 2;
  }
  const hc::HarnessCapabilities& caps = row->get();
  if (caps.native_verbs.empty()) {
    // Written by hand with a space after each colon and comma, unlike the compact listing further
    // down.
    if (json)
      out << "{\"harness\": " << json_text::quote(*harness, false) << ", \"verbs\": []}\n";
    else
      out << *harness << ": no native verbs measured\n";
    return 0;
  }
  Json entries = verb_entries(caps);
  if (json) {
    Json listing = Json::object();
    listing["harness"] = *harness;
    listing["verbs"] = std::move(entries);
    out << json_text::compact_dumps(listing, false) << "\n";
    return 0;
  }
  out << *harness << " native verbs (risk | verb | when):\n";
  for (const auto& e : entries) {
    std::string risk = e["risk"].get<std::string>();
    // Text shows a missing risk as safe; the JSON form keeps it empty.
    if (risk.empty()) risk = "safe";
    // `setw` holds for one insertion only, while the alignment sticks. Width 19 leaves one space
    // before the 18 characters of `context-destroying`, and the two-character marker column keeps
    // guarded and unguarded verbs aligned.
    out << std::right << std::setw(19) << risk << " | " << std::left << std::setw(2)
        << (e["guarded"].get<bool>() ? " *" : "") << e["verb"].get<std::string>() << " | "
        << e["use_when"].get<std::string>() << "\n";
  }
  out << "* raw mail (mail send --raw) refuses this verb without --ack-verb-risk\n";
  return 0;
}

int run_verbs(std::span<const std::string> args) {
  return run_verbs(
      args,
      [](const char* name) { return env::var(name); },
      [] { return hc::HarnessContract::packaged(); }, std::cout, std::cerr);
}

}  // namespace jiv::harness_verbs

namespace jiv::harness_roster {

std::string roster_line() {
  json_text::Json roster = json_text::Json::object();
  roster["known"] = json_text::Json::array();
  // The two lists come from separate tables, so a name can be known without being a provider.
  for (auto name : harness_matrix::KNOWN_HARNESSES) roster["known"].push_back(std::string(name));
  roster["providers"] = json_text::Json::array();
  for (auto name : harness_capabilities::KNOWN_HARNESSES) roster["providers"].push_back(std::string(name));
  return client_verbs::to_python_json(roster);
}

int run_harness_roster(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "jiv-agents: harness-roster takes no arguments (got: " << args.front() << ")\n";
    return 2;
  }
  out << roster_line() << "\n";
  return 0;
}

int run_harness_roster(std::span<const std::string> args) { return run_harness_roster(args, std::cout, std::cerr); }

}  // namespace jiv::harness_roster
