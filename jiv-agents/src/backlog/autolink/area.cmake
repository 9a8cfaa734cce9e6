# Where a newly filed node hangs: the epic it belongs under and the receipt that
# tells the filer what was decided and how to undo it. The decision itself is
# not built yet: every filing is exempt and stays where it was filed.
jiv_area(
  DEPS backlog/relatedness base/json_text
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
