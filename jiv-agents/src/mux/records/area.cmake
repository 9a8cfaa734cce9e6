# The records the mux surfaces exchange about agents, panes and layouts: agent
# rows and their answerable prompts, layout specs and slots, launch requests,
# pane placements and their resolutions, pane listings and the layout broadcast;
# each from one key table that its writer and both readers walk, with the few
# checks and lookups that act on them.
jiv_area(
  DEPS base/digest base/json_text base/result base/text)
