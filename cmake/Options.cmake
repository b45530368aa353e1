# Warnings and sanitizers for every target of the tree.
option(PDU_WERROR "Treat warnings as errors" OFF)
option(PDU_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
option(PDU_TSAN "Build with the thread sanitizer" OFF)
# The sanitizer and fuzzing builds keep line tables only: their reports and
# stack traces still name file and line, and the tree compiles in about two
# thirds of the time that full debug information takes. ON keeps all of it
# (gdb with local variables).
option(PDU_FULL_DEBUG_INFO "Full debug information in the sanitizer and fuzzing builds" OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(PDU_LINES_DEBUG_INFO -gline-tables-only)
else()
  set(PDU_LINES_DEBUG_INFO -g1)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(PDU_WERROR)
  add_compile_options(-Werror)
endif()
if(PDU_SANITIZE AND PDU_TSAN)
  message(FATAL_ERROR "PDU_SANITIZE and PDU_TSAN cannot be combined: use one build folder for each")
endif()
if(PDU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(NOT PDU_FULL_DEBUG_INFO)
    add_compile_options(${PDU_LINES_DEBUG_INFO})
  endif()
  # UBSan's reports follow UBSAN_OPTIONS' log_path too (see the source).
  add_library(pdu_ubsan_log OBJECT ${CMAKE_CURRENT_LIST_DIR}/ubsan_log_path.cpp)
  link_libraries(pdu_ubsan_log)
endif()
if(PDU_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(NOT PDU_FULL_DEBUG_INFO)
    add_compile_options(${PDU_LINES_DEBUG_INFO})
  endif()
  # std::timed_mutex's timed locks as the sanitizer sees them (see the source).
  add_library(pdu_tsan_clocklock OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_clocklock.cpp)
  link_libraries(pdu_tsan_clocklock)
endif()

# ccache, when installed. Paths under the source tree (the build folders lie
# in it) are hashed and passed relative to the build folder, and the build
# folder's own path is not hashed, so another checkout of the same sources (a
# worktree, a CI clone) compiles from the same cache entries. Line tables
# and sanitizer reports name the sources relative to the build folder.
find_program(CCACHE_PROGRAM ccache)
find_program(PDU_ENV_PROGRAM env)
if(CCACHE_PROGRAM AND PDU_ENV_PROGRAM)
  set(launcher ${PDU_ENV_PROGRAM} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
