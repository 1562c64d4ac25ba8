# cmake -DOUTPUT=web_files_data.cpp -DFILES="a;b" -P embed_web_files.cmake: writes a source
# that holds each file's bytes, so the service needs no files beside it at run time.
set(table "")
set(arrays "")
set(index 0)
foreach(path IN LISTS FILES)
    get_filename_component(name "${path}" NAME)
    get_filename_component(extension "${path}" LAST_EXT)
    if(extension STREQUAL ".html")
        set(type "text/html; charset=utf-8")
    elseif(extension STREQUAL ".js")
        set(type "text/javascript; charset=utf-8")
    elseif(extension STREQUAL ".css")
        set(type "text/css; charset=utf-8")
    else()
        message(FATAL_ERROR "no content type for ${name}")
    endif()
    file(READ "${path}" bytes HEX)
    string(LENGTH "${bytes}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
    string(APPEND arrays "constexpr unsigned char file${index}[] = {${bytes}};\n")
    string(APPEND table "    {\"${name}\", \"${type}\", file${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from devkit/devservice/web/ by embed_web_files.cmake.
#include <cstddef>

namespace kesto::devservice::generated {

struct EmbeddedFile {
    const char* name;
    const char* type;
    const unsigned char* bytes;
    std::size_t size;
};

${arrays}
extern const EmbeddedFile webFiles[] = {
${table}    {nullptr, nullptr, nullptr, 0},
};

} // namespace kesto::devservice::generated
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
