#include "core/caught_failure.hpp"

#include <utility>

#include "core/failure.hpp"

namespace kesto {
namespace {

// `read` of the failure when it is a `Failure`, else nullopt.
template <class Failure, class Read>
auto readAs(const std::exception_ptr& error, Read read)
    -> std::optional<decltype(read(std::declval<const Failure&>()))> {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return read(failure);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> failureCode(const std::exception_ptr& error) {
    return readAs<SignerFailure>(error,
                                 [](const SignerFailure& failure) { return failure.code(); });
}

std::optional<int> apiStatus(const std::exception_ptr& error) {
    return readAs<APIError>(error, [](const APIError& failure) { return failure.status(); });
}

bool isCancellation(const std::exception_ptr& error) {
    return readAs<Cancelled>(error, [](const Cancelled&) { return true; }).has_value();
}

} // namespace kesto
