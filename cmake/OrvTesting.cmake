include(GoogleTest)

# orv_add_test_binary(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per component; CTest discovers its tests when it runs them, so a
# sanitizer build never runs the binary at build time. Tests run from the binary's folder
# and find fixtures through ORV_SOURCE_DIR / ORV_SHARED_DIR. Instance metadata is off: a test that
# makes a default-chain profile must never reach out to the link-local metadata address.
function(orv_add_test_binary)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # A test binary is the host of what it tests: the shared host layer provides the host functions the
  # libraries call (the plug-in module leaves them undefined for the process that loads it).
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orvaneserver GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORV_SHARED_DIR="${ORV_SHARED_DIR}"
    ORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true")
endfunction()
