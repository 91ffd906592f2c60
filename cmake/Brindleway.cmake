# Helpers shared by every module: one call adds a program or a test.

# The version marker that the file-version reader finds in any of our executables.
set(BRINDLEWAY_VERSION_MARKER_SOURCE ${CMAKE_BINARY_DIR}/generated/version_marker.c)
file(WRITE ${BRINDLEWAY_VERSION_MARKER_SOURCE}
    "__attribute__((used)) const char brindleway_version_marker[] = \"BRINDLEWAY_FILE_VERSION=${PROJECT_VERSION}\";\n")

# brindleway_add_program(<target> OUTPUT <file name> SOURCES ... LIBS ...)
function(brindleway_add_program target)
    cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES} ${BRINDLEWAY_VERSION_MARKER_SOURCE})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    if(ARG_OUTPUT)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT} SUFFIX "")
    endif()
endfunction()

# brindleway_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable per module; every case is registered with CTest.
function(brindleway_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    # Tests carry the version marker too, so code reading its own file version behaves as in the programs.
    add_executable(${name} ${ARG_SOURCES} ${BRINDLEWAY_VERSION_MARKER_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} bw_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    # One variable only: the discovery writes each list element as an argument of its own. Tests
    # find the programs beside their own executable in build/bin.
    list(APPEND props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    # A parameterized case is named by its parameter's name alone (the name function beside each
    # INSTANTIATE_TEST_SUITE_P), not by its printed value: a value's bytes hold pointers, which
    # differ from build to build, so such a name could be neither followed nor run again.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()
