#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "app/app_model.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "core/uuid.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/agent/scripted_service.hpp"

namespace kesto::test {

// Lists the certificates it was given; signs only where a test pairs through the window.
class ListedSigner : public LocalSigner {
public:
    std::atomic<bool> signs{false};

    void set(std::vector<CertificateInfo> certificates) {
        std::lock_guard lock(mutex_);
        certificates_ = std::move(certificates);
    }
    std::vector<CertificateInfo> certificates(std::stop_token) override {
        std::lock_guard lock(mutex_);
        return certificates_;
    }
    std::string sign(const Bytes&, const CertificateInfo&, const std::string&,
                     std::stop_token) override {
        if (signs) {
            return "MIIB";
        }
        throw SignerFailure("SIGNATURE_FAILED");
    }

private:
    std::mutex mutex_;
    std::vector<CertificateInfo> certificates_;
};

class MemoryLoginItem : public LoginItem {
public:
    void registerItem() override { registered_ = true; }
    void unregisterItem() override { registered_ = false; }
    bool registered() const override { return registered_; }

private:
    bool registered_ = false;
};

// Processes events until the condition holds; throws after `limit`.
inline void waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) {
            throw std::runtime_error("the model did not get there in time");
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The real model on scripted collaborators, its journals below `root`.
struct ModelFixture {
    // `savedOnline`: a finished connection is saved before anything runs, and the service
    // reports the device online or not.
    explicit ModelFixture(const std::filesystem::path& root, bool cspInstalled = true,
                          std::optional<bool> savedOnline = std::nullopt) {
        const auto csp = root / (cspInstalled ? "libcapi20.so" : "missing-libcapi20.so");
        if (cspInstalled) {
            std::ofstream(csp) << "csp";
        }
        auto scripted = std::make_unique<ScriptedService>();
        auto memory = std::make_unique<MemoryVault>();
        auto listed = std::make_unique<ListedSigner>();
        service = scripted.get();
        vault = memory.get();
        signer = listed.get();
        if (savedOnline) {
            saved = testConnection();
            vault->save(saved);
            service->script(
                "device_status",
                std::vector<Reply>(16, Reply::ok({{"id", saved.id.lower()},
                                                  {"name", "Рабочий"},
                                                  {"thumbprint", saved.certificate.thumbprint},
                                                  {"online", *savedOnline},
                                                  {"paused", false}})));
        }
        // The agent stays in its first poll until it is stopped.
        service->script("poll", std::vector<Reply>(64, Reply::blocked()));
        model = std::make_unique<AppModel>(std::move(scripted), std::move(memory),
                                           std::move(listed), std::make_unique<MemoryLoginItem>(),
                                           root, AppModelOptions{.cspLibrary = csp});
    }

    ~ModelFixture() {
        if (model) {
            bool done = false;
            model->shutdown().then([&done] { done = true; });
            // Cancelled actions end on the event loop too.
            waitUntil([this, &done] { return done && !model->busy(); });
        }
    }

    // Phone step to SMS step through the service.
    void reachSms() {
        service->script("request_login", {Reply::ok({{"challengeId", Uuid::random().lower()}})});
        model->setDigits("9123456789");
        model->requestSMS();
        waitUntil([this] { return model->step() == Step::sms && !model->busy(); });
    }

    // SMS step to certificate step, with the certificates listed.
    void reachCertificate(std::vector<CertificateInfo> certificates = {testCertificate()}) {
        reachSms();
        signer->set(std::move(certificates));
        service->script(
            "verify_login",
            {Reply::ok({{"login", "79123456789"},
                        {"credential", settings::identityCredentialPrefix() + newCredential()}})});
        service->script("devices", {Reply::ok({{"supportedPlatforms", {"linux", "macos"}}})});
        model->setOtp({"1", "2", "3", "4", "5", "6"});
        model->verifySMS(false);
        waitUntil([this] { return model->step() == Step::certificate && !model->busy(); });
    }

    // The saved connection restored onto the ready step (a shown window may have started it).
    void reachReady() {
        bool done = false;
        model->restore().then([&done] { done = true; });
        waitUntil([&] { return done && model->step() == Step::ready && model->status(); });
    }

    ScriptedService* service = nullptr;
    MemoryVault* vault = nullptr;
    ListedSigner* signer = nullptr;
    Connection saved;
    std::unique_ptr<AppModel> model;
};

} // namespace kesto::test
