#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kesto {

using Bytes = std::vector<std::uint8_t>;

// Overwrites memory with zeros in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(Bytes& bytes) noexcept {
    wipe(bytes.data(), bytes.size());
}
inline void wipe(std::string& text) noexcept {
    wipe(text.data(), text.size());
}

// Wipes a buffer when it goes out of scope, on every path.
template <class Buffer> class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
    ~WipeOnExit() { wipe(buffer_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& buffer_;
};

[[nodiscard]] std::string toHex(const std::uint8_t* data, std::size_t size, bool upper);
// The value of one hexadecimal digit of either case, or -1.
[[nodiscard]] int hexDigitValue(char c) noexcept;
[[nodiscard]] inline std::string toHex(const Bytes& bytes, bool upper) {
    return toHex(bytes.data(), bytes.size(), upper);
}

} // namespace kesto
