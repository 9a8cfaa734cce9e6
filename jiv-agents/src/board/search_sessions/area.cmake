# The agents of the registry indexed by every session id they carry, so that a
# search for an agent's name, harness, model or spawner finds the nodes and
# events its sessions touched. It sits above the pure query language and the
# mux's reading of the registry, and reads the registry only through that.
jiv_area(
  DEPS board/search_query mux/rows)
