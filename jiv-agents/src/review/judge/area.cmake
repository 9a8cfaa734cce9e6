# The blueprint judge: one headless judge per review dimension of a plan
# document, the source bundles that ground the source dimensions, the budgeted
# plan mode with its stamp in the plan's front matter, and the calibration of the
# judges against a labelled set of plans.
jiv_area(
  DEPS base/json_text base/result base/text graph/store graph/api home/paths config/agents_config evidence/scrape
  DEPS harness/provider plans/plan_doc os/bounded_spawn os/atomic_file os/safe_read
  LIBS nlohmann_json::nlohmann_json fmt::fmt yaml-cpp)
