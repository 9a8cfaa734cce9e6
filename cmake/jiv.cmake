# The area machinery. Every folder jiv-agents/src/<family>/<area>/ is one area:
# one static library jiv_<family>_<area>, one test binary of its *_test.cpp, one
# benchmark program per *_bench.cpp. Its area.cmake calls jiv_area() and names
# the areas it depends on; the declared graph must be acyclic, and the build fails
# when a file includes a header of an area that is not declared (see
# check_includes.cmake).

set(JIV_SRC_ROOT ${CMAKE_SOURCE_DIR}/jiv-agents/src)
set_property(GLOBAL PROPERTY JIV_AREAS "")

# "graph/store" -> "jiv_graph_store"
function(jiv_area_target area outvar)
  string(REPLACE "/" "_" t "${area}")
  set(${outvar} jiv_${t} PARENT_SCOPE)
endfunction()

# Unity build: an area's units are compiled in batches, so the headers and the
# template code they share are compiled once per batch instead of once per unit.
# The batch units include their members by their path from the source root (CMake's
# own unity build writes absolute paths), so a fresh clone of the same commit hits
# the compiler cache. A unit whose helpers clash with another's in a batch has them
# renamed; a unit that cannot be merged sets SKIP_UNITY_BUILD_INCLUSION.
#
# A batch takes at most JIV_UNITY_BATCH_SIZE units and about JIV_UNITY_BATCH_BYTES
# of source: the cost of a batch follows the size of its code more than its count
# of files, and one batch of a large area compiled for minutes while the build
# waited on it. Units are taken in order; a batch closes before the unit that
# would carry it past either bound, and a last batch of less than a quarter of the
# bytes joins the one before it (a batch of its own would pay for the shared
# headers again for little code).
option(JIV_UNITY "Compile the units of each area in batches" ON)
set(JIV_UNITY_BATCH_SIZE 16 CACHE STRING "Units per batch of the unity build")
set(JIV_UNITY_BATCH_BYTES 98304 CACHE STRING "Bytes of source per batch of the unity build")

