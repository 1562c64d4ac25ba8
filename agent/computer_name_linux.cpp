#include "agent/computer_name.hpp"

#include <climits>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace kesto {

std::optional<std::string> computerName() {
    std::ifstream file("/etc/machine-info", std::ios::binary);
    if (file) {
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        if (auto pretty = prettyHostname(text)) {
            return pretty;
        }
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        return std::string(host);
    }
    return std::nullopt;
}

} // namespace kesto
