# Test registration.
#
# pdu_add_test(NAME n COMMAND cmd... [LABELS unit|e2e] [NET] [NOSANDBOX]
#              [TIMEOUT s] [SANDBOX_ARGS args...])
#   Registers a CTest test. Unless NOSANDBOX is given the command runs inside
#   its own sandbox (sim/sandbox): private /home/system, /tmp, /run, /var/www,
#   /dev and IPC namespace; NET adds a private network namespace.
#
# pdu_test_program(target...)
#   Marks programs that only tests use (fixtures, probes), so `make run`
#   does not build them (cmake/RunPrograms.cmake).
#
# pdu_gtest(name SOURCES s... [LIBS l...] [LABELS ...] [NET] [NOSANDBOX] [TIMEOUT s])
#   Builds a GoogleTest program and registers it with pdu_add_test.
#
# In a cross build (cmake/toolchain-armhf.cmake) the test programs run under
# CMAKE_CROSSCOMPILING_EMULATOR, and the sandbox hands the programs they start
# to the same emulator.
#
# The long and busy tests' COST, PROCESSORS and least TIMEOUT come from
# cmake/TestCosts.cmake.
#
# A TIMEOUT is the limit on a calm machine. ctest stretches every one by the
# machine's slowness when it starts (cmake/ScaleTestTimeouts.cmake, the same
# figure the test kits take: PDU_TEST_SLOWNESS, else the load per core), so
# a crowded machine gives its tests longer instead of failing them.
#
# pdu_scaled_timeout(name)
#   Stretches the TIMEOUT of a test made with a plain add_test too
#   (pdu_add_test does it for its own).
# PDU_TEST_OPTIMIZE: the optimisation of the test programs and the test
# folders' libraries (cmake/RunPrograms.cmake applies it after every folder
# is added). In the sanitizer and cross builds the test code is compiled with
# -Og, which takes about a third of -O2's time under the sanitizers; what the
# tests exercise in the services' and libraries' own targets keeps the build
# type's optimisation. Empty keeps the build type's for the tests too.
if(PDU_SANITIZE OR CMAKE_CROSSCOMPILING)
  set(PDU_TEST_OPTIMIZE_DEFAULT -Og)
else()
  set(PDU_TEST_OPTIMIZE_DEFAULT "")
endif()
set(PDU_TEST_OPTIMIZE "${PDU_TEST_OPTIMIZE_DEFAULT}" CACHE STRING
  "Compiler optimisation flag of the test code (empty: the build type's)")

set(PDU_SANDBOX ${CMAKE_SOURCE_DIR}/sim/sandbox)
set(PDU_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)

function(pdu_add_test)
  # EMULATE: the command is a program of this build (pdu_gtest).
  cmake_parse_arguments(T "NET;NOSANDBOX;EMULATE" "NAME;TIMEOUT" "COMMAND;LABELS;SANDBOX_ARGS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(cmd ${T_COMMAND})
  if(T_EMULATE AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(PREPEND cmd ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  if(NOT T_NOSANDBOX)
    set(sbargs --build ${CMAKE_BINARY_DIR})
    if(T_NET)
      list(APPEND sbargs --net)
    endif()
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
      list(APPEND sbargs --emulator ${emulator})
    endif()
    set(cmd ${PDU_SANDBOX} ${sbargs} ${T_SANDBOX_ARGS} -- ${cmd})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "PDU_BUILD_DIR=${CMAKE_BINARY_DIR};PDU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  list(FIND PDU_TEST_COSTS ${T_NAME} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET PDU_TEST_COSTS ${at} seconds)
    math(EXPR at "${at} + 1")
    list(GET PDU_TEST_COSTS ${at} processors)
    math(EXPR least "${seconds} * 4")
    if(T_TIMEOUT LESS least)
      set(T_TIMEOUT ${least})
    endif()
    set_tests_properties(${T_NAME} PROPERTIES COST ${seconds} PROCESSORS ${processors} TIMEOUT ${T_TIMEOUT})
  endif()
  pdu_scaled_timeout(${T_NAME})
endfunction()

# Taken at the end of the test's folder, so a TIMEOUT set after registration
# counts; cmake/timeouts writes the list for ctest.
function(pdu_scaled_timeout name)
  # A deferred call reads its arguments when it runs: the name goes in now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _pdu_record_timeout [==[${name}]==])")
endfunction()

function(_pdu_record_timeout name)
  get_test_property(${name} TIMEOUT seconds)
  if(seconds)
    set_property(GLOBAL APPEND PROPERTY PDU_TEST_TIMEOUTS ${name} ${seconds})
  endif()
endfunction()

function(pdu_test_program)
  set_property(GLOBAL APPEND PROPERTY PDU_TEST_PROGRAMS ${ARGN})
endfunction()

function(pdu_gtest name)
  cmake_parse_arguments(T "NET;NOSANDBOX" "TIMEOUT" "SOURCES;LIBS;LABELS;SANDBOX_ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  pdu_test_program(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(extra EMULATE)
  if(T_NET)
    list(APPEND extra NET)
  endif()
  if(T_NOSANDBOX)
    list(APPEND extra NOSANDBOX)
  endif()
  if(T_TIMEOUT)
    list(APPEND extra TIMEOUT ${T_TIMEOUT})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  pdu_add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}> LABELS ${T_LABELS}
    SANDBOX_ARGS ${T_SANDBOX_ARGS} ${extra})
endfunction()
