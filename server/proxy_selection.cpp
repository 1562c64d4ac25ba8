/*
 * Turns a platform's textual proxy answer into routes for libcurl and keeps such answers per URL
 * for a limited time. A selector passes its strings through routesFromAnswer, which yields at
 * least one route, so callers can loop without checking for an empty list. CachedProxySelection
 * keeps those lists in one map, and its mutex guards both lookup and refresh.
 */
#include "server/proxy_selection.hpp"

#include <string_view>

namespace kesto {
namespace {

constexpr std::string_view separator = "://";

} // namespace

std::string ProxyRoute::shown() const {
    if (direct()) {
        return "напрямую";
    }
    const auto schemeEnd = proxy.find(separator);
    if (schemeEnd == std::string::npos) {
        return proxy;
    }
    const auto hostStart = schemeEnd + separator.size();
    const auto at = proxy.rfind('@');
    if (at == std::string::npos || at < hostStart) {
        return proxy;
    }
    return proxy.substr(0, hostStart) + proxy.substr(at + 1);
}

std::vector<ProxyRoute> routesFromAnswer(const std::vector<std::string>& answer) {
    std::vector<ProxyRoute> routes;
    for (const auto& item : answer) {
        const auto schemeEnd = item.find(separator);
        if (schemeEnd == std::string::npos) {
            continue;
        }
        const auto scheme = item.substr(0, schemeEnd);
        const auto rest = item.substr(schemeEnd + separator.size());
        ProxyRoute route;
        if (scheme == "direct") {
            route.proxy.clear();
        } else if (scheme == "http" || scheme == "https") {
            route.proxy = item;
        } else if (scheme == "socks" || scheme == "socks5") {
            route.proxy = "socks5h://" + rest; // the proxy looks the name up, as a browser lets it
        } else if (scheme == "socks4" || scheme == "socks4a") {
            route.proxy = "socks4a://" + rest;
        } else {
            continue;
        }
        if (!route.direct() && rest.empty()) {
            continue;
        }
        routes.push_back(std::move(route));
    }
    if (routes.empty()) {
        routes.push_back(ProxyRoute{});
    }
    return routes;
}

std::shared_ptr<ProxySelector> systemProxySelector() {
    // A local static is initialised once even when threads race here; if making it throws, the
    // next call tries again.
    static const auto selector = makeSystemProxySelector();
    return selector;
}

CachedProxySelection::CachedProxySelection(std::shared_ptr<ProxySelector> selector)
    : selector_(std::move(selector)) {}

std::vector<ProxyRoute> CachedProxySelection::routes(const std::string& url) {
    // Read before the lock, so an entry stored by another thread during the wait may carry a later
    // time; the age is then negative and counts as fresh.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(url);
    if (found != entries_.end() && now - found->second.asked < maximumAge) {
        return found->second.routes;
    }
    // The lock stays held while the selector works, so threads wanting the same URL cause one
    // query, and callers for other URLs wait too. If select throws, the stored entry is left as it
    // was.
    auto answer = selector_->select(url);
    entries_[url] = Entry{answer, now};
    return answer;
}

void CachedProxySelection::forget(const std::string& url) {
    std::lock_guard lock(mutex_);
    entries_.erase(url);
}

} // namespace kesto
