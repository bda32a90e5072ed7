# The clang build, which is the fuzzing build: libFuzzer coverage, ASan and
# UBSan on every target, and what clang 14 needs to compile this code with
# libstdc++ 12 and Asio 1.22. Included before any source folder, so the flags
# reach every library. A g++ build is left exactly as it is.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VYRE_FUZZ OFF)
  return()
endif()

option(VYRE_FUZZ "Build the libFuzzer targets of fuzz/ with sanitizers (clang only)" ON)

# libstdc++ 12 hides std::source_location from clang before 15: a stand-in.
string(APPEND CMAKE_CXX_FLAGS " -include ${PROJECT_SOURCE_DIR}/cmake/ClangCompat.hpp")
# Asio turns its coroutine support on for clang only with libc++.
target_compile_definitions(vyre_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)

if(VYRE_FUZZ)
  # -fsanitize=function breaks clang 14's backend on coroutines ("Cannot
  # represent a difference across sections"). Every UBSan report stops the
  # run, so the fuzzer counts it as a crash.
  set(VYRE_SANITIZERS address,undefined)
  set(flags -fsanitize=fuzzer-no-link,${VYRE_SANITIZERS} -fno-sanitize=function -fno-sanitize-recover=undefined
            -fno-omit-frame-pointer -g)
  add_compile_options(${flags})
  # llhttp was defined before this file: it needs the coverage most of all.
  target_compile_options(vyre_llhttp PRIVATE ${flags})
  add_link_options(-fsanitize=${VYRE_SANITIZERS} -fno-sanitize=function)
endif()
