#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kesto {

// One way to a URL: through a proxy, or directly.
struct ProxyRoute {
    // libcurl's form, "http://[user:password@]host:port" or "socks5h://host:port"; empty for a
    // direct connection.
    std::string proxy;

    [[nodiscard]] bool direct() const noexcept { return proxy.empty(); }
    // The proxy's scheme, host and port without credentials, for messages and the diagnosis.
    [[nodiscard]] std::string shown() const;
    bool operator==(const ProxyRoute&) const = default;
};

// The system's answer to "how is this URL reached": its proxy settings, PAC file or
// environment, as the platform's own clients read them.
class ProxySelector {
public:
    virtual ~ProxySelector() = default;
    // The routes to try in order; never empty (a system without proxies answers "direct").
    [[nodiscard]] virtual std::vector<ProxyRoute> select(const std::string& url) = 0;
    // Where the answer comes from, in Russian, for the diagnosis.
    [[nodiscard]] virtual std::string source() = 0;
};

// A new selector of the platform: libproxy on Linux, CFNetwork on macOS.
[[nodiscard]] std::shared_ptr<ProxySelector> makeSystemProxySelector();
// The process's one platform selector, made on first use.
[[nodiscard]] std::shared_ptr<ProxySelector> systemProxySelector();

// The platform's textual answer ("direct://", "http://host:port", "PROXY"-less URLs) as routes;
// kinds libcurl cannot use are left out, and an answer left empty becomes "direct".
[[nodiscard]] std::vector<ProxyRoute> routesFromAnswer(const std::vector<std::string>& answer);

// Asks the selector once per URL and keeps the answer: a PAC file is not run for every poll.
// The answer is asked again once it is older than `maximumAge` or after `forget`, which the
// client calls when the service could not be reached (the network or its settings changed).
class CachedProxySelection {
public:
    // Running a PAC file costs a few milliseconds of CPU; once in five minutes keeps an idle
    // agent's cost flat.
    static constexpr std::chrono::minutes maximumAge{5};

    explicit CachedProxySelection(std::shared_ptr<ProxySelector> selector);

    [[nodiscard]] std::vector<ProxyRoute> routes(const std::string& url);
    void forget(const std::string& url);
    [[nodiscard]] ProxySelector& selector() const noexcept { return *selector_; }

private:
    struct Entry {
        std::vector<ProxyRoute> routes;
        std::chrono::steady_clock::time_point asked;
    };

    std::shared_ptr<ProxySelector> selector_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

} // namespace kesto
