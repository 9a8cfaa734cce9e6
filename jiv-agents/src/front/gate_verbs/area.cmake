# The front end's verbs that the merge door's gates and the operator questions
# run, served by jiv without the front end on the product's own roads: review
# coverage of a PR head, a plan's fidelity to its checkout, a question filed
# through the intake, the open questions listed, and a decision on an effect
# request.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text gates/effect home/paths hooks/core loopcheck/engine
       loopcheck/reads merge/authorized_merge needs/decide needs/questions os/bounded_cmd os/env os/safe_read
       plans/decision_index plans/law_match plans/wave registry/identity registry/self
       journal/event_store spawn/gate
  LIBS nlohmann_json::nlohmann_json)
