# The jiv-agents entry: fast verb tiers and the dispatcher. It calls into every
# area, so the program CMakeLists links it against all of them once they exist.
jiv_area(NAME cli
  SOURCES entry.cpp dispatch.cpp)
