# Project-wide compile settings and helpers.

set(VARNO_WARNINGS -Wall -Wextra)

if(VARNO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VARNO_TSAN)
  # -Wno-tsan: Boost.Asio's fences draw a warning per instantiation; the
  # sanitizer still sees every access around them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(VARNO_FUZZ)
  # Library code is instrumented for coverage; each fuzz target links the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Boost 1.74's JSON parser of property trees includes the old boost/bind.hpp,
# which prints a deprecation note in every file that reads JSON; we use no
# bind placeholders, so keeping the old behaviour silences it.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS)

# Log lines name their call site by its path relative to the repository root
# (basis/log/Log.h strips this prefix at compile time).
add_compile_definitions(VARNO_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")

# Source files are compiled in batches of eight per translation unit: the
# shared headers (GoogleTest, fmt, Boost) are then parsed and their templates
# instantiated once per batch, which cuts the build time by more than half.
# File-local names must therefore be unique within a target.
option(VARNO_UNITY "Compile source files in batches" ON)
if(VARNO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "")
endif()

# A library of the project: its sources are every .cpp below src/ (explicit
# enough for one folder per layer), its public headers live under include/.
function(varno_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${VARNO_WARNINGS})
endfunction()

# One test executable per folder under tests/, each *_test.cpp a file of it.
function(varno_test_folder name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  varno_test_executable(${name} "${srcs}" ${ARGN})
endfunction()

# One test executable of the *_test.cpp files in this folder alone, not in
# its subfolders (which make executables of their own).
function(varno_test_files_here name)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  varno_test_executable(${name} "${srcs}" ${ARGN})
endfunction()

# The test executable `name` of the files `srcs` (a list), linked with the
# libraries that follow.
function(varno_test_executable name srcs)
  if(VARNO_TSAN)
    # The ThreadSanitizer build runs only the thread-stress tests (those whose
    # names hold "Stress" or "Concurren"), so it compiles only their files.
    set(stress_srcs)
    foreach(src IN LISTS srcs)
      file(STRINGS "${src}" hits REGEX "TEST(_F|_P)?\\([^)]*(Stress|Concurren)")
      if(hits)
        list(APPEND stress_srcs "${src}")
      endif()
    endforeach()
    set(srcs ${stress_srcs})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  add_dependencies(varno_tests ${name})
  target_compile_options(${name} PRIVATE ${VARNO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
