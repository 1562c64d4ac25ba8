#include "server/proxy_selection.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <proxy.h>

namespace kesto {
namespace {

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The desktop whose settings libproxy reads, by the same signs it looks for.
bool gnomeSession() {
    const char* session = variable("DESKTOP_SESSION");
    return variable("GNOME_DESKTOP_SESSION_ID") != nullptr ||
           (session != nullptr &&
            (std::strcmp(session, "gnome") == 0 || std::strcmp(session, "gnome-wayland") == 0));
}

bool kdeSession() {
    return variable("KDE_FULL_SESSION") != nullptr;
}

// libproxy reads the desktop's settings (GNOME through GSettings, KDE through KConfig), PAC
// files (run by its JavaScript engine, which offers a PAC file nothing beyond PAC's own
// functions), WPAD and the environment, in the order the desktop's own programs do.
class LibproxySelector final : public ProxySelector {
public:
    LibproxySelector() : factory_(px_proxy_factory_new()) {
        if (factory_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    // The factory is never freed: freeing it unloads the PAC engine (JavaScriptCore), which
    // cannot be loaded again in the same process, so the next factory's PAC run would crash.
    ~LibproxySelector() override = default;
    LibproxySelector(const LibproxySelector&) = delete;
    LibproxySelector& operator=(const LibproxySelector&) = delete;

    std::vector<ProxyRoute> select(const std::string& url) override {
        std::vector<std::string> answer;
        {
            std::lock_guard lock(mutex_);
            char** proxies = px_proxy_factory_get_proxies(factory_, url.c_str());
            for (char** item = proxies; item != nullptr && *item != nullptr; ++item) {
                answer.emplace_back(*item);
            }
            px_proxy_factory_free_proxies(proxies);
        }
        return routesFromAnswer(answer);
    }

    std::string source() override {
        if (gnomeSession()) {
            return "настройки прокси GNOME";
        }
        if (kdeSession()) {
            return "настройки прокси KDE";
        }
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
            if (const char* value = variable(name)) {
                return std::strncmp(value, "pac+", 4) == 0
                           ? "файл PAC из переменной окружения " + std::string(name)
                           : "переменная окружения " + std::string(name);
            }
        }
        return "системные настройки прокси (libproxy)";
    }

private:
    std::mutex mutex_;
    pxProxyFactory* factory_;
};

} // namespace

// Each selector keeps its libproxy factory to the end of the process; the product makes one.
std::shared_ptr<ProxySelector> makeSystemProxySelector() {
    return std::make_shared<LibproxySelector>();
}

} // namespace kesto
