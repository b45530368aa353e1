# libFuzzer build (PDU_FUZZ): clang only, in its own build folder (build-fuzz).
# The whole tree is compiled with coverage feedback and ASan/UBSan; only the
# harnesses of fuzz/ link the libFuzzer driver.
option(PDU_FUZZ "Build the libFuzzer harnesses of fuzz/ (clang)" OFF)
if(PDU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PDU_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(NOT PDU_FULL_DEBUG_INFO)
    add_compile_options(${PDU_LINES_DEBUG_INFO})
  endif()
endif()
