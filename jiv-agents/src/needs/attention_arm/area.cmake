# The daemon side of the attention pages: the seam the attention steps touch
# the world through (page files, the router, the answer row, the clear command
# and the operator notice), and the page step that creates, reads, records,
# clears, closes and files the question pages.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text feed/operator_notice home/paths journal/event_store loops/runtime needs/attention os/bounded_cmd spawn/gate)
# The clear command and the notice run the `jiv` stand-in.
if(TARGET test_needs_attention_arm)
  add_dependencies(test_needs_attention_arm fake_jiv)
endif()
