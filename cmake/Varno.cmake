# Project-wide compile settings and helpers.

set(VARNO_WARNINGS -Wall -Wextra)

if(VARNO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VARNO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VARNO_FUZZ)
  # Library code is instrumented for coverage; each fuzz target links the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Log lines name their call site as the source path relative to the repository
# root without its extension ("basis/src/net/UDPSocket"). Each source file of a
# target gets that text as VARNO_LOG_SOURCE.
function(varno_log_source_names target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${dir}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REGEX REPLACE "\\.[^./]*$" "" rel "${rel}")
    set_property(SOURCE "${src}" DIRECTORY "${dir}" APPEND PROPERTY COMPILE_DEFINITIONS "VARNO_LOG_SOURCE=\"${rel}\"")
  endforeach()
endfunction()

# A library of the project: its sources are every .cpp below src/ (explicit
# enough for one folder per layer), its public headers live under include/.
function(varno_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${VARNO_WARNINGS})
  varno_log_source_names(${name})
endfunction()

# One test executable per folder under tests/, each *_test.cpp a file of it.
function(varno_test_folder name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${VARNO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  varno_log_source_names(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
