# The graph patch doors of one node (`backlog update --graph`): the settable-name
# policy, status moves proved against the derivation on a private copy, the
# facts that hold a status, and the optimistic write with its attempts. It
# stands on nothing above the graph store, so the worker can plan with it.
jiv_area(
  DEPS backlog/ready backlog/update_args base/json_text base/result base/text base/time_text claims/store graph/model
       graph/nodes graph/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
