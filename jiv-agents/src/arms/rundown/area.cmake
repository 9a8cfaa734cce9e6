# The rundown arm: every 300 s `jiv agents org rundown` renders the lead rundown
# page, and the tick row says which file it wrote or why it did not.
jiv_area(
  DEPS base/text daemon/arms daemon/context evidence/scrape home/paths os/bounded_cmd
  # The tests read the tick row back.
  DEPS base/json_text journal/event_store)
# The verb runs the `jiv` stand-in, and the real `jiv` without its front end.
if(TARGET test_arms_rundown)
  add_dependencies(test_arms_rundown fake_jiv jiv)
endif()
