# `backlog rank`: the operator's pin of a node within its live epic or its
# board lane, written in one locked mutation, and the note that says when no
# live dispatcher will take the node.
jiv_area(
  DEPS backlog/projections backlog/ready base/json_text base/text claims/store graph/model graph/nodes graph/store os/env
       home/paths plans/plan_stamp registry/identity registry/self teams/drain
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
