#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "devkit/devservice/service_state.hpp"

namespace kesto::devservice {

struct Options {
    int port = 8443; // 0: any free port
    std::filesystem::path tlsDirectory = "devservice-tls";
    ServiceConfig service;
    bool help = false;
};

// Reads the command line; throws std::invalid_argument with a readable message.
[[nodiscard]] Options parseOptions(const std::vector<std::string>& arguments);

[[nodiscard]] std::string usage();

} // namespace kesto::devservice
