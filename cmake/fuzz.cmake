# libFuzzer targets of the decoders, built with clang in a build folder of their own:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCAMPUS_FUZZ=ON -DCAMPUS_TESTS=OFF
# Every library of the program is instrumented for coverage and built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the system libraries (Boost, RE2, curl...) are linked as they are.
option(CAMPUS_FUZZ "build the libFuzzer targets (clang only)" OFF)
if(CAMPUS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CAMPUS_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  target_compile_options(campus_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(campus_flags INTERFACE -fsanitize=address,undefined)
  # The program itself is left to the ordinary build folders.
  set_target_properties(campus-download PROPERTIES EXCLUDE_FROM_ALL ON)
  add_subdirectory(fuzz)
endif()
