# run-programs: every program and loadable module that runs in `make run`
# (services, supervisor, simulated board, sandbox, tools), without the test
# programs, so a first `make run` builds only what it starts. A test program
# is one made by pdu_gtest or named by pdu_test_program, any target in a test/ or tests/ folder, and any
# target whose name ends in _test, -test or _bench.
function(pdu_collect_run_programs dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(tests GLOBAL PROPERTY PDU_TEST_PROGRAMS)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  if(NOT "/${rel}/" MATCHES "/tests?/")
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY)$" AND NOT t IN_LIST tests
         AND NOT t MATCHES "(_test|-test|_bench)$")
        list(APPEND found ${t})
      endif()
    endforeach()
  endif()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pdu_collect_run_programs(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

pdu_collect_run_programs(${CMAKE_SOURCE_DIR} PDU_RUN_PROGRAMS)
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
foreach(t IN ITEMS reportfixture modbusd_bench modbusd_refserver relayd_bench)
  if(TARGET ${t})
    add_dependencies(bench-programs ${t})
  endif()
endforeach()
