/*
 * Gives libcurl an allocator that keeps each block's size in front of its data, so that freeing or
 * growing a block can overwrite it whole. The five callbacks belong together: release and
 * reallocate read that size, which a pointer from plain malloc does not have. A once-flag guards
 * the process-wide setup.
 */
#include "server/curl_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/bytes.hpp"

namespace kesto {
namespace {

// Each block starts with its size, so that it can be wiped whole; 16 bytes keep the alignment
// malloc gives.
constexpr std::size_t header = 16;

void* allocate(std::size_t size) {
    // Without this check a size near SIZE_MAX would wrap, and a tiny block would pass for a huge
    // one.
    if (size > SIZE_MAX - header) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(header + size));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    return block + header;
}

std::size_t sizeOf(void* data) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(data) - header, sizeof size);
    return size;
}

void release(void* data) {
    if (data == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(data) - header;
    // The size is read before the wipe zeroes the header too; a 100-byte request wipes 116 bytes.
    wipe(block, header + sizeOf(data));
    std::free(block);
}

void* reallocate(void* data, std::size_t size) {
    if (data == nullptr) {
        return allocate(size);
    }
    void* moved = allocate(size);
    if (moved == nullptr) {
        return nullptr; // the old block stays valid, as realloc leaves it
    }
    // Growing from 100 to 200 bytes copies 100, shrinking from 200 to 50 copies 50.
    std::memcpy(moved, data, std::min(size, sizeOf(data)));
    release(data);
    return moved;
}

void* allocateZeroed(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    void* data = allocate(count * size);
    if (data != nullptr) {
        std::memset(data, 0, count * size);
    }
    return data;
}

char* duplicate(const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    void* copy = allocate(length);
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
    }
    return static_cast<char*>(copy);
}

} // namespace

CURLcode initialiseCurlWithWipedMemory() {
    return curl_global_init_mem(CURL_GLOBAL_DEFAULT, allocate, release, reallocate, duplicate,
                                allocateZeroed);
}

void initialiseCurl() {
    static std::once_flag once;
    // A throw leaves the flag unset, so the next caller tries again.
    std::call_once(once, [] {
        if (initialiseCurlWithWipedMemory() != CURLE_OK) {
            throw std::bad_alloc();
        }
    });
}

} // namespace kesto
