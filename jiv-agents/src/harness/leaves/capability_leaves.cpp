/*
 * Answers two command-line questions: what the contract says about one harness, and whether a
 * message belongs to the target family and may be sent to a harness as a loop. Each command has a
 * form that takes its sources and streams, and a short form that fills in the real ones. The
 * second command reuses the first one's lookup to learn how a harness takes part in loops. Bad
 * arguments go to the error stream with code 2.
 */
#include <iostream>

#include "harness/capabilities/json_form.h"
#include "harness/leaves/harness_leaves.h"
#include "loops/target/loop_readiness.h"
#include "merge/posture/merge_posture.h"

namespace jiv::capability_leaves {

namespace hc = harness_capabilities;
using json_text::Json;

Sources Sources::standard() {
  return Sources{
      [] { return hc::HarnessContract::packaged(); },
      [](const std::string& harness, const std::optional<std::filesystem::path>& src) {
        return plugin_install::loop_install_probe(harness, src);
      },
      [](std::string_view harness, std::string_view message) {
        return loop_readiness::pre_launch_refusal(harness, message);
      },
  };
}

// The contract is held locally for the whole call, since found points into it. A failed read and
// an unknown name both come back as finished error texts, the second with the known names joined
// by commas.
Result<Json, std::string> capabilities_json(std::string_view harness, const Sources& sources) {
  auto contract = sources.contract();
  if (!contract)
    return Err("jiv agents capabilities: capability contract error: " + contract.error().message());
  auto found = contract->harness.find(std::string(harness));
  if (found == contract->harness.end()) {
    std::string names;
    for (const auto& [name, row] : contract->harness) names += (names.empty() ? "" : ", ") + name;
    return Err("jiv agents capabilities: unknown harness " + hc::quoted(harness) +
               "; the packaged capability contract knows: " + names);
  }
  Json leaf = Json::object();
  leaf["map_version"] = contract->map_version;
  leaf["harness"] = std::string(harness);
  Json row = hc::to_json(found->second);
  if (!row.is_object()) return Err(std::string("jiv agents capabilities: serialization error: row is not an object"));
  // Appends straight to the member list, which keeps the row's order behind map_version and
  // harness. No key is looked up first, so the row's keys must differ from those two.
  for (auto& [key, value] : row.items()) json_text::members(leaf).emplace_back(key, std::move(value));
  return leaf;
}

Result<Json, std::string> capabilities_json(std::string_view harness) {
  return capabilities_json(harness, Sources::standard());
}

// An empty argument does not start with a dash and is kept, so {"", "claude"} counts as two names.
std::vector<std::string> positional_arguments(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (const auto& a : args)
    if (!a.starts_with("-")) kept.push_back(a);
  return kept;
}

int run_capabilities(std::span<const std::string> args, const Sources& sources, std::ostream& out,
                     std::ostream& err) {
  bool compact = false;
  // Flags are checked before the names are counted, so claude -x codex reports -x and not the
  // extra name.
  for (const auto& a : args) {
    if (a == "-J" || a == "--json") {
      compact = true;
    } else if (a.starts_with("-")) {
      err << "jiv agents capabilities: unknown flag " << hc::quoted(a) << " (expected [--json|-J])\n";
      return 2;
    }
  }
  auto names = positional_arguments(args);
  if (names.size() != 1) {
    err << "jiv agents capabilities: exactly one harness argument is required\n";
    return 2;
  }
  auto leaf = capabilities_json(names.front(), sources);
  if (!leaf) {
    err << leaf.error() << "\n";
    return 2;
  }
  out << (compact ? json_text::compact_dumps(*leaf, false) : json_text::indented_dumps(*leaf, 2, false)) << "\n";
  return 0;
}

int run_capabilities(std::span<const std::string> args) {
  return run_capabilities(args, Sources::standard(), std::cout, std::cerr);
}

namespace {

constexpr std::string_view kFamily = "jiv agents target-family: ";

// One option of the target family question: a separate value or a "name=" value.
struct FamilyOption {
  // Error texts use this spelling even when the alias was typed, and it is the only one that
  // accepts "=".
  std::string_view flag;
  std::string_view alias;
  // An optional tells an empty value from a missing one: --message= fills the slot with empty text
  // and satisfies the required check.
  std::optional<std::string>* slot;
};

// The row's text member, or empty when it is missing or not a text.
std::string text_member(const Json& leaf, const char* key) {
  auto it = leaf.find(key);
  return it != leaf.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// No value means the launch may go ahead. A failed lookup returns its error text as the refusal,
// so an unreadable contract or an unknown harness blocks the loop instead of letting it through.
std::optional<std::string> loop_refusal(const std::string& harness, const std::string& message,
                                        const std::optional<std::filesystem::path>& extension_src,
                                        const Sources& sources) {
  auto leaf = capabilities_json(harness, sources);
  if (!leaf) return leaf.error();
  const std::string participation = text_member(*leaf, "loop_participation");
  const std::string extension = text_member(*leaf, "loop_extension");
  using Kind = plugin_install::LoopInstall::Kind;
  if (participation == "extension" && !extension.empty()) {
    auto probe = sources.install_probe(harness, extension_src);
    // Only Current passes here. NotApplicable refuses as well, with a fixed wording in place of
    // the probe's problem text.
    if (probe.kind == Kind::Current) return std::nullopt;
    const std::string detail = probe.kind == Kind::NotApplicable ? "no install probe answered" : probe.problem;
    return "refused: harness '" + harness +
           "' closes its loop through a jiv-installed extension that is absent or stale on this machine (" +
           detail + "). Run 'jiv config plugin install " + harness +
           "' to install it, then dispatch again - a loop whose stop gate is not installed would take '" + message +
           "' and never stop.";
  }
  if (participation == "native") {
    auto probe = sources.install_probe(harness, extension_src);
    // Unlike the extension case, NotApplicable passes here, since only a Problem refuses; the
    // readiness check then has the last word.
    if (probe.kind == Kind::Problem)
      return "refused: harness '" + harness + "' closes its loop through jivane's plugin hooks, and " + harness +
             " will not run them on this machine (" + probe.problem + "). Run 'jiv config plugin install " +
             harness + "', then dispatch again - a loop whose stop gate never runs would take '" + message +
             "' and never stop.";
    return sources.pre_launch(harness, message);
  }
  // Also reached by extension with an empty loop_extension and by an empty participation; both get
  // the second reason.
  const std::string reason =
      participation == "none" ? "no lifecycle boundary invokes loop-check"
                              : "its loop rides a harness-native extension jiv has not written yet and nothing "
                                "invokes loop-check";
  return "refused: harness '" + harness + "' declares loop_participation = '" + participation + "', so " + reason +
         " and the looping command '" + message + "' would never stop. Dispatch a one-shot instead.";
}

}  // namespace

int run_target_family(std::span<const std::string> args, const Sources& sources, std::ostream& out,
                      std::ostream& err) {
  std::optional<std::string> message, harness, extension;
  const FamilyOption options[] = {
      {"--message", "-m", &message}, {"--harness", "", &harness}, {"--extension-src", "", &extension}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool matched = false;
    for (const auto& opt : options) {
      // The alias test must skip empty aliases, or an empty argument would match --harness.
      if (a == opt.flag || (!opt.alias.empty() && a == opt.alias)) {
        // The next argument is taken whatever it looks like, so -m --harness makes the message
        // "--harness". A missing value and a filled slot share one error text.
        if (i + 1 >= args.size() || opt.slot->has_value()) {
          err << kFamily << opt.flag << " takes exactly one value\n";
          return 2;
        }
        *opt.slot = args[++i];
        matched = true;
      } else if (a.size() > opt.flag.size() && a.starts_with(opt.flag) && a[opt.flag.size()] == '=') {
        // Reached only when "=" follows the flag directly, so --messages=b stays unknown.
        if (opt.slot->has_value()) {
          err << kFamily << opt.flag << " given twice\n";
          return 2;
        }
        *opt.slot = a.substr(opt.flag.size() + 1);
        matched = true;
      }
      if (matched) break;
    }
    if (!matched) {
      err << kFamily << "unknown argument " << harness_capabilities::quoted(a) << "\n";
      return 2;
    }
  }
  if (!message) {
    err << kFamily << "--message is required\n";
    return 2;
  }
  const bool family = merge_posture::is_target_family(*message);
  if (!harness) {
    out << (family ? "family\n" : "other\n");
    return 0;
  }
  Json answer = Json::object();
  answer["family"] = family;
  // The key is present in each answer, null unless a family message is refused. A refusal still
  // exits with 0, so callers must read this member.
  answer["refusal"] = nullptr;
  if (family) {
    std::optional<std::filesystem::path> src;
    if (extension) src = std::filesystem::path(*extension);
    if (auto refusal = loop_refusal(*harness, *message, src, sources)) answer["refusal"] = *refusal;
  }
  out << json_text::compact_dumps(answer, false) << "\n";
  return 0;
}

int run_target_family(std::span<const std::string> args) {
  return run_target_family(args, Sources::standard(), std::cout, std::cerr);
}

}  // namespace jiv::capability_leaves
