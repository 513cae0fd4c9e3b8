# Helpers that keep every folder's CMakeLists.txt to a few lines.
#
# kelvo_library(<target> SOURCES ... [DEPS ...])
#   A static library rooted at the repository's top folder for includes, so
#   headers are included as "api-types/session.h", "core/db/db.h", ...
#
# kelvo_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with CTest. Tests get the environment
#   variable KELVO_TEST_FIXTURES pointing at the shared fixtures folder and
#   KELVO_CORE_BIN at the built kelvo-core binary (when it exists), and link
#   the shared helpers of testing/support. Under KELVO_SANITIZE the timeout
#   is four times as long.
#
# kelvo_bench(<name> SOURCES ... [DEPS ...])
#   A Google Benchmark executable; never run by CTest. Links testing/support.

function(kelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(kelvo_test name)
  if(NOT KELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  # Most of a test file's compile time goes to parsing the same headers
  # (GoogleTest, Boost.JSON, Asio) and to optimising code that only checks
  # results: test files are compiled in batches, at -O1. Names at file scope
  # must therefore differ between the test files of one executable.
  set(sources ${ARG_SOURCES})
  if(KELVO_TEST_BATCH GREATER 1)
    kelvo_test_batches(${name} sources)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvo_testing_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KELVO_TEST_FIXTURES="${KELVO_TEST_FIXTURES}"
    KELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVO_CORE_BIN="${PROJECT_BINARY_DIR}/core-bin/kelvo-core")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(KELVO_SANITIZE)
    # Sanitized code runs several times slower.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  if(KELVO_TEST_BATCH GREATER 1)
    # A batch includes its test files, so GCC takes them for headers and
    # warns of every coroutine frame that holds a type of the file's
    # anonymous namespace; outside a batch the same code is silent.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_compile_options(${name} PRIVATE -O1)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kelvo_test_batches(<name> <sources-var>)
#   Replaces the test files in <sources-var> by batch files of
#   KELVO_TEST_BATCH files each, written into the build folder, that include
#   them by their path from the repository's top folder: the same batch
#   reads the same in every checkout, so the compiler cache serves it to a
#   fresh clone too (CMake's own unity files name their files by absolute
#   path). The test files stay listed, as headers.
function(kelvo_test_batches name var)
  set(out)
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS ${var})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(NOT src MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\.")
      list(APPEND out ${src})
      continue()
    endif()
    set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND out ${src})
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL KELVO_TEST_BATCH)
      file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp CONTENT "${batch}" @ONLY)
      list(APPEND out ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp CONTENT "${batch}" @ONLY)
    list(APPEND out ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp)
  endif()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

function(kelvo_bench name)
  if(NOT KELVO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvo_testing_support benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KELVO_TEST_FIXTURES="${KELVO_TEST_FIXTURES}"
    KELVO_CORE_BIN="${PROJECT_BINARY_DIR}/core-bin/kelvo-core")
endfunction()

# Adds every immediate sub-folder of the current folder that has a
# CMakeLists.txt, in name order, so that new components need no edit here.
function(kelvo_add_subdirectories)
  # CONFIGURE_DEPENDS: a folder added later is picked up by the next build
  # without re-running CMake by hand.
  file(GLOB children CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
