# Where a newly filed node hangs: under the epic its text clearly matches, under
# the epic its filing session's team leads, or nowhere yet (candidates or an
# orphan flag), and the receipt that tells the filer what was decided and how
# to undo it.
jiv_area(
  DEPS backlog/relatedness base/json_text base/text graph/nodes graph/writes home/paths registry/identity registry/row
       registry/self registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
