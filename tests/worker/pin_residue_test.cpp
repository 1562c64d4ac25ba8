// The worker's sign path, run in this process, must free no block that still holds the PIN.
// Every C++ allocation of the process goes through the operators below, which look into each
// block as it is freed. The operators sit on top of malloc, so they work under the address
// sanitizer as well; blocks that C code frees with free() are not looked into.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "tests/worker/cms_support.hpp"
#include "worker/crypto_reply.hpp"
#include "worker/crypto_worker.hpp"

namespace {

// What the operators look for; set only while no other thread allocates.
std::atomic<bool> watching{false};
const unsigned char* watchedPin = nullptr;
std::size_t watchedLength = 0;
std::atomic<int> residues{0};

// A copy of the PIN, or the prefix a growing buffer held, starts with the PIN's first bytes.
// A short PIN only counts where a copy would be: at the block's start or after the JSON quote,
// and ending the block (`requested` is its size when the caller told it), a C string or the
// JSON text; otherwise a stray byte of a pointer could be taken for one.
void inspect(void* block, std::size_t requested = 0) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t size = ::malloc_usable_size(block);
    const std::size_t needle = std::min<std::size_t>(watchedLength, 8);
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (needle >= 4) {
        if (::memmem(bytes, size, watchedPin, needle) != nullptr) {
            residues.fetch_add(1);
        }
        return;
    }
    const std::size_t known = requested != 0 ? requested : size;
    for (std::size_t offset = 0; offset < 2 && offset + needle <= size; ++offset) {
        const std::size_t end = offset + needle;
        if (std::memcmp(bytes + offset, watchedPin, needle) == 0 &&
            (end == known || (end < size && (bytes[end] == 0 || bytes[end] == '"')))) {
            residues.fetch_add(1);
        }
    }
}

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return block;
    }
    throw std::bad_alloc();
}

void release(void* block, std::size_t requested = 0) noexcept {
    inspect(block, requested);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t size) noexcept {
    release(block, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
    release(block, size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t size, std::align_val_t) noexcept {
    release(block, size);
}
void operator delete[](void* block, std::size_t size, std::align_val_t) noexcept {
    release(block, size);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}

using namespace kesto;
using namespace kesto::testing;

namespace {

// An in-memory file holding the text, positioned at its start.
int memoryFile(const std::string& text) {
    const int fd = ::memfd_create("request", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// PIN bytes that hardly occur in anything else the sign path frees, none of them written as an
// escape in JSON, so that the request's text holds the PIN as it is. Not periodic, so that a
// PIN's tail never looks like its start.
std::string pinOfLength(std::size_t length) {
    static constexpr char alphabet[] = "~^`|{}";
    std::string pin;
    pin.reserve(length); // grown, it would free copies of its start before the watch begins
    for (std::size_t i = 0; i < length; ++i) {
        pin += alphabet[(i * i * 7 + i * 3 + length) % (sizeof alphabet - 1)];
    }
    return pin;
}

struct Outcome {
    int residues = 0;
    CryptoReply reply;
};

// Serves the sign request the application would send, watching every block freed meanwhile.
Outcome signWatched(const std::string& pin) {
    const auto certificate = readFile(fixtures() / "store" / "gost256.cer");
    const auto hash = sha1(certificate.data(), certificate.size());
    const Bytes document{'<', 'd', 'o', 'c', '/', '>'};
    // Written by hand into a buffer that never grows, and wiped before the watch begins, so
    // that no block of this test's own is taken for one of the worker's.
    std::string text;
    text.reserve(4096 + certificate.size() * 2);
    text += R"({"action":"sign","certificate":")" + base64Encode(certificate) + R"(","pin":")";
    text += pin;
    text += R"(","sha256":")" + digest(document) + R"(","thumbprint":")" +
            toHex(hash.data(), hash.size(), true) + R"(","xml":")" + base64Encode(document) +
            R"("})";
    const int input = memoryFile(text);
    wipe(text);
    const int output = ::memfd_create("reply", MFD_CLOEXEC);

    watchedPin = reinterpret_cast<const unsigned char*>(pin.data());
    watchedLength = pin.size();
    residues = 0;
    watching = true;
    (void)CryptoWorker::serve(input, output);
    watching = false;

    std::string reply(static_cast<std::size_t>(::lseek(output, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(::pread(output, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    ::close(input);
    ::close(output);
    return Outcome{residues.load(), decodeReply(reply)};
}

class PinResidue : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("SOFTCSP_STORE", (fixtures() / "store").c_str(), 1); }
};

// The token refuses these PINs: an accepted PIN would be the token's own, which it keeps in
// blocks of its own. The worker handles a refused PIN exactly as an accepted one up to the
// token's answer.
TEST_F(PinResidue, NoFreedBlockHoldsThePinOfAnyLength) {
    for (std::size_t length = 1; length <= 256; ++length) {
        auto pin = pinOfLength(length);
        const WipeOnExit wipePin(pin); // or a later length could find it in a reused block
        const auto outcome = signWatched(pin);
        EXPECT_EQ(outcome.reply.code.value_or("ok"), "TOKEN_PIN_REJECTED") << length;
        EXPECT_EQ(outcome.residues, 0) << "PIN length " << length;
    }
}

} // namespace
