# Lead settle: each team's live lead mailed once per change when a pull request
# of its team settles green, and once when a node it owned merged and closed;
# the marks that keep each notice to one live in the operator notice store.
jiv_area(
  DEPS arms/lead_mail base/json_text base/text board/scope feed/operator_notice graph/store os/machine spawn/gate
  LIBS nlohmann_json::nlohmann_json
  # The tests read the clock the store stamps with.
  DEPS base/time_text)
# The status reads run the `jiv` stand-in.
if(TARGET test_arms_lead_settle)
  add_dependencies(test_arms_lead_settle fake_jiv)
endif()
