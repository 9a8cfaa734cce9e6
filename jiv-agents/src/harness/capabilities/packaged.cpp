// The packaged contract: the canonical document as text, and its records as the build
// checked and packed them, with the lookups that read the packaged contract.

#include "drivers/claude/claude_ask.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/capabilities/packed.h"

namespace jiv::embedded {
extern const std::string_view harness_capabilities_toml;
extern const std::string_view harness_capabilities_packed;
}  // namespace jiv::embedded

namespace jiv::harness_capabilities {

std::string_view packaged_text() { return embedded::harness_capabilities_toml; }

Result<HarnessContract, ContractError> HarnessContract::packaged() {
  return detail::unpack(embedded::harness_capabilities_packed);
}

Result<std::vector<std::string>, ContractError> render_session_argv(std::string_view harness, std::string_view form,
                                                                    std::optional<std::string_view> session_id) {
  JIV_ASSIGN_OR_RETURN(auto c, HarnessContract::packaged());
  return c.render_session_argv_composed(harness, form, session_id, std::nullopt, true);
}

Result<std::vector<std::string>, ContractError> render_session_argv_raw(std::string_view harness, std::string_view form,
                                                                        std::optional<std::string_view> session_id) {
  JIV_ASSIGN_OR_RETURN(auto c, HarnessContract::packaged());
  return c.render_session_argv_composed(harness, form, session_id, std::nullopt, false);
}

Result<std::vector<std::string>, ContractError> render_session_argv_with_ids(std::string_view harness,
                                                                             std::string_view form,
                                                                             std::optional<std::string_view> session_id,
                                                                             std::optional<std::string_view> short_id) {
  JIV_ASSIGN_OR_RETURN(auto c, HarnessContract::packaged());
  return c.render_session_argv_composed(harness, form, session_id, short_id, true);
}

Result<std::vector<std::string>, ContractError> compose_pre_exec(std::string_view harness, std::string_view form,
                                                                 std::vector<std::string> argv) {
  JIV_ASSIGN_OR_RETURN(auto c, HarnessContract::packaged());
  JIV_ASSIGN_OR_RETURN(auto pre, c.form_pre_exec(harness, form));
  return HarnessContract::compose_maybe(pre, std::move(argv), true);
}

std::string thread_substrate_refusal(std::string_view harness) {
  const std::string name = claude_ask::py_repr(harness);
  const std::string header = "substrate 'thread' (detached interactive session) is unavailable on harness " + name;
  const std::string advice = " - use --substrate headless for a one-shot";
  const std::string unresolved = ": its thread lane could not be resolved from the capability contract";
  auto contract = HarnessContract::packaged();
  if (!contract) return header + unresolved + advice;
  if (auto row = contract->capabilities(harness); row && row->get().command_surface == "refused")
    return "harness " + name +
           " has no maintained jivane dispatch lane and is deprecated; route this work to its "
           "successor 'agy' (or a claude/codex/opencode harness) - no prose build brief is "
           "generated";
  auto lane = contract->thread_lane(harness);
  if (!lane) return header + unresolved + advice;
  if (*lane == "none") return header + ": it declares no resume form, so no thread lane exists for it" + advice;
  return header + ": jiv has not built this harness's " + std::string(*lane) +
         " lane spawn arm yet, and that gap is in jiv, never a harness limitation" + advice;
}

const ContractCache& packaged_cache() {
  static const ContractCache cache{[] { return HarnessContract::packaged(); }};
  return cache;
}

Result<std::optional<bool>, ContractError> packaged_mail_header_at(std::string_view harness) {
  return mail_header_at(packaged_cache(), harness);
}

std::optional<std::string> raw_send_refusal(std::string_view body, std::string_view harness,
                                            std::optional<std::string_view> ack) {
  return raw_send_refusal(HarnessContract::packaged(), body, harness, ack);
}

}  // namespace jiv::harness_capabilities
