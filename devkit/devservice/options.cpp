#include "devkit/devservice/options.hpp"

#include <charconv>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kesto::devservice {
namespace {

template <class Number>
Number number(const std::string& option, const std::string& text, Number low, Number high) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        throw std::invalid_argument(option + " needs a number from " + std::to_string(low) +
                                    " to " + std::to_string(high));
    }
    return value;
}

std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

} // namespace

std::string usage() {
    return "usage: kesto-devservice [options]\n"
           "  --port N              port on 127.0.0.1 (default 8443; 0 picks a free one)\n"
           "  --tls-dir DIR         CA and server certificate, made when missing\n"
           "                        (default ./devservice-tls)\n"
           "  --sms-code CODE       send this six-digit code instead of random ones\n"
           "  --demo-documents N    documents enqueued for every newly paired device (default 0)\n"
           "  --lease-seconds S     how long a leased job waits for its outcome (default 300)\n"
           "  --platforms A,B       supportedPlatforms of new accounts (default macos,linux)\n"
           "  --help                this text\n";
}

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& option = arguments[index];
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        if (index + 1 >= arguments.size()) {
            throw std::invalid_argument(option.starts_with("--") ? option + " needs a value"
                                                                 : "unknown option " + option);
        }
        const std::string& value = arguments[++index];
        if (option == "--port") {
            options.port = number<int>(option, value, 0, 65535);
        } else if (option == "--tls-dir") {
            options.tlsDirectory = value;
        } else if (option == "--sms-code") {
            if (!std::regex_match(value, std::regex("[0-9]{6}"))) {
                throw std::invalid_argument("--sms-code needs six digits");
            }
            options.service.fixedSmsCode = value;
        } else if (option == "--demo-documents") {
            options.service.demoDocuments = number<int>(option, value, 0, 1000);
        } else if (option == "--lease-seconds") {
            options.service.leaseTime =
                std::chrono::duration<double>(number<int>(option, value, 1, 86400));
        } else if (option == "--platforms") {
            options.service.supportedPlatforms = commaList(value);
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    return options;
}

} // namespace kesto::devservice
