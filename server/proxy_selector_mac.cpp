/*
 * Asks CFNetwork which proxies apply to a URL and writes them as the strings routesFromAnswer
 * parses. The select call copies the system settings, gets the proxy entries for the URL and lets
 * appendAnswer translate them in order; a PAC entry goes through runPac, whose result passes
 * through appendAnswer once more. References obtained by Create, Copy or Retain are released
 * through Released, while values read from dictionaries and arrays are borrowed. One mutex covers
 * a whole select and the PAC flag that source reads afterwards.
 */
#include "server/proxy_selection.hpp"

#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cctype>
#include <cstdio>
#include <mutex>

namespace kesto {
namespace {

// Owns one CoreFoundation reference for a scope. Null is accepted, because CFRelease itself
// crashes on it. Don't wrap a borrowed value, such as a CFDictionaryGetValue result, and don't
// copy the struct: either would release once too often.
struct Released {
    CFTypeRef object;
    ~Released() {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
};

// Gives a UTF-8 copy, or an empty string for null or a failed conversion, so a missing dictionary
// key reads as empty text.
std::string text(CFStringRef value) {
    if (value == nullptr) {
        return {};
    }
    // The maximum size is a worst case without the terminator, hence the extra byte; the buffer is
    // cut to the real length after the conversion.
    const CFIndex length =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(value), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(length), '\0');
    if (!CFStringGetCString(value, buffer.data(), length, kCFStringEncodingUTF8)) {
        return {};
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// Keeps letters, digits and "-._~" and escapes other bytes, so a ":" or "@" inside a user name or
// password is not read as a URL delimiter: "p@s" becomes "p%40s".
std::string percentEncoded(const std::string& value) {
    std::string encoded;
    // The unsigned type matters for bytes above 127: a negative value is invalid for isalnum and
    // would print as more than two hex digits.
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the terminator.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

// In seconds, for the whole PAC run and not for each pass of the run loop.
constexpr CFTimeInterval pacTimeout = 15;
const CFStringRef pacMode = CFSTR("com.kesto.signer.pac");

// Lives on the stack of runPac and is filled by pacFinished. A non-null array carries a reference
// that whoever calls runPac must release.
struct PacResult {
    bool done = false;
    CFArrayRef proxies = nullptr;
};

// Failure also sets done, with the array left null, so the waiting loop ends at once. The array is
// retained because it is lent to the callback and must outlive it.
void pacFinished(void* client, CFArrayRef proxies, CFErrorRef) {
    auto* result = static_cast<PacResult*>(client);
    result->done = true;
    if (proxies != nullptr) {
        result->proxies = static_cast<CFArrayRef>(CFRetain(proxies));
    }
}

// Runs the PAC file (by address or as text) in the system's own PAC engine, on this thread's
// run loop in a mode of its own, so nothing else of the thread runs meanwhile.
CFArrayRef runPac(CFDictionaryRef entry, CFURLRef target) {
    PacResult result;
    // Only the info pointer is set; no retain or release callbacks are needed, since the source is
    // invalidated before the result leaves scope.
    CFStreamClientContext context{0, &result, nullptr, nullptr, nullptr};
    CFRunLoopSourceRef source = nullptr;
    const auto type = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyTypeKey));
    if (CFEqual(type, kCFProxyTypeAutoConfigurationURL)) {
        auto pac =
            static_cast<CFURLRef>(CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey));
        source = CFNetworkExecuteProxyAutoConfigurationURL(pac, target, pacFinished, &context);
    } else {
        auto script = static_cast<CFStringRef>(
            CFDictionaryGetValue(entry, kCFProxyAutoConfigurationJavaScriptKey));
        source =
            CFNetworkExecuteProxyAutoConfigurationScript(script, target, pacFinished, &context);
    }
    if (source == nullptr) {
        return nullptr;
    }
    Released keep{source};
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, pacMode);
    const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + pacTimeout;
    // A pass may return after handling one source event while the script is still unfinished, so
    // done is checked again and the next pass gets only the time that remains.
    while (!result.done && CFAbsoluteTimeGetCurrent() < deadline) {
        CFRunLoopRunInMode(pacMode, deadline - CFAbsoluteTimeGetCurrent(), true);
    }
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, pacMode);
    // After a timeout the PAC run may still be pending; invalidating the source keeps a late
    // finish from writing into a result that no longer exists. The caller then gets null.
    CFRunLoopSourceInvalidate(source);
    return result.proxies;
}

