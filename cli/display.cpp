#include "cli/display.hpp"

#include <ctime>

#include "core/phone.hpp"

namespace kesto::cli {
namespace {

std::string formatLocal(Date date, const char* format) {
    const auto seconds = static_cast<std::time_t>(unixSeconds(date));
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32] = {};
    const auto length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

} // namespace

std::string hiddenPhone(std::string_view login) {
    const auto digits = phoneDigits(login);
    if (digits.size() != 10) {
        return "***";
    }
    std::string masked = "+7 (***) ***-**-";
    masked += digits.substr(8);
    return masked;
}

std::string formatDay(Date date) {
    return formatLocal(date, "%d.%m.%Y");
}

std::string formatMoment(Date date) {
    return formatLocal(date, "%d.%m.%Y %H:%M:%S");
}

std::string shortThumbprint(std::string_view thumbprint) {
    return std::string(thumbprint.substr(0, 8)) + (thumbprint.size() > 8 ? "…" : "");
}

} // namespace kesto::cli
