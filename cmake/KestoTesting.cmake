# add_unit_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...]
#               [FIXTURES f ...] [LINUX_ONLY])
# FIXTURES: CTest fixtures the tests require, e.g. softcsp. LINUX_ONLY: the test needs what only
# Linux has (/proc, prctl, memfd, the Secret Service); see kesto_linux_only_test.
find_package(GTest REQUIRED)
include(GoogleTest)

# Tests that need Linux: elsewhere they are not built, and each stays in CTest as a disabled
# test of that name labelled "linux-only", so that every run lists it as not run. (A gtest
# executable's discovered tests take one label list only, so on Linux they keep their layer's.)
function(kesto_linux_only_test name)
    set_property(TEST ${name} APPEND PROPERTY LABELS linux-only)
    if(APPLE)
        set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    endif()
endfunction()

function(add_unit_test name)
    cmake_parse_arguments(ARG "LINUX_ONLY" "" "SOURCES;LIBS;LABELS;ENV;FIXTURES" ${ARGN})
    if(ARG_LINUX_ONLY AND APPLE)
        # Still a target, so that the callers' definitions and dependencies apply; never built.
        add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
        add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E false)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
        kesto_linux_only_test(${name})
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    kesto_warnings(${name})
    # The test's environment goes through `env`: test discovery in this CMake splits a
    # list-valued ENVIRONMENT property into separate arguments.
    if(ARG_ENV)
        set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${ARG_ENV})
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABELS}"
                   TIMEOUT 600 FIXTURES_REQUIRED "${ARG_FIXTURES}")
endfunction()
