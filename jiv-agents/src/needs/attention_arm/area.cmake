# The daemon side of the attention pages: the seam the attention steps touch
# the world through (page files, the router, the answer row, the clear command
# and the operator notice).
jiv_area(
  DEPS base/result base/text feed/operator_notice home/paths loops/runtime needs/attention os/bounded_cmd)
# The clear command and the notice run the `jiv` stand-in.
if(TARGET test_needs_attention_arm)
  add_dependencies(test_needs_attention_arm fake_jiv)
endif()
