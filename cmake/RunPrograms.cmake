# run-programs: every program and loadable module that runs in `make run`
# (services, supervisor, simulated board, sandbox, tools), without the test
# programs, so a first `make run` builds only what it starts. A test program
# is one made by pdu_gtest or named by pdu_test_program, any target in a test/ or tests/ folder, and any
# target whose name ends in _test, -test or _bench.
#
# The same walk collects the test targets (programs and the libraries of the
# test folders; not the benchmarks), which PDU_TEST_OPTIMIZE compiles lightly
# (cmake/PduTest.cmake).
function(pdu_collect_programs dir run_out test_out)
  set(found)
  set(test_found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(tests GLOBAL PROPERTY PDU_TEST_PROGRAMS)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(test_folder OFF)
  if("/${rel}/" MATCHES "/tests?/")
    set(test_folder ON)
  endif()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(t MATCHES "_bench$")
      continue()
    elseif(test_folder OR t IN_LIST tests OR t MATCHES "(_test|-test)$")
      list(APPEND test_found ${t})
    elseif(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY)$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pdu_collect_programs(${sub} more more_tests)
    list(APPEND found ${more})
    list(APPEND test_found ${more_tests})
  endforeach()
  set(${run_out} ${found} PARENT_SCOPE)
  set(${test_out} ${test_found} PARENT_SCOPE)
endfunction()

pdu_collect_programs(${CMAKE_SOURCE_DIR} PDU_RUN_PROGRAMS PDU_TEST_TARGETS)
add_custom_target(run-programs)
if(PDU_RUN_PROGRAMS)
  add_dependencies(run-programs ${PDU_RUN_PROGRAMS})
endif()

# bench-programs: the programs of `make run` and the tools and benchmark
# programs beside them (tools/webdbench writes its reports with
# reportfixture; services/modbusd/bench runs modbusd_bench and
# modbusd_refserver; relayd_bench). `make bench-build` builds it in build-run/.
add_custom_target(bench-programs)
add_dependencies(bench-programs run-programs)
set(PDU_BENCH_PROGRAMS reportfixture modbusd_bench modbusd_refserver relayd_bench)
foreach(t IN LISTS PDU_BENCH_PROGRAMS)
  if(TARGET ${t})
    add_dependencies(bench-programs ${t})
  endif()
endforeach()

# The test code's optimisation; the benchmark programs and their peers keep
# the build type's.
if(PDU_TEST_OPTIMIZE)
  foreach(t IN LISTS PDU_TEST_TARGETS)
    if(NOT t IN_LIST PDU_BENCH_PROGRAMS)
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS ${PDU_TEST_OPTIMIZE})
    endif()
  endforeach()
endif()
