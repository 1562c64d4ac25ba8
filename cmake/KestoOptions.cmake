# Warnings, hardening and sanitizers shared by every target of the project.

function(kesto_warnings target)
    # Designated initializers that leave optional members at their defaults are intended.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    if(KESTO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Only the GOST engine calls are deprecated in OpenSSL 3; pin the API level instead of
# scattering pragmas.
add_compile_definitions(OPENSSL_API_COMPAT=0x10100000L)

if(CMAKE_BUILD_TYPE MATCHES "Rel")
    add_compile_options(-fstack-protector-strong)
    add_compile_definitions(_FORTIFY_SOURCE=2)
    if(NOT APPLE)
        add_link_options(-Wl,-z,relro,-z,now)
    endif()
endif()

if(KESTO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # clang 14 cannot assemble coroutines (QCoro) with the function-pointer check.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options(-fno-sanitize=function)
    endif()
endif()

# The Objective-C++ files hold their Cocoa objects under automatic reference counting.
add_compile_options($<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Every layer includes headers by their path from the source root ("core/records.hpp").
function(kesto_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    kesto_warnings(${name})
endfunction()
