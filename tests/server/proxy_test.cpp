// The client reaches the service the way the system's proxy settings say, through a real proxy
// (tinyproxy) on loopback, and trusts what the platform and the organisation's CA file trust.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/failure.hpp"
#include "server/api_client.hpp"
#include "server/proxy_selection.hpp"
#include "tests/server/proxy_process.hpp"
#include "tests/server/service_fixture.hpp"
#include "tests/server/system_proxy_settings.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using kesto::testing::ProxyProcess;
using kesto::testing::SystemProxySettings;

namespace {

class CountingSelector final : public ProxySelector {
public:
    std::vector<ProxyRoute> select(const std::string&) override {
        ++asked;
        return {ProxyRoute{"http://127.0.0.1:3128"}};
    }
    std::string source() override { return "test"; }
    int asked = 0;
};

class DirectSelector final : public ProxySelector {
public:
    std::vector<ProxyRoute> select(const std::string&) override { return {ProxyRoute{}}; }
    std::string source() override { return "test"; }
};

TEST(ProxyRoutes, PlatformAnswersBecomeRoutesInTheirOrder) {
    const struct {
        std::vector<std::string> answer;
        std::vector<std::string> routes; // "" for direct
    } cases[] = {
        {{"direct://"}, {""}},
        {{}, {""}},
        {{"http://127.0.0.1:1", "http://u:p@proxy:8080", "direct://"},
         {"http://127.0.0.1:1", "http://u:p@proxy:8080", ""}},
        {{"socks://proxy:1080", "socks4://proxy:1080"},
         {"socks5h://proxy:1080", "socks4a://proxy:1080"}},
        {{"wpad://", "ftp://proxy:21", "http://"}, {""}},
    };
    for (const auto& item : cases) {
        std::vector<std::string> routes;
        for (const auto& route : routesFromAnswer(item.answer)) {
            routes.push_back(route.proxy);
        }
        EXPECT_EQ(routes, item.routes) << ::testing::PrintToString(item.answer);
    }
    EXPECT_EQ(ProxyRoute{"http://user:pass@proxy:8080"}.shown(), "http://proxy:8080");
}

TEST(ProxySelectionCache, AsksOncePerURLUntilARouteFails) {
    auto selector = std::make_shared<CountingSelector>();
    CachedProxySelection selection(selector);
    for (int i = 0; i < 5; ++i) {
        (void)selection.routes("https://kesto.test/api/remote-signing");
    }
    EXPECT_EQ(selector->asked, 1);
    (void)selection.routes("https://kesto.test/api/kesto-id/auth");
    EXPECT_EQ(selector->asked, 2);
    selection.forget("https://kesto.test/api/remote-signing");
    (void)selection.routes("https://kesto.test/api/remote-signing");
    EXPECT_EQ(selector->asked, 3);
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ProxyProcess::installed()) {
            GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
        }
    }

    // The service's configuration, reaching it the way the current settings say.
    ClientConfiguration throughSystem() const {
        auto configuration = service.configuration();
        configuration.proxies = makeSystemProxySelector();
        return configuration;
    }

    static std::string poll(const ClientConfiguration& configuration) {
        APIClient client(configuration);
        return kesto::testing::outcomeOf([&] {
            (void)client.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
        });
    }

    int servicePort() const { return std::stoi(service.server.origin().substr(18)); }

    kesto::testing::TemporaryDirectory folder;
    kesto::testing::ServiceFixture service;
};

TEST_F(ProxyTest, FollowsTheEnvironmentAndGnomesSettings) {
    const struct {
        const char* name;
        std::function<void(SystemProxySettings&, const ProxyProcess&)> set;
        const char* source;
    } cases[] = {
        {"environment",
         [](auto& settings, const auto& proxy) {
             settings.environment("http://" + proxy.hostPort());
         },
         "переменная окружения https_proxy"},
        {"GNOME by hand",
         [](auto& settings, const auto& proxy) { settings.gnomeManual("127.0.0.1", proxy.port()); },
         "настройки прокси GNOME"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const ProxyProcess proxy(folder.path() / item.name);
        SystemProxySettings settings(folder.path() / item.name);
        item.set(settings, proxy);
        const auto configuration = throughSystem();
        EXPECT_EQ(configuration.proxies->source(), item.source);
        EXPECT_EQ(poll(configuration), "ok");
        EXPECT_EQ(proxy.tunnelsTo(servicePort()), 1);
    }
}

// A PAC file served on loopback, named by GNOME's settings and by the environment: its first
// proxy is down, so the second one carries the request.
TEST_F(ProxyTest, TriesAPacFilesProxiesInOrder) {
    const ProxyProcess proxy(folder.path() / "proxy");
    const int down = kesto::testing::closedPort();
    const kesto::testing::PacServer pac(
        "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + std::to_string(down) +
        "; PROXY " + proxy.hostPort() + "; DIRECT\"; }");
    for (const bool gnome : {true, false}) {
        SCOPED_TRACE(gnome ? "GNOME" : "environment");
        SystemProxySettings settings(folder.path() / (gnome ? "gnome" : "env"));
        if (gnome) {
            settings.gnomeAutomatic(pac.url());
        } else {
            settings.environment("pac+" + pac.url());
        }
        const auto configuration = throughSystem();
        const auto routes = configuration.proxies->select(service.server.origin() + "/");
        ASSERT_EQ(routes.size(), 3u);
        EXPECT_EQ(routes[0].proxy, "http://127.0.0.1:" + std::to_string(down));
        EXPECT_EQ(routes[1].proxy, "http://" + proxy.hostPort());
        EXPECT_TRUE(routes[2].direct());
        const int before = proxy.tunnelsTo(servicePort());
        EXPECT_EQ(poll(configuration), "ok");
        EXPECT_EQ(proxy.tunnelsTo(servicePort()), before + 1);
    }
}

// The PAC engine is a JavaScript sandbox: nothing a script could reach the computer through.
TEST_F(ProxyTest, APacFileRunsWithNothingButPacsFunctions) {
    const kesto::testing::PacServer pac(R"(
        function FindProxyForURL(url, host) {
            var reach = ["require", "process", "load", "read", "readFile", "readline", "run",
                         "system", "os", "std", "Java", "Packages", "XMLHttpRequest", "fetch",
                         "importScripts", "Deno", "Bun", "window", "document"];
            for (var i = 0; i < reach.length; i++) {
                if (typeof this[reach[i]] !== "undefined") return "PROXY leak." + reach[i] + ":1";
            }
            if (typeof dnsResolve !== "function" || !isPlainHostName("kesto")) return "PROXY nopac:1";
            return "PROXY sandboxed:1";
        })");
    SystemProxySettings settings(folder.path());
    settings.environment("pac+" + pac.url());
    const auto routes = makeSystemProxySelector()->select("https://kesto.test/");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].proxy, "http://sandboxed:1");
}

