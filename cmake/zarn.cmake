# zarn_library(<folder> [DEPS ...]): one static library per source folder, named zarn_<folder>,
# built from every .cpp directly in that folder. Sub-folders (platform/linux, platform/fake) make
# libraries of their own so that only the composition root links the Linux implementations.
function(zarn_library folder)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(zarn_${folder} STATIC ${sources})
    target_include_directories(zarn_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zarn_${folder} PUBLIC ${ARG_DEPS})
  else()
    add_library(zarn_${folder} INTERFACE)
    target_include_directories(zarn_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zarn_${folder} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zarn_test(<folder> DEPS ...): one GoogleTest executable per test folder, test_<folder>,
# built from every .cpp in tests/<folder>.
function(zarn_test folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${folder} ${sources})
  target_include_directories(test_${folder} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${folder} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${folder} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
