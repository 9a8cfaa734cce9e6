# Backlog node model, the node filter, the backlog settings and the node tables
# of graph.db.
jiv_area(NAME backlog_model
  SOURCES model.cpp api.cpp settings.cpp schema_v4.cpp table_util.cpp nodes.cpp comments.cpp encounters.cpp
          pull_requests.cpp costs.cpp sessions.cpp findings.cpp relations.cpp entities.cpp
  TESTS model_test.cpp api_test.cpp settings_test.cpp tables_test.cpp
  DEPS journal foundation
  LIBS SQLite::SQLite3 nlohmann_json::nlohmann_json fmt::fmt PkgConfig::TOMLPP yaml-cpp)
