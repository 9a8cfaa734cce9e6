#pragma once
// The records of the harness capability contract: one harness row and the nested
// records it holds, plus the probe and journey declarations. Plain values; the
// contract owns them and nothing changes them after a load. Equality compares every
// field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::harness_capabilities {

/// One session lane's argv form.
struct ResumeForm {
  std::string kind;                   ///< "subcommand", "session_flag", "flag" or "unsupported"
  std::vector<std::string> tokens;    ///< argv, program first; may hold {session_id} or {short_id}
  std::vector<std::string> pre_exec;  ///< argv run before `tokens` in one shell line

  bool operator==(const ResumeForm&) const = default;
};

/// The five session lanes of a row, keyed by lane name.
struct ResumeStrategy {
  std::map<std::string, ResumeForm> forms;  ///< lane name -> form

  bool operator==(const ResumeStrategy&) const = default;
};

/// How the harness's session id is bound to the registry row.
struct SessionBinding {
  std::string strategy;     ///< one of the seven binding words
  bool required = false;    ///< every lane of the row binds an id
  uint64_t timeout_ms = 0;  ///< how long the binding may take

  bool operator==(const SessionBinding&) const = default;
};

/// Carrier row of a thread lane the harness hosts itself.
struct ThreadArm {
  std::vector<std::string> carries;      ///< launch axes taken natively
  std::vector<std::string> passthrough;  ///< fenced `--` spellings mapped, or "*"

  bool operator==(const ThreadArm&) const = default;
};

/// Spawn arm of a keeper-lane harness.
struct KeeperArm {
  std::string once_refusal;                 ///< refusal of a one-shot spawn
  std::vector<std::string> carries;         ///< launch axes with a measured spelling
  std::string ready_marker;                 ///< text on the held screen once ready
  std::string resume_refusal;               ///< tail of the resume refusal sentence
  std::string headless_refusal;             ///< refusal of the headless substrate
  bool once_and_headless_together = false;  ///< once_refusal also refuses headless
  std::string bypass_flag;                  ///< the lane's permission-bypass option
  bool bypass_always = false;               ///< bypass is the default posture
  bool takes_model = false;                 ///< argv accepts a model flag
  bool takes_effort = false;                ///< argv accepts an effort flag
  bool takes_add_dir = false;               ///< argv accepts an extra-directory flag
  std::vector<std::string> clear_modal;     ///< a pattern recognising a modal, then its keys
  std::vector<std::string> passthrough;     ///< fenced `--` spellings passed on, or "*"

  bool operator==(const KeeperArm&) const = default;
};

/// How a live session is switched to another model and effort.
struct ModelSwitchStrategy {
  std::string kind;                                  ///< "direct", "menu_walk" or "unsupported"
  std::vector<std::string> tokens;                   ///< lines typed, with placeholders
  std::map<std::string, std::string> effort_labels;  ///< effort word -> menu label
  std::string status_command;                        ///< "/status"-like command
  std::string status_pattern;                        ///< pattern with `model` and `effort` groups

  bool operator==(const ModelSwitchStrategy&) const = default;
};

/// Which hook events of the harness report which session state.
struct HookWiring {
  std::map<std::string, std::string> events;  ///< hook event -> "working", "done", "model"
  std::string blocked;                        ///< event reporting blocked, or "none"

  bool operator==(const HookWiring&) const = default;
};

/// One hook job's declaration.
struct HookJob {
  std::string state;                 ///< "supported", "impossible" or "missing"
  std::vector<std::string> via;      ///< implementing files
  std::string reason;                ///< why not run, or a note on a supported job
  std::optional<HookWiring> wiring;  ///< event wiring (read on session_state only)

  bool operator==(const HookJob&) const = default;
};

/// Risk class of a native verb.
enum class VerbRisk { Safe, ContextDestroying, SessionEnding };

/// The spelling of a risk class: "safe", "context-destroying", "session-ending".
std::string_view risk_word(VerbRisk risk);

/// Teaching metadata of one native verb.
struct VerbMeta {
  std::string use_when;            ///< when to reach for the verb
  VerbRisk risk = VerbRisk::Safe;  ///< what it does to the live session
  std::optional<bool> built_in;    ///< a built-in a user command may override

  bool operator==(const VerbMeta&) const = default;
};

/// An action done through the harness's own control protocol.
struct ProviderAction {
  std::string transport;  ///< "app-server"
  std::string method;     ///< protocol method
  std::string proof;      ///< observable that proves it took effect

  bool operator==(const ProviderAction&) const = default;
};

/// Receipt of the measurement that settled a feature claim.
struct MeasuredBy {
  std::string reader;   ///< instrument or journey
  std::string date;     ///< YYYY-MM-DD
  std::string version;  ///< harness version, empty when not recorded