// Appends to what the answer already holds, keeping the order of preference. Depth is 0 for the
// system's list and 1 for a PAC result; a null array adds nothing.
void appendAnswer(CFArrayRef proxies, CFURLRef target, std::vector<std::string>& answer,
                  bool& usedPac, int depth) {
    for (CFIndex i = 0; proxies != nullptr && i < CFArrayGetCount(proxies); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(proxies, i));
        const auto type = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyTypeKey));
        if (type == nullptr) {
            continue;
        }
        if (CFEqual(type, kCFProxyTypeNone)) {
            answer.emplace_back("direct://");
            continue;
        }
        if (CFEqual(type, kCFProxyTypeAutoConfigurationURL) ||
            CFEqual(type, kCFProxyTypeAutoConfigurationJavaScript)) {
            // Set before the run, so source names the PAC file even when it fails or times out.
            usedPac = true;
            if (depth == 0) { // a PAC answer names proxies, never another PAC file
                CFArrayRef fromPac = runPac(entry, target);
                Released keep{fromPac};
                appendAnswer(fromPac, target, answer, usedPac, depth + 1);
            }
            continue;
        }
        std::string scheme;
        // The HTTPS type means a proxy for https URLs, not one reached over TLS, so both types are
        // written as "http".
        if (CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS)) {
            scheme = "http";
        } else if (CFEqual(type, kCFProxyTypeSOCKS)) {
            scheme = "socks5";
        } else {
            continue;
        }
        const auto host =
            text(static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyHostNameKey)));
        int port = 0;
        if (auto number =
                static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kCFProxyPortNumberKey))) {
            CFNumberGetValue(number, kCFNumberIntType, &port);
        }
        // A missing port leaves 0, and such an entry cannot form a usable URL.
        if (host.empty() || port <= 0) {
            continue;
        }
        std::string credentials;
        const auto user =
            text(static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyUsernameKey)));
        // User "ann" with password "p@s" gives "ann:p%40s@"; without a password it gives "ann:@".
        if (!user.empty()) {
            credentials = percentEncoded(user) + ":" +
                          percentEncoded(text(static_cast<CFStringRef>(
                              CFDictionaryGetValue(entry, kCFProxyPasswordKey)))) +
                          "@";
        }
        answer.push_back(scheme + "://" + credentials + host + ":" + std::to_string(port));
    }
}

// The system's network settings (manual proxies, exceptions, PAC by address or WPAD) as
// CFNetwork evaluates them for the platform's own clients.
class CFNetworkSelector final : public ProxySelector {
public:
    std::vector<ProxyRoute> select(const std::string& url) override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> answer;
        CFDictionaryRef settings = CFNetworkCopySystemProxySettings();
        Released keepSettings{settings};
        CFURLRef target =
            CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(url.data()),
                                 static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8, nullptr);
        Released keepTarget{target};
        // With nothing to evaluate, the empty answer becomes a direct route, and usedPac_ keeps
        // the value of the previous call.
        if (settings == nullptr || target == nullptr) {
            return routesFromAnswer(answer);
        }
        CFArrayRef proxies = CFNetworkCopyProxiesForURL(target, settings);
        Released keepProxies{proxies};
        bool usedPac = false;
        appendAnswer(proxies, target, answer, usedPac, 0);
        usedPac_ = usedPac;
        return routesFromAnswer(answer);
    }

    std::string source() override {
        std::lock_guard lock(mutex_);
        return usedPac_ ? "файл PAC из настроек сети macOS"
                        : "настройки прокси в настройках сети macOS";
    }

private:
    std::mutex mutex_;
    // Guarded by mutex_. It describes the latest evaluated select, so source is meaningful only
    // after one.
    bool usedPac_ = false;
};

} // namespace

std::shared_ptr<ProxySelector> makeSystemProxySelector() {
    return std::make_shared<CFNetworkSelector>();
}

} // namespace kesto
