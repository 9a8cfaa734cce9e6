# Declares a small area graph with a cycle (fam/a -> fam/b -> fam/c -> fam/a) and
# walks it as the configure step does; the walk must name the cycle.
cmake_minimum_required(VERSION 3.25)
include(${JIV_CMAKE})
set_property(GLOBAL PROPERTY JIV_AREA_DEPS_jiv_fam_a "fam/b")
set_property(GLOBAL PROPERTY JIV_AREA_DEPS_jiv_fam_b "fam/c")
if(WITH_CYCLE)
  set_property(GLOBAL PROPERTY JIV_AREA_DEPS_jiv_fam_c "fam/a")
else()
  set_property(GLOBAL PROPERTY JIV_AREA_DEPS_jiv_fam_c "")
endif()
set(done "")
_jiv_visit(fam/a "" done)
message(STATUS "acyclic: ${done}")
