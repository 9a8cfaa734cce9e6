# What the boards hand to the backlog write verbs and take back from them: the
# rank verb's arguments for a card move and the one line of a verb's output a
# board shows.
jiv_area(
  DEPS base/result base/text)
