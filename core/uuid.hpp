#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

// A UUID: written in upper case in local files, lower case on the wire, read in either case.
class Uuid {
public:
    Uuid() = default; // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

    // Accepts only the 36-character hyphenated form, hex digits in either case.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    // A version-4 UUID from the cryptographic random source; throws "RANDOM_FAILED".
    [[nodiscard]] static Uuid random();

    [[nodiscard]] std::string upper() const;
    [[nodiscard]] std::string lower() const;
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace kesto
