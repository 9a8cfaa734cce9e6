# Backlog node model and the node tables of graph.db.
jiv_area(NAME backlog_model
  SOURCES model.cpp
  TESTS model_test.cpp
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
