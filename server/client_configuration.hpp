#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/proxy_selection.hpp"

namespace kesto {

// How the HTTPS client reaches the service. The defaults are the product's; tests shorten the
// time-outs and point the origin at a loopback server with its own CA.
struct ClientConfiguration {
    // "https://" and a host (and port), no trailing slash.
    std::string origin;
    // PEM file of CA certificates trusted in addition to the system's; empty for none.
    std::string extraCAFile;
    // Whether the file was asked for explicitly; a built-in path may simply not exist.
    bool extraCAFileNamed = true;
    // How the system reaches the origin; null for the platform's own selection.
    std::shared_ptr<ProxySelector> proxies;
    // Longest wait for more data.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(25)};
    // Longest time for one whole exchange.
    std::chrono::milliseconds exchangeTimeout{std::chrono::seconds(35)};
    // Keep connections open between calls so that a poll does not pay a TLS handshake.
    bool reuseConnections = true;

    // The origin and the extra CA from the settings, product time-outs.
    [[nodiscard]] static ClientConfiguration fromSettings();
};

} // namespace kesto