  bool operator==(const MeasuredBy&) const = default;
};

/// What a harness can do for one feature key.
struct FeatureClaim {
  std::string state;                      ///< "native", "capable", "absent", "unmeasured"
  std::vector<std::string> verbs;         ///< harness verbs reaching the feature
  std::optional<MeasuredBy> measured_by;  ///< receipt

  bool operator==(const FeatureClaim&) const = default;
};

/// An instrument settling one contract field.
struct ProbeDecl {
  std::string kind;       ///< "declared", "behavioral" or "unprobeable"
  std::string authority;  ///< declared: "{bin}" and plain words, run as argv
  std::string pattern;    ///< declared: regex searched in the authority's output
  std::string control;    ///< declared: text the pattern must not match
  std::string marker;     ///< behavioral: positive evidence
  std::string reason;     ///< unprobeable: why

  bool operator==(const ProbeDecl&) const = default;
};

/// An instrument earning one user-journey class.
struct JourneyDecl {
  std::string kind;       ///< as ProbeDecl
  std::string authority;  ///< as ProbeDecl
  std::string pattern;    ///< as ProbeDecl
  std::string control;    ///< as ProbeDecl
  std::string marker;     ///< as ProbeDecl
  std::string reason;     ///< as ProbeDecl
  std::string reader;     ///< runner of the live tier (free text)

  bool operator==(const JourneyDecl&) const = default;
};

/// Keystroke answer to a permission prompt.
struct PermissionResponse {
  bool supported = false;             ///< the keys may be typed
  std::vector<std::string> rule_ids;  ///< blocked manifest rules recognising the prompt
  std::vector<std::string> keys;      ///< key tokens to send

  bool operator==(const PermissionResponse&) const = default;
};

/// A readiness-manifest rule the row relies on.
struct ManifestRuleRef {
  std::string id;     ///< manifest rule id
  std::string state;  ///< "idle" or "blocked"

  bool operator==(const ManifestRuleRef&) const = default;
};

/// How a live pane session becomes a persistent thread.
struct ConversionRow {
  std::string strategy;       ///< "keeper-rebind", "server-resume", "client-resume", "unsupported"
  bool preserves_id = false;  ///< the thread keeps the pane session's id
  std::string refusal;        ///< operator-facing reason for "unsupported"

  bool operator==(const ConversionRow&) const = default;
};

/// One harness's row: 35 fields in declaration order.
struct HarnessCapabilities {
  std::vector<std::string> permission_bypass;                     ///< 1
  bool mail_header_at = false;                                    ///< 2
  std::string beat;                                               ///< 3, empty reads "daemon"
  std::optional<std::vector<std::string>> efforts;                ///< 4
  std::optional<std::vector<std::string>> permission_modes;       ///< 5
  std::optional<std::vector<std::string>> models;                 ///< 6
  std::optional<std::vector<std::string>> launch_flags;           ///< 7
  std::string resume;                                             ///< 8
  bool autonomous_pane = false;                                   ///< 9
  bool route_on_pane = false;                                     ///< 10
  std::string loop_participation;                                 ///< 11
  std::string loop_extension;                                     ///< 12
  std::string command_surface;                                    ///< 13
  std::string slash_prefix;                                       ///< 14
  std::vector<std::string> native_verbs;                          ///< 15
  std::map<std::string, VerbMeta> native_verb_meta;               ///< 16
  std::vector<std::string> review_verbs;                          ///< 17
  std::string ready_marker;                                       ///< 18
  std::vector<std::string> ready_rule_ids;                        ///< 19
  std::vector<ManifestRuleRef> manifest_rules;                    ///< 20
  int64_t send_keys_enter_delay_ms = 0;                           ///< 21
  std::vector<std::string> submit_keys;                           ///< 22
  std::string stop_strategy;                                      ///< 23
  std::string remove_strategy;                                    ///< 24
  SessionBinding session_binding;                                 ///< 25
  std::map<std::string, std::string> state_root_grant;            ///< 26, lane -> stance
  std::map<std::string, PermissionResponse> permission_response;  ///< 27
  ResumeStrategy resume_strategy;                                 ///< 28
  ModelSwitchStrategy model_switch_strategy;                      ///< 29
  std::optional<KeeperArm> keeper;                                ///< 30
  std::optional<ThreadArm> thread;                                ///< 31
  std::map<std::string, FeatureClaim> features;                   ///< 32
  std::map<std::string, ProviderAction> provider_actions;         ///< 33
  std::map<std::string, HookJob> hooks;                           ///< 34
  std::optional<ConversionRow> conversion;                        ///< 35

  bool operator==(const HarnessCapabilities&) const = default;
};

}  // namespace jiv::harness_capabilities
