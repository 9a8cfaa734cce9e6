# Stopping a background Claude session with proof of its end: the stop ask, the
# session's children ended by their pinned start times, and the watch of Claude's
# own roster and listing until they show the session gone.
jiv_area(
  DEPS base/result base/text drivers/claude os/census os/process_proof registry/row resume/wake)
# The tests drive the `claude` stand-in.
if(TARGET test_gc_claude_stop)
  add_dependencies(test_gc_claude_stop fake_claude)
endif()
