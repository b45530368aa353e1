# Read by ctest (not at configure time) through cmake/timeouts: stretches
# every test's TIMEOUT, its limit on a calm machine, by the machine's
# slowness as ctest starts. The figure is the test kits' (tests/kit):
# PDU_TEST_SLOWNESS when set, else the load per core ctest may use (the load
# average or the tasks ready to run now, the larger), between 2 and 10.
# cmake's math knows integers only: the figure is kept in hundredths.

function(_pdu_hundredths text out)
  if(text MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    set(whole ${CMAKE_MATCH_1})
    string(SUBSTRING "${CMAKE_MATCH_3}00" 0 2 part)
    math(EXPR value "${whole} * 100 + ${part}")
    set(${out} ${value} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(_pdu_slowness out)
  _pdu_hundredths("$ENV{PDU_TEST_SLOWNESS}" given)
  if(given)
    set(${out} ${given} PARENT_SCOPE)
    return()
  endif()
  set(slowness 100)
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS /proc/loadavg AND cores MATCHES "^[1-9][0-9]*$")
    file(READ /proc/loadavg loadavg)
    if(loadavg MATCHES "^([0-9.]+) [0-9.]+ [0-9.]+ ([0-9]+)/")
      _pdu_hundredths(${CMAKE_MATCH_1} load)
      math(EXPR running "(${CMAKE_MATCH_2} - 1) * 100")
      if(running GREATER load)
        set(load ${running})
      endif()
      math(EXPR slowness "${load} / ${cores}")
    endif()
  endif()
  # The load can rise after ctest starts (other suites started beside it),
  # and the limit is only the last resort against a test that hangs: it is
  # at least twice the calm figure.
  if(slowness LESS 200)
    set(slowness 200)
  elseif(slowness GREATER 1000)
    set(slowness 1000)
  endif()
  set(${out} ${slowness} PARENT_SCOPE)
endfunction()

_pdu_slowness(_pdu_slowness_hundredths)
set(_pdu_list ${PDU_TEST_TIMEOUTS})
while(_pdu_list)
  list(POP_FRONT _pdu_list _pdu_name _pdu_seconds)
  math(EXPR _pdu_seconds "(${_pdu_seconds} * ${_pdu_slowness_hundredths} + 99) / 100")
  set_tests_properties(${_pdu_name} PROPERTIES TIMEOUT ${_pdu_seconds})
endwhile()
