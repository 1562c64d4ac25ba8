# Configure-time checks of what the code assumes of the toolchain and of libcurl, so that a
# missing piece stops the configuration with one message instead of a wall of compile errors.

# kesto_require_stop_token(): std::jthread, std::stop_token and the stop-aware waits of
# std::condition_variable_any. Apple's library has them from Xcode 26 on.
function(kesto_require_stop_token)
    set(source ${CMAKE_BINARY_DIR}/kesto-checks/stop_token.cpp)
    file(WRITE ${source} [=[
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
int main() {
    std::stop_source source;
    std::stop_callback callback(source.get_token(), [] {});
    std::condition_variable_any wake;
    std::jthread thread([&](std::stop_token stop) {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        wake.wait(lock, stop, [] { return false; });
    });
    thread.request_stop();
}
]=])
    try_compile(compiled ${CMAKE_BINARY_DIR}/kesto-checks/stop_token ${source}
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
        LINK_LIBRARIES Threads::Threads
        OUTPUT_VARIABLE log)
    if(NOT compiled)
        string(REGEX MATCHALL "[^\n]*error[^\n]*" errors "${log}")
        list(JOIN errors "\n" errors)
        message(FATAL_ERROR
            "The C++ library of ${CMAKE_CXX_COMPILER} lacks std::jthread / std::stop_token "
            "(C++20 <stop_token>), which the background operations wait on. "
            "On macOS they come with Xcode 26 or newer: select it (xcode-select -s) and "
            "configure again. The compiler said:\n${errors}")
    endif()
endfunction()

# kesto_require_openssl_curl(): the libcurl found is built on OpenSSL 3, as the TLS set-up
# callback hands libcurl's SSL_CTX to OpenSSL calls. macOS's own libcurl is not.
function(kesto_require_openssl_curl)
    if(CMAKE_CROSSCOMPILING)
        return()
    endif()
    set(source ${CMAKE_BINARY_DIR}/kesto-checks/curl_tls.cpp)
    file(WRITE ${source} [=[
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
int main() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* tls = info->ssl_version != nullptr ? info->ssl_version : "none";
    std::printf("%s", tls);
    return std::strncmp(tls, "OpenSSL/3", 9) == 0 ? 0 : 1;
}
]=])
    try_run(ran compiled ${CMAKE_BINARY_DIR}/kesto-checks/curl_tls ${source}
        CXX_STANDARD 20
        LINK_LIBRARIES CURL::libcurl
        COMPILE_OUTPUT_VARIABLE compile_log
        RUN_OUTPUT_VARIABLE tls)
    if(NOT compiled)
        message(FATAL_ERROR "Could not build against libcurl (${CURL_LIBRARIES}):\n${compile_log}")
    endif()
    if(NOT ran EQUAL 0)
        message(FATAL_ERROR
            "libcurl ${CURL_VERSION_STRING} at ${CURL_LIBRARIES} uses TLS \"${tls}\", not "
            "OpenSSL 3. Point CMAKE_PREFIX_PATH at a libcurl built on OpenSSL 3 (on macOS one "
            "built from source, as .github/workflows/macos.yml does: Homebrew's curl links "
            "OpenSSL 4; with the environment variable the folders are joined with \":\").")
    endif()
    message(STATUS "libcurl ${CURL_VERSION_STRING} uses ${tls}")
endfunction()
