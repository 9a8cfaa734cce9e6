# Whether a session was a planning (think or blueprint) session, what the graph
# records of its planning work, and the first node of its assignment it has not
# finished. Reads only.
jiv_area(
  DEPS graph/store registry/identity)
