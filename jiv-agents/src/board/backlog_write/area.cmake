# What the boards hand to the backlog write verbs and take back from them: the
# rank verb's arguments for a card move, the one line of a verb's output a
# board shows, and the bounded run of a verb as a child `jiv`.
jiv_area(
  DEPS base/result base/text mux/session os/bounded_cmd)