TEST_F(ProxyTest, EachRefusalOfTheProxyHasItsOwnFailure) {
    const int down = kesto::testing::closedPort();
    const struct {
        const char* name;
        ProxyProcess::Options options;
        const char* credentials;
        std::string expected;
    } cases[] = {
        {"right credentials", {"kesto", "s3cret", 0}, "kesto:s3cret@", "ok"},
        {"wrong credentials", {"kesto", "s3cret", 0}, "kesto:wrong@", "PROXY_AUTH_REQUIRED"},
        {"no credentials", {"kesto", "s3cret", 0}, "", "PROXY_AUTH_REQUIRED"},
        {"tunnel forbidden", {"", "", down}, "", "PROXY_REFUSED"},
    };
    std::size_t served = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const ProxyProcess proxy(folder.path() / item.name, item.options);
        SystemProxySettings settings(folder.path() / item.name);
        settings.environment(std::string("http://") + item.credentials + proxy.hostPort());
        EXPECT_EQ(poll(throughSystem()), item.expected);
        served += item.expected == "ok" ? 1 : 0;
    }
    SystemProxySettings settings(folder.path() / "down");
    settings.environment("http://127.0.0.1:" + std::to_string(down));
    EXPECT_EQ(poll(throughSystem()), "PROXY_UNREACHABLE");
    EXPECT_EQ(service.server.received().size(), served);
}

std::string descriptionOf(const ClientConfiguration& configuration) {
    try {
        APIClient client(configuration);
        (void)client.call("remote", Json{{"action", "poll"}}, std::nullopt, {});
        return "ok";
    } catch (const SignerFailure& failure) {
        return failure.code() + ": " + failure.errorDescription();
    }
}

// The development service stands in for a TLS-inspecting gateway: its CA is no public one.
TEST(OrganisationTrust, TheCAFileDecidesAndNamesTheIssuerWhenAbsent) {
    const kesto::testing::ServiceFixture service;
    kesto::testing::TemporaryDirectory folder;
    const auto writable = folder.path() / "writable.pem";
    std::filesystem::copy_file(service.pki.caFile(), writable);
    ::chmod(writable.c_str(), 0666);
    const auto empty = folder.path() / "empty.pem";
    std::ofstream(empty) << "no certificate here\n";

    const struct {
        const char* name;
        std::string file;
        bool named;
        std::string expectedStart;
    } cases[] = {
        {"organisation's file", service.pki.caFile().string(), true, "ok"},
        {"no file", "", true, "TLS_UNTRUSTED"},
        {"built-in place, nothing there", (folder.path() / "none.pem").string(), false,
         "TLS_UNTRUSTED"},
        {"named but missing", (folder.path() / "none.pem").string(), true, "CA_FILE_REFUSED"},
        {"writable by others", writable.string(), true, "CA_FILE_REFUSED"},
        {"no certificate in it", empty.string(), true, "CA_FILE_REFUSED"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto configuration = service.configuration();
        configuration.extraCAFile = item.file;
        configuration.extraCAFileNamed = item.named;
        configuration.proxies = std::make_shared<DirectSelector>();
        const auto outcome = descriptionOf(configuration);
        EXPECT_EQ(outcome.substr(0, item.expectedStart.size()), item.expectedStart) << outcome;
        if (item.expectedStart == "TLS_UNTRUSTED") {
            EXPECT_NE(outcome.find("«CN=KESTO Test CA»"), std::string::npos) << outcome;
        }
    }
    EXPECT_EQ(service.server.received().size(), 1u);
}

} // namespace
