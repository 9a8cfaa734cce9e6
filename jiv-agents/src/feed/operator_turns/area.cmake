# The operator-turn capture behind the compaction verb's operator-turns and ack
# sub-verbs; only their refusal until the activity feed lands.
jiv_area(
  DEPS base/std_streams)
