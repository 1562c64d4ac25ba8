# add_unit_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...]
#               [FIXTURES f ...])  (FIXTURES: CTest fixtures the tests require, e.g. softcsp)
find_package(GTest REQUIRED)
include(GoogleTest)

function(add_unit_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENV;FIXTURES" ${ARGN})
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
