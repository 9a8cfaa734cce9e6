/*
 * Turns a dispatch request and its configuration into the exact command, harness, substrate and
 * environment to launch with, or into an error message. The steps run in a fixed order because
 * later ones depend on earlier results: the harness selects the capability row, the row limits the
 * substrates, and both the verb lookup and the command's final form depend on the harness.
 * Explicit input generally wins over configuration, and configuration over built-in defaults.
 * Along the way a provenance list records which source decided each value. An error ends the
 * resolution at once, and the partial result is dropped.
 */
#include "backlog/dispatch/resolve.h"

#include <algorithm>

#include "backlog/dispatch/normalize.h"
#include "base/text/text.h"
#include "graph/nodes/fields.h"
#include "harness/capabilities/dispatch_resolve.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider.h"
#include "merge/posture/merge_posture.h"

namespace jiv::backlog::dispatch_resolve {

using harness_capabilities::HarnessCapabilities;
using harness_capabilities::HarnessContract;

namespace {

std::string trim(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }
std::string q(std::string_view s) { return text::python_repr(s); }

// Changes only the bytes A to Z, so multi-byte UTF-8 characters pass through intact whatever the
// locale.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Walks whole code points so that Unicode blanks also end the word. An invalid byte sequence
// counts as part of the word.
std::string first_word(std::string_view s) {
  std::string t = trim(s);
  std::size_t i = 0;
  while (i < t.size()) {
    auto cp = text::decode_lenient(t, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return t.substr(0, i);
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// An empty state reads as "unmeasured", so the substrate error below has a word to quote.
std::string spawn_state(const HarnessCapabilities& row) {
  std::string s(harness_capabilities::feature_state(row, "spawn"));
  return s.empty() ? "unmeasured" : s;
}

std::string substrate_default(const HarnessContract& contract, const std::string& harness) {
  return jiv::dispatch_resolve::thread_seatable(contract, harness) ? "thread" : "headless";
}

Result<DispatchResolution, std::string> resolve_dispatch(const DispatchInput& input, const DispatchCfg& cfg) {
  auto contract = HarnessContract::packaged();
  if (!contract) return Err("harness capability contract: " + contract.error().message());
  return resolve_dispatch_with(*contract, input, cfg);
}

Result<DispatchResolution, std::string> resolve_dispatch_with(const HarnessContract& contract,
                                                              const DispatchInput& input, const DispatchCfg& cfg) {
  DispatchResolution out;
  auto note = [&](std::string n) { out.provenance.push_back(std::move(n)); };

  // 1. An explicit command sets every derivation aside.
  const std::optional<std::string> explicit_command =
      input.command && !trim(*input.command).empty() ? std::optional<std::string>(trim(*input.command)) : std::nullopt;
  // With an explicit command `derived_verb` stays unset, so the result doesn't report a verb that
  // had no effect.
  if (!explicit_command && input.verb_derivation) {
    out.derived_verb = input.verb_derivation->verb;
    note(input.verb_derivation->note);
  }
  // 2. Route.
  if (std::string route = trim(cfg.route); !route.empty()) {
    out.route = route;
    note("route=config(" + route + ")");
  }
  // 3. Trigger.
  std::string trigger = lower_ascii(trim(input.trigger));
  // A blank trigger counts as autonomous, the stricter case: the pane substrate then needs the
  // harness's `autonomous_pane` capability.
  if (trigger.empty()) trigger = "autonomous";
  if (trigger != "attended" && trigger != "autonomous")
    return Err("unknown dispatch trigger " + q(input.trigger) + "; valid: autonomous, attended");
  // 4. Merge posture.
  std::optional<std::string> posture = input.merge_posture;
  if (posture) {
    if (*posture != "allow" && *posture != "no-merge" && *posture != "from-config")
      return Err("unknown merge posture " + q(*posture) + "; valid: no-merge, allow");
    // Resolved to one of the two concrete postures here, so the later steps only compare against
    // "allow" and "no-merge". An absent posture stays absent.
    if (*posture == "from-config") {
      posture = cfg.merge_grant ? "allow" : "no-merge";
      note("merge-posture=from-config(" + *posture + ")");
    }
  }
  // 5. Harness.
  if (input.harness) {
    out.harness = trim(*input.harness);
    // A blank explicit harness is an error, whereas a blank configured one falls through to the
    // built-in. The substrate step treats its two sources the same way.
    if (out.harness.empty()) return Err(std::string("explicit --harness must not be empty"));
    note("harness=explicit(" + out.harness + ")");
  } else if (std::string h = trim(cfg.harness); !h.empty()) {
    out.harness = h;
    note("harness=config(" + h + ")");
    if (!cfg.harness_note.empty()) note(cfg.harness_note);
  } else {
    out.harness = "claude";
    note("harness=builtin(claude)");
  }
  // 6. Its row.
  auto caps = contract_caps(contract, out.harness);
  if (!caps) return Err(caps.error());
  const HarnessCapabilities& row = **caps;
  // A refused harness stops here, before any substrate or command is worked out for it.
  if (row.command_surface == "refused") return Err(refused_reason(out.harness));
  // 7. Substrate.
  if (input.substrate) {
    out.substrate = trim(*input.substrate);
    if (out.substrate.empty()) return Err(std::string("explicit --substrate must not be empty"));
    note("substrate=explicit(" + out.substrate + ")");
  } else if (std::string s = trim(cfg.substrate); !s.empty()) {
    out.substrate = s;
    note("substrate=config(" + s + ")");
  } else {
    out.substrate = substrate_default(contract, out.harness);
    note("substrate=default(" + out.substrate + ")");
  }
  if (out.substrate == "thread") {
    // Applies to a thread substrate that was asked for explicitly or configured. The default can't
    // fail here, because `substrate_default` picks "thread" by this same test.
    if (!jiv::dispatch_resolve::thread_seatable(contract, out.harness)) {
      auto lane = contract.thread_lane(out.harness);
      return Err("substrate 'thread' is unsupported on harness " + q(out.harness) + ": its features.spawn state reads " +
                 q(spawn_state(row)) + ", so jiv has not built the " + (lane ? std::string(*lane) : "none") +
                 " lane yet; use 'headless'");
    }
  } else if (out.substrate == "pane") {
    // An attended launch may use a pane on a harness without the capability; an autonomous one may
    // not.
    if (trigger != "attended" && !row.autonomous_pane)
      return Err("harness " + q(out.harness) +
                 " does not have the evidence-backed autonomous_pane capability; use 'headless' (or 'thread' on " +
                 text::join(harness_capabilities::seatable_harnesses(contract), ", ") + ")");
  } else if (out.substrate == "bg") {
    return Err(std::string("substrate 'bg' was retired; set substrate = \"thread\""));
  } else if (out.substrate != "headless") {
    return Err("unknown substrate " + q(out.substrate) + "; valid: thread, headless, pane");
  }

  // 8. Command source.
  bool registry_command = false, registry_takes_id = false;
  auto builtin = [&]() -> Result<std::string, std::string> {
    // A configured grant selects the merge form even when the posture is "no-merge"; the flag is
    // then injected into the finished command further down. An "allow" posture selects it without
    // a grant.
    const bool merge = cfg.merge_grant || (posture && *posture == "allow");
    if (!cfg.command.empty()) {
      note("command=config");
      return cfg.command;
    }
    auto cmd = dispatch_command(contract, out.harness, merge);
    if (!cmd) return Err(cmd.error());
    note(std::string("command=builtin(") + (merge ? "merge" : "no-merge") + ")");
    return *cmd;
  };
  std::string command;
  if (explicit_command) {
    command = *explicit_command;
    note("command=explicit");
  } else if (out.derived_verb && *out.derived_verb == "/target") {
    auto b = builtin();
    if (!b) return Err(b.error());
    command = *b;
  } else if (out.derived_verb && *out.derived_verb == "/blueprint") {
    command = *out.derived_verb + " {id}";
    note("command=derived(" + *out.derived_verb + ")");
  } else if (input.verb) {
    std::string verb = trim(*input.verb);
    if (verb.empty()) return Err(std::string("explicit dispatch verb must not be empty"));
    // Brings a recognized verb to its canonical key first, so the registry, the allowlist and the
    // messages below all work on the same spelling.
    if (provider::parse_verb_token(verb)) verb = fields::canonical_verb_key(verb);
    static const std::vector<std::string> kBuiltinAllow{"/target", "/think"};
    // A configured allowlist replaces the built-in one; the two are not merged. The registry is
    // consulted first, so a registered verb needs no place on the list.
    const std::vector<std::string>& allow = cfg.allowed_verbs ? *cfg.allowed_verbs : kBuiltinAllow;
    auto entry = cfg.verb_registry.find(verb);
    if (entry != cfg.verb_registry.end()) {
      const VerbDescriptor& d = entry->second;
      if (d.requires_ == "skill") {
        std::string skill = first_word(d.invocation);
        if (skill.empty()) skill = verb;
        // Reduces the invocation to the bare skill name: "/tools:think now" gives the word
        // "/tools:think", then "tools:think" without the slash, then "think" after the last colon.
        // A word made only of slashes becomes empty.
        skill.erase(0, skill.find_first_not_of('/') == std::string::npos ? skill.size() : skill.find_first_not_of('/'));
        if (auto colon = skill.rfind(':'); colon != std::string::npos) skill = skill.substr(colon + 1);
        if (auto refused = skill_presence_refusal(skill)) return Err(*refused);
      }
      // An empty map means the verb is not tied to particular harnesses. A filled one is a
      // complete list, so a harness absent from it is refused instead of getting the general
      // invocation.
      if (!d.invocations.empty() && !d.invocations.count(out.harness)) {
        std::vector<std::string> on;
        for (const auto& [h, c] : d.invocations) on.push_back(h);
        return Err("dispatch verb " + q(verb) + " is not declared on harness " + q(out.harness) +
                   "; config.dispatch.verb_registry declares it on: " + text::join(on, ", "));
      }
      auto inv = d.invocations.find(out.harness);
      // After the check above, the general invocation is used only when the map is empty.
      command = inv != d.invocations.end() ? inv->second : d.invocation;
      if (d.takes_node_id) command += " {id}";
      note("command=registry-verb(" + verb + ", asserts=" + d.asserts + ")");
      registry_command = true;
      registry_takes_id = d.takes_node_id;
    } else if (std::find(allow.begin(), allow.end(), verb) != allow.end()) {
      command = verb + " {id}";
      note("command=verb(" + verb + ")");
    } else {
      std::vector<std::string> keys;
      for (const auto& [k, v] : cfg.verb_registry) keys.push_back(k);
      return Err("dispatch verb " + q(verb) + " is in neither the allowlist (" + text::join(allow, ", ") +
                 ") nor config.dispatch.verb_registry (" + (keys.empty() ? "empty" : text::join(keys, ", ")) +
                 "); extend one of them");
    }
  } else {
    auto b = builtin();
    if (!b) return Err(b.error());
    command = *b;
  }
  // 9. Nothing to send.
  if (command.empty()) return Err(std::string("resolved command is empty"));
  // 10. The harness's form; a registry command is its own.
  if (!registry_command) {
    // Built-in, derived and allowlisted commands, and explicit ones too, are rewritten for the
    // harness here. This happens before the node id goes in, so normalization sees the template.
    auto normalized = normalize_command_with(contract, command, out.harness);
    if (!normalized) return Err(normalized.error());
    if (*normalized != command) note("command=normalized(" + out.harness + ")");
    command = *normalized;
  }
  // 11. The node id.
  const std::string node_id = input.node_id ? trim(*input.node_id) : std::string();
  if (!node_id.empty()) {
    // Without a node id the placeholder stays in the command and the result is a template. With
    // one, a command lacking the placeholder is refused, because the id would be lost; the
    // exception is a registry verb declared as taking no id.
    if (command.find("{id}") != std::string::npos) {
      replace_all(command, "{id}", node_id);
      note("command=substituted(" + command + ")");
    } else if (registry_command && !registry_takes_id) {
      note("command=template(" + command + ")");
    } else {
      return Err("command template " + q(command) + " must contain '{id}' at least once for substitution");
    }
  } else {
    note("command=template(" + command + ")");
  }
  // 12-14. The merge posture in the command and the environment.
  if (std::string n = merge_posture::normalize_legacy_no_merge(command); n != command) {
    command = n;
    note("command=legacy-no-merge->--no-merge");
  }
  if (posture && *posture == "no-merge") {
    // A command that the injection leaves unchanged gets no note, so provenance doesn't claim an
    // edit that didn't happen.
    if (std::string n = merge_posture::inject_no_merge(command); n != command) {
      command = n;
      note("merge-posture=no-merge(injected)");
    }
  }
  // Tests the final command instead of the posture, so the variable is also set when the marker
  // came with the command and no posture was given.
  if (merge_posture::message_carries_no_merge(command)) {
    out.env["TARGET_NO_MERGE"] = "1";
    note("no-merge->TARGET_NO_MERGE");
  }
  // 15. The brief travels whole or not at all.
  if (input.brief && !input.brief->empty()) {
    // The size is counted in bytes, not characters, and a brief of exactly the budget still fits.
    if (input.brief->size() > kBriefBudget)
      return Err("dispatch brief is " + std::to_string(input.brief->size()) + " bytes, over the " +
                 std::to_string(kBriefBudget) + "-byte (8 KB) env budget; shorten it (no silent truncation)");
    out.env["TARGET_BRIEF"] = *input.brief;
    note("brief=" + std::to_string(input.brief->size()) + "B->TARGET_BRIEF");
  }
  out.command = std::move(command);
  return out;
}

}  // namespace jiv::backlog::dispatch_resolve