# Replaces the units in the list `srcs_var` by batch units named after `target`.
function(jiv_unity_sources target srcs_var)
  if(NOT JIV_UNITY)
    return()
  endif()
  set(kept "")
  set(members "")
  foreach(f IN LISTS ${srcs_var})
    get_source_file_property(skip ${f} SKIP_UNITY_BUILD_INCLUSION)
    string(FIND "${f}" "${JIV_SRC_ROOT}/" at)
    if(skip OR NOT at EQUAL 0)
      list(APPEND kept ${f})
    else()
      list(APPEND members ${f})
    endif()
  endforeach()
  # Batches as numbered lists of units: batch_<n>, with its bytes and its count.
  set(batch 0)
  set(batch_0 "")
  set(bytes 0)
  set(count 0)
  set(prev_count 0)
  foreach(f IN LISTS members)
    file(SIZE ${f} size)
    math(EXPR with "${bytes} + ${size}")
    if(count GREATER 0 AND (with GREATER JIV_UNITY_BATCH_BYTES OR NOT count LESS JIV_UNITY_BATCH_SIZE))
      math(EXPR batch "${batch} + 1")
      set(batch_${batch} "")
      set(prev_count ${count})
      set(bytes 0)
      set(count 0)
    endif()
    list(APPEND batch_${batch} ${f})
    math(EXPR bytes "${bytes} + ${size}")
    math(EXPR count "${count} + 1")
  endforeach()
  math(EXPR quarter "${JIV_UNITY_BATCH_BYTES} / 4")
  math(EXPR joined "${prev_count} + ${count}")
  if(batch GREATER 0 AND bytes LESS quarter AND NOT joined GREATER JIV_UNITY_BATCH_SIZE)
    math(EXPR before "${batch} - 1")
    list(APPEND batch_${before} ${batch_${batch}})
    set(batch ${before})
  endif()
  if(members)
    foreach(b RANGE ${batch})
      set(text "// Generated: one batch of the unity build of ${target}.\n")
      foreach(f IN LISTS batch_${b})
        file(RELATIVE_PATH rel ${JIV_SRC_ROOT} ${f})
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      set(out ${CMAKE_BINARY_DIR}/unity/${target}_${b}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
      list(APPEND kept ${out})
    endforeach()
  endif()
  set(${srcs_var} ${kept} PARENT_SCOPE)
endfunction()

# jiv_area([DEPS family/area ...] [LIBS ...] [EMBED sym=relative/file ...] [TEST_LIBS ...]
#          [EXCLUDE file ...] [NO_PCH])
# Sources are the area's *.cpp and internal/*.cpp except tests, benchmarks and the
# EXCLUDEd files (built by a target of the area's own); an area without sources is
# a header-only (interface) library. NO_PCH compiles the area's units without the
# precompiled header. testing/*.cpp, when
# present, becomes the test-only library jiv_<family>_<area>_testing.
function(jiv_area)
  cmake_parse_arguments(A "NO_PCH" "" "DEPS;LIBS;EMBED;TEST_LIBS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  file(RELATIVE_PATH area ${JIV_SRC_ROOT} ${dir})
  jiv_area_target(${area} lib)

  file(GLOB all_cpp CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/internal/*.cpp)
  set(srcs "")
  set(tests "")
  set(benches "")
  foreach(f IN LISTS all_cpp)
    if(f IN_LIST A_EXCLUDE)
      continue()
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  set(embedded "")
  foreach(e IN LISTS A_EMBED)
    string(REPLACE "=" ";" pair ${e})
    list(GET pair 0 sym)
    list(GET pair 1 file)
    jiv_embed_file(${sym} ${dir}/${file} out)
    list(APPEND embedded ${out})
  endforeach()

  # fmt is in every unit's precompiled header, so every area links its engine.
  set(deps fmt::fmt)
  foreach(d IN LISTS A_DEPS)
    jiv_area_target(${d} dt)
    list(APPEND deps ${dt})
  endforeach()

  if(srcs)
    jiv_unity_sources(${lib} srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${JIV_SRC_ROOT})
    target_link_libraries(${lib} PUBLIC ${deps} ${A_LIBS})
    if(NOT A_NO_PCH)
      jiv_use_pch(${lib})
    endif()
    if(embedded)
      jiv_generated_sources(${lib} ${embedded})
    endif()
  elseif(embedded)
    message(FATAL_ERROR "area ${area} embeds data but has no sources of its own")
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${JIV_SRC_ROOT})
    target_link_libraries(${lib} INTERFACE ${deps} ${A_LIBS})
  endif()

  set_property(GLOBAL APPEND PROPERTY JIV_AREAS ${area})
  set_property(GLOBAL PROPERTY JIV_AREA_DEPS_${lib} "${A_DEPS}")
  set_property(GLOBAL PROPERTY JIV_AREA_DIR_${lib} "${dir}")

  file(GLOB testing_cpp CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  if(testing_cpp)
    jiv_unity_sources(${lib}_testing testing_cpp)
    add_library(${lib}_testing STATIC ${testing_cpp})
    target_link_libraries(${lib}_testing PUBLIC ${lib} jiv_base_testkit)
    if(NOT A_NO_PCH)
      jiv_use_pch(${lib}_testing TEST)
    endif()
  endif()

  if(tests)
    set(tname test_${area})
    string(REPLACE "/" "_" tname "${tname}")
    # The program is declared here, so the area's fragment can add to it; its units
    # are compiled by a target added once every area has been read (see
    # _jiv_add_test_units).
    add_executable(${tname})
    set_target_properties(${tname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${JIV_TEST_BIN_DIR})
    target_link_libraries(${tname} PRIVATE ${lib} ${A_TEST_LIBS} jiv_base_testkit jiv_test_main)
    if(testing_cpp)
      target_link_libraries(${tname} PRIVATE ${lib}_testing)
    endif()
    _jiv_units_later(${tname} "${tests}" "${A_NO_PCH}" TEST)
    # Tests may run the stand-in programs of tests/fakes.
    add_dependencies(${tname} jiv_fakes)
    jiv_register_test(${tname})
  endif()

  foreach(b IN LISTS benches)
    get_filename_component(stem ${b} NAME_WE)
    string(REGEX REPLACE "_bench$" "" stem "${stem}")
    add_executable(bench_${stem} ${JIV_BENCH_EXCLUDE})
    set_target_properties(bench_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${JIV_BENCH_BIN_DIR})
    target_link_libraries(bench_${stem} PRIVATE ${lib} jiv_base_testkit)
    # Started as the programs are, so a fresh-process timing measures their start-up.
    jiv_program(bench_${stem})
    jiv_runs_programs(bench_${stem})
    _jiv_units_later(bench_${stem} "${b}" "${A_NO_PCH}" "")
  endforeach()
endfunction()

# The units of the test and benchmark programs of the areas, one object library per
# program, are added after everything else in the top folder. Ninja starts the
# compiles that are ready in the order its build file lists them, and the file lists
# targets in the order they were added: the libraries come first this way, so the
# long chain of libraries the programs wait for (and the units held back until the
# build has generated its tables) starts as soon as it can, while the units that
# only their own program's link waits for fill the processors around it. The
# program itself is declared at once, so the area's fragment can add to it; its
# units take its libraries, for their headers, as they stand once every area has
# been read. KIND is TEST for test-only code.
function(_jiv_units_later program units no_pch kind)
  set_property(GLOBAL APPEND PROPERTY JIV_LATER_PROGRAMS ${program})
  set_property(GLOBAL PROPERTY JIV_LATER_UNITS_${program} "${units}")
  set_property(GLOBAL PROPERTY JIV_LATER_PCH_${program} "${no_pch};${kind}")
  get_property(deferred GLOBAL PROPERTY JIV_LATER_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY JIV_LATER_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _jiv_add_later_units)
  endif()
endfunction()

function(_jiv_add_later_units)
  get_property(programs GLOBAL PROPERTY JIV_LATER_PROGRAMS)
  set(test_units "")
  foreach(program IN LISTS programs)
    get_property(units GLOBAL PROPERTY JIV_LATER_UNITS_${program})
    get_property(pch GLOBAL PROPERTY JIV_LATER_PCH_${program})
    list(GET pch 0 no_pch)
    list(GET pch 1 kind)
    jiv_unity_sources(${program} units)
    # A program left out of the default build (the benchmarks of a sanitizer
    # build) leaves its units out with it.
    get_target_property(excluded ${program} EXCLUDE_FROM_ALL)
    if(excluded)
      add_library(${program}_units OBJECT EXCLUDE_FROM_ALL ${units})
    else()
      add_library(${program}_units OBJECT ${units})
    endif()
    get_target_property(libs ${program} LINK_LIBRARIES)
    target_link_libraries(${program}_units PRIVATE ${libs})
    if(NOT no_pch)
      jiv_use_pch(${program}_units ${kind})
    endif()
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${program}_units>)
    if(kind STREQUAL "TEST")
      list(APPEND test_units ${program}_units)
    endif()
  endforeach()
  # The units of every area's tests and the stand-in programs: what make test
  # compiles first in the plain tree, so the sanitizer tree finds them in the
  # compiler cache (see the Makefile). Nothing here waits for a library to be built.
  add_custom_target(jiv_test_units)
  if(test_units)
    add_dependencies(jiv_test_units ${test_units})
  endif()
  if(TARGET jiv_fakes)
    add_dependencies(jiv_test_units jiv_fakes)
  endif()
endfunction()

# The programs a test or benchmark starts are needed when it runs, not when it
# compiles: they are made inputs of its link, so its units compile beside the
# libraries the programs wait for rather than after the programs are linked (a
# dependency between the targets would hold back its compiles too), and building
# the test or benchmark alone still builds them.
set(JIV_PROGRAMS jiv-agents jiv jiv-agents-daemon jiv-agents-worker)
function(jiv_runs_programs target)
  foreach(p IN LISTS JIV_PROGRAMS)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${p}>)
  endforeach()
endfunction()

# Precompiled headers are set up by cmake/pch.cmake (jiv_use_pch is defined there
# when they are on); areas call it on each of their targets, with TEST on the
# test-only ones.
if(NOT COMMAND jiv_use_pch)
  function(jiv_use_pch target)
    cmake_parse_arguments(P "TEST" "" "" ${ARGN})
    if(P_TEST)
      jiv_test_code(${target})
    endif()
  endfunction()
endif()

# After every fragment has been read: every declared dependency names an area,
# the graph has no cycle, and each area's includes are checked on every build.
function(jiv_check_area_graph)
  get_property(areas GLOBAL PROPERTY JIV_AREAS)
  set(libs "")
  foreach(a IN LISTS areas)
    jiv_area_target(${a} t)
    list(APPEND libs ${t})
  endforeach()
  foreach(a IN LISTS areas)
    jiv_area_target(${a} t)
    get_property(deps GLOBAL PROPERTY JIV_AREA_DEPS_${t})
    foreach(d IN LISTS deps)
      if(NOT d IN_LIST areas)
        message(FATAL_ERROR "area ${a} declares the dependency ${d}, which is not an area")
      endif()
    endforeach()
  endforeach()
  # Depth-first search with an explicit stack; "grey" marks areas on the current path.
  foreach(start IN LISTS areas)
    set(done "")
    _jiv_visit(${start} "" done)
  endforeach()

  string(REPLACE ";" "," areas_arg "${areas}")
  foreach(a IN LISTS areas)
    jiv_area_target(${a} t)
    get_property(deps GLOBAL PROPERTY JIV_AREA_DEPS_${t})
    get_property(dir GLOBAL PROPERTY JIV_AREA_DIR_${t})
    string(REPLACE ";" "," deps_arg "${deps}")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
    set(stamp ${CMAKE_BINARY_DIR}/area_check/${t}.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DAREA=${a} -DSRC_ROOT=${JIV_SRC_ROOT} -DDEPS=${deps_arg}
              -DAREAS=${areas_arg} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
      DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
      COMMENT "Checking the includes of area ${a}"
      VERBATIM)
    add_custom_target(${t}_includes DEPENDS ${stamp})
    add_dependencies(${t} ${t}_includes)
  endforeach()
endfunction()

# Walks the dependencies of `area`; `path` is the chain that led here.
function(_jiv_visit area path done_var)
  if(area IN_LIST path)
    list(APPEND path ${area})
    string(REPLACE ";" " -> " chain "${path}")
    message(FATAL_ERROR "the area graph has a cycle: ${chain}")
  endif()
  if(area IN_LIST ${done_var})
    return()
  endif()
  list(APPEND path ${area})
  jiv_area_target(${area} t)
  get_property(deps GLOBAL PROPERTY JIV_AREA_DEPS_${t})
  foreach(d IN LISTS deps)
    _jiv_visit(${d} "${path}" ${done_var})
  endforeach()
  list(APPEND ${done_var} ${area})
  set(${done_var} ${${done_var}} PARENT_SCOPE)
endfunction()

# Compiles the sources the build generates for the area library `lib` (embedded
# data, the tables the table tools write) in a library of their own,
# <lib>_generated, which everything that links `lib` links through the path of its
# archive. A target the build knows as a dependency holds back every compile of
# every target above it until its generated files are written: with the generated
# sources inside the area library, each unit of every area above it waited for the
# table tool to be built and run, and the tools themselves wait for the libraries
# under their readers. As a file the archive is needed only by the links, so the
# units compile while the tools are built. A generated file is data that refers to
# nothing else of the area, so the archive may follow the area's own on the link
# line. A generated header stays with the target whose units include it.
function(jiv_generated_sources lib)
  set(gen ${lib}_generated)
  if(NOT TARGET ${gen})
    set(dir ${CMAKE_BINARY_DIR}/generated_lib)
    add_library(${gen} STATIC ${ARGN})
    set_target_properties(${gen} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${dir})
    # The area's usage requirements: its include folders and those of its dependencies.
    target_link_libraries(${gen} PRIVATE ${lib})
    target_link_libraries(${lib} INTERFACE
      ${dir}/${CMAKE_STATIC_LIBRARY_PREFIX}${gen}${CMAKE_STATIC_LIBRARY_SUFFIX})
  else()
    target_sources(${gen} PRIVATE ${ARGN})
  endif()
endfunction()

# Compiles a data file into the program as `extern const std::string_view <sym>`
# declared in the namespace jiv::embedded.
function(jiv_embed_file sym file outvar)
  set(out ${CMAKE_BINARY_DIR}/embedded/${sym}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYM=${sym} -DIN=${file} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  set(${outvar} ${out} PARENT_SCOPE)
endfunction()

# Adds to the area library `lib` the index of the members of the top-level
# object `key` of its data file `file`, as `const MemberIndex <sym>` in the
# namespace jiv::embedded (`header`, from the source root, declares the type).
function(jiv_embed_members lib sym file key header)
  set(out ${CMAKE_BINARY_DIR}/embedded/${sym}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYM=${sym} -DIN=${file} -DOUT=${out} -DKEY=${key} -DHEADER=${header}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_members.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_members.cmake
    COMMENT "Indexing ${key} of ${file}")
  jiv_generated_sources(${lib} ${out})
endfunction()

# Builds the table tool `tool` from SOURCE on the area's reader objects READER and
# runs it over the data file INPUT (or several, passed in order) at build time,
# writing OUTPUT into the build's generated/ folder, so a table the reader refuses
# fails the build. Sets OUTVAR to the generated file.
function(jiv_table_tool tool)
  cmake_parse_arguments(T "" "SOURCE;READER;OUTPUT;COMMENT;OUTVAR" "INPUT" ${ARGN})
  add_executable(${tool} ${T_SOURCE})
  target_link_libraries(${tool} PRIVATE ${T_READER} jiv_base_codegen)
  jiv_use_pch(${tool})
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  set(out ${CMAKE_BINARY_DIR}/generated/${T_OUTPUT})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${tool} ${T_INPUT} ${out}
    DEPENDS ${tool} ${T_INPUT}
    COMMENT "${T_COMMENT}")
  set(${T_OUTVAR} ${out} PARENT_SCOPE)
endfunction()

# The environment every test runs in. CARGO_MANIFEST_DIR marks the process as
# launched by the build tool, so the live store fence refuses the operator's real
# stores even if a test points at them by mistake; the test main gives each test
# its own temporary HOME and state tree and sets the same marker again.
set(JIV_TEST_ENV "CARGO_MANIFEST_DIR=${CMAKE_SOURCE_DIR}")

# Tests that take five seconds or more (as measured, the longer of the plain and the
# sanitizer build). A suite takes about as long as its longest test when that one
# starts first, and ends late when a long one starts last, so these carry a ctest
# COST: ctest runs the costliest first even in a fresh tree that has no timings of
# an earlier run yet. A name that no longer exists is ignored.
#
# Those marked :wait spend their time waiting out a bound of the system (a tick, a
# read limit, a lock's or a child's timeout) on an idle processor. Every other test
# takes one slot of the "processors" resource while it runs; these take none, so a
# run given a resource spec of as many slots as the machine's processors, and more
# parallel jobs than that (make test does), runs them beside a full complement of
# the tests that compute. Without a resource spec ctest ignores the slots.
set(JIV_LONG_TESTS
  test_protocol_wire.FrameDoc.DenseFramesAreRefusedAtBothReadersAndLargeTextIsRead=54
  e2e_daemon_load_test.DaemonLoad.LargeFramesCostABoundedPeakAndGiveTheirMemoryBack=36
  e2e_daemon_frames_test.DaemonFrames.ASilentClientIsDroppedAfterTheReadLimit=30:wait
  e2e_claude_bg_test.ClaudeAgentLock.ASecondSpawnOrAskOfAHeldAgentGivesUpAfterThirtySeconds=30:wait
  test_graph_store.BacklogDb.StaleFenceIsRemovedAndALiveOneFailsTheOpen=30:wait
  test_daemon_reconcile.Pass.HungFrontEndIsKilledAtItsBound=20:wait
  e2e_registry_doors_test.RegistryCommit.ThousandsOfRowsAreCheckedWhole=19
  e2e_reports_test.SessionReportVerb.ReportsPastTheSpoolsCapKeepTheNewestAndAllOfThemReachTheDaemonInOrder=38
  e2e_door_fuzz_test.DoorFuzz.StandardInputDoorsAnswerEveryHostileInput=17
  test_journal_event_store.AppendEnvelope.StoreHeldPastTheRetriesEndsInTheLockedErrorAndALostRow=16:wait
  test_graph_store.SingleRowWrite.BusyStoreEndsInRefusalWithoutGateEvent=16:wait
  test_spawn_gate.SpawnGate.FullSlotsRefuseOrTimeOut=16
  test_daemon_probes.HostProbes.WorkerThatStaysIsSignalledOnlyWhenProvenOurs=15:wait
  test_drivers_opencode.ServeDaemon.FailedReadinessKillsTheStartedServer=15:wait
  test_registry_state.UpdateRegistry.ThousandsOfNewRowsKeepTheirIdsAndAreChecked=12
  test_drivers_codex_exec.CodexExecRun.AHungChildTimesOutAndALingeringOneIsKilledDuringReap=11:wait
  e2e_agent_stop_test.StopTest.HostsThatStayUpAreNotConfirmedAndTheRowsStayLive=11:wait
  test_hooks_entry.HookFuzz.StopAndAdaptersSurviveHostilePayloads=10
  test_daemon_stop.ClaudeStop.SurvivorsAreEndedOnlyWhenStillTheCapturedProcess=10:wait
  test_daemon_probes.HostProbes.WorkerIgnoringTermIsKilled=10:wait
  test_registry_state.UpdateRegistry.LockHeldPastItsBoundIsTheBusyErrorAndWritesNothing=10:wait
  test_drivers_codex.CodexDaemonEnsure.AMuteAppServerNeverPassesTheProbe=10:wait
  test_client_rpc.Client.ALockHolderThatNeverBindsIsUnresponsive=10:wait
  test_graph_store.WritePath.ALargeGraphLandsAsAWholePublishWouldStoreIt=10
  test_graph_store.BacklogShareSync.SeedSendsATableInTransactionsOfTwoHundredRowStatements=10
  test_graph_writes.ConcurrentWrites.NoUpdateIsLostOnAContestedRow=7
  test_drivers_run_frame.WaitWithGrace.ChildInOurOwnGroupIsNeverSignalled=7:wait
  e2e_agent_stop_test.StopTest.ClaudeCapturedProcessesDecideTheStop=7:wait
  e2e_claude_bg_test.ClaudeBgSpawn.AJobThatRecordsNoPromptIsReportedUnverified=6:wait
  test_drivers_claude.ClaudeSupervisorGuard.ASupervisorThatNeverComesUpIsWaitedForTwentyTimesSilently=6:wait
  test_graph_store.RowQueries.IdListsBeyondTheParameterLimitAreChunked=6
  test_journal_event_store.AppendEnvelope.StoreFreedDuringTheRetriesTakesTheEnvelope=5:wait
  e2e_state_verb_test.StateVerb.AWriterHoldingALegacyStoreLeavesItPendingAndTheRunSucceeds=5:wait
  e2e_registry_doors_test.RegistryStore.AStoreThatCameBackWithoutItsRowsSaysSoUntilTheyAreBack=5
  test_daemon_remove.PaneStop.TheHostedProcessIsKilledWithProof=5:wait
  test_home_state_migrate.StoreRelocation.AWriterHoldingTheLegacyStoreLeavesItPending=5:wait)

# The test programs of the plain build are linked without debug information: it is
# most of their size (80 MB of a program that links the whole system) and most of
# their link time, and a failing test reports its file and line itself. The sanitizer
# build keeps it, since its reports name file and line through it;
# -DJIV_TEST_DEBUG_INFO=ON keeps it in the plain build for a debugger session.
option(JIV_TEST_DEBUG_INFO "Keep debug information in the test programs of the plain build" OFF)

function(jiv_register_test tname)
  # The ThreadSanitizer tree builds only its own selection and runs each program
  # whole, in shards (cmake/tsan.cmake).
  jiv_tsan_shards(${tname} shards)
  if(shards EQUAL 0)
    set_target_properties(${tname} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  elseif(JIV_TSAN)
    jiv_tsan_register(${tname} ${shards})
    return()
  endif()
  if(NOT JIV_SANITIZE AND NOT JIV_TEST_DEBUG_INFO)
    target_link_options(${tname} PRIVATE -Wl,--strip-debug)
  endif()
  # Each program lists its tests right after it is linked, beside the rest of the
  # build, rather than every program one after another when ctest starts.
  gtest_discover_tests(${tname}
    TEST_PREFIX "${tname}."
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${JIV_TEST_ENV}")
  # ctest reads the listed tests when it starts (the listing also names them all in
  # ${tname}_TESTS); this file is read after them. A test's resource groups can only
  # be added to, so the ones that wait are left out here instead of cleared later.
  set(waiting "")
  set(costs "")
  foreach(entry IN LISTS JIV_LONG_TESTS)
    if(entry MATCHES "^${tname}\\.(.*)=([0-9]+)(:wait)?$")
      string(APPEND costs "set_tests_properties(\"${tname}.${CMAKE_MATCH_1}\" PROPERTIES COST ${CMAKE_MATCH_2})\n")
      if(CMAKE_MATCH_3)
        string(APPEND waiting " \"${tname}.${CMAKE_MATCH_1}\"")
      endif()
    endif()
  endforeach()
  set(text "set(_jiv_waiting${waiting})
foreach(_jiv_test IN LISTS ${tname}_TESTS)
  list(FIND _jiv_waiting \"\${_jiv_test}\" _jiv_at)
  if(_jiv_at EQUAL -1)
    set_tests_properties(\"\${_jiv_test}\" PROPERTIES RESOURCE_GROUPS processors:1)
  endif()
endforeach()
${costs}")
  set(props ${CMAKE_BINARY_DIR}/test_props/${tname}.cmake)
  file(CONFIGURE OUTPUT ${props} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
