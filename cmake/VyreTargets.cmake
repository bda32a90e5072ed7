set(VYRE_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/source)
set(VYRE_WARNINGS -Wall -Wextra)

# Build speed. Each target compiles its sources in batches, one compiler run
# per batch, so the headers its files share are parsed, and the templates they
# use instantiated and compiled at -O2, once per batch instead of once per
# file: in batches of 32 a target's heaviest files cost about half of what
# they cost alone. The files of a batch share their file-local names: a clash
# is mended by a rename, or the file is set apart with
# SKIP_UNITY_BUILD_INCLUSION; scripts/lint-unity (a CTest test) lists clashes.
option(VYRE_UNITY_BUILD "Compile each target's sources in batches" ON)
# The sanitised clang build (the fuzzing one) spends 15 minutes and more on a
# batch of 32 of the heaviest files, so it keeps smaller batches that run side
# by side.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(vyre_batch_size 8)
else()
  set(vyre_batch_size 32)
endif()
set(VYRE_UNITY_BATCH_SIZE ${vyre_batch_size} CACHE STRING "Most sources in one batch")

# A batch of the heaviest files takes up to about 4.5 GiB while it compiles, so
# Ninja runs no more of them at once than the memory holds.
set(VYRE_COMPILE_MEMORY_MIB 4608 CACHE STRING "Memory one compile may take, which bounds the compiles run at once")
cmake_host_system_information(RESULT vyre_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR vyre_compile_jobs "${vyre_memory_mib} / ${VYRE_COMPILE_MEMORY_MIB}")
if(vyre_compile_jobs LESS 1)
  set(vyre_compile_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vyre_compile=${vyre_compile_jobs})

# The tests, their peer programs and the fuzz replays check the libraries,
# which keep the Release flags; their own code runs quickly enough unoptimised
# and compiles in a fifth less time. (Precompiled headers were measured and
# left out: g++ loads one of these targets' shared headers in about the time
# it parses them.)
set(VYRE_CHECK_OPTIMIZATION "-O0" CACHE STRING "Optimisation of the tests and fuzz replays in a Release build")

# vyre_build_fast(<target> <library|program|test>): batches for every kind, and
# the cheaper optimisation for the tests' own programs (tests, their peers,
# fuzz replays).
function(vyre_build_fast target kind)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
  list(LENGTH sources count)
  set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE vyre_compile)
  if(VYRE_UNITY_BUILD AND count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VYRE_UNITY_BATCH_SIZE})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ warns of a class (or a coroutine's frame) holding a type of an
      # anonymous namespace when the class is defined outside the main file,
      # where other files could include it. A batch includes each of its
      # files from a main file of its own and never reaches another, so the
      # warning would name every such class of a batch and none of them could
      # be shared.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(kind STREQUAL "test")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${VYRE_CHECK_OPTIMIZATION}>)
  endif()
endfunction()

function(vyre_add_subdirectories root)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vyre_library(<target> [DEPS <targets>...])
# A library made of every source file under the current folder. Headers are
# included by their path below source/ ("Platform/Foundation/Clock.hpp") or
# below source/Modules/ ("ProxyEngine/Traffic/TrafficStore.hpp").
function(vyre_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${VYRE_SOURCE_ROOT} ${VYRE_SOURCE_ROOT}/Modules)
  target_compile_options(${target} PRIVATE ${VYRE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vyre_build_fast(${target} library)
endfunction()

# vyre_program(<target> [OUTPUT_NAME <name>] [SOURCES <files>...] [DEPS <targets>...])
# Without SOURCES, every source file under the current folder.
function(vyre_program target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${VYRE_SOURCE_ROOT} ${VYRE_SOURCE_ROOT}/Modules)
  target_compile_options(${target} PRIVATE ${VYRE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  vyre_build_fast(${target} program)
endfunction()

# vyre_test(<target> DEPS <targets>...)
# One test program from every .cpp file in the current folder; each test case
# is its own CTest test, so `ctest -j` runs them in parallel.
function(vyre_test target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${VYRE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The folder of the test's fixtures, so the program also runs outside CTest.
  target_compile_definitions(${target} PRIVATE VYRE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  vyre_build_fast(${target} test)
endfunction()

# vyre_benchmark(<target> DEPS <targets>...)
function(vyre_benchmark target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${VYRE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  vyre_build_fast(${target} program)
endfunction()
