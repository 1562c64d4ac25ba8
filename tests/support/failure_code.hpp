#pragma once

#include <functional>
#include <string>

#include "core/failure.hpp"

namespace kesto::testing {

// The code of the SignerFailure the body throws, so that tables of cases can compare codes.
inline std::string codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SignerFailure& failure) {
        return failure.code();
    }
    return "no SignerFailure";
}

} // namespace kesto::testing
