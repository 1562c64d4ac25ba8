#pragma once

// The application model on fakes, for the tests of every front-end.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "app/app_model.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "core/uuid.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/agent/scripted_service.hpp"
#include "tests/agent/scripted_signer.hpp"
#include "tests/support/event_loop.hpp"

namespace kesto::test {

// The scripted signer with a certificate list of its own, or a listing failure.
class ListingSigner : public ScriptedSigner {
public:
    std::vector<CertificateInfo> certificates(std::stop_token) override {
        std::lock_guard lock(mutex_);
        ++listings_;
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return listed_;
    }
    void list(std::vector<CertificateInfo> listed, std::exception_ptr failure = {}) {
        std::lock_guard lock(mutex_);
        listed_ = std::move(listed);
        failure_ = failure;
    }
    int listings() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CertificateInfo> listed_{testCertificate()};
    std::exception_ptr failure_;
    int listings_ = 0;
};

// A login item that counts and can fail.
class FakeLoginItem : public LoginItem {
public:
    void registerItem() override {
        ++registrations;
        if (failRegister) {
            throw std::runtime_error("login item refused");
        }
        present = true;
    }
    void unregisterItem() override {
        ++unregistrations;
        if (failUnregister) {
            throw std::runtime_error("login item refused");
        }
        present = false;
    }
    bool registered() const override { return present; }

    std::atomic<int> registrations = 0;
    std::atomic<int> unregistrations = 0;
    std::atomic<bool> failRegister = false;
    std::atomic<bool> failUnregister = false;
    std::atomic<bool> present = false;
};

// The real model on a scripted service, a memory vault, a listing signer and a fake login item.
// Needs a QCoreApplication.
class ModelFixture {
public:
    struct Setup {
        bool cspInstalled = true;
        // A finished connection saved before anything runs; the service reports it online or not.
        std::optional<bool> savedOnline;
        // The agent stays in its first poll until it is stopped.
        bool pollsWait = false;
        AppModelOptions options{};
        // The journals' root; the fixture's folder when empty.
        std::filesystem::path root;
        // Replaces the fake login item.
        std::function<std::unique_ptr<LoginItem>()> loginItem;
    };

    ModelFixture() = default;
    // As the window's tests want it: the agent's polls wait.
    explicit ModelFixture(const std::filesystem::path& directory, bool cspInstalled = true,
                          std::optional<bool> savedOnline = std::nullopt) {
        make(directory,
             Setup{.cspInstalled = cspInstalled, .savedOnline = savedOnline, .pollsWait = true});
    }
    ~ModelFixture() { close(); }
    ModelFixture(const ModelFixture&) = delete;
    ModelFixture& operator=(const ModelFixture&) = delete;

    // A new model in `directory`, the CSP library a file there or missing.
    void make(const std::filesystem::path& directory, Setup setup) {
        close();
        const auto library = directory / "libcapi20.so";
        if (setup.cspInstalled) {
            std::ofstream(library) << "";
        } else {
            std::filesystem::remove(library);
        }
        setup.options.cspLibrary = library;
        auto scripted = std::make_unique<ScriptedService>();
        auto memory = std::make_unique<MemoryVault>();
        auto listing = std::make_unique<ListingSigner>();
        auto item = std::make_unique<FakeLoginItem>();
        api = scripted.get();
        vault = memory.get();
        signer = listing.get();
        login = item.get();
        std::unique_ptr<LoginItem> used = std::move(item);
        if (setup.loginItem) {
            used = setup.loginItem();
            login = nullptr;
        }
        if (setup.savedOnline) {
            saved = testConnection();
            vault->save(saved);
            api->script(
                "device_status",
                std::vector<Reply>(16, Reply::ok({{"id", saved.id.lower()},
                                                  {"name", "Рабочий"},
                                                  {"thumbprint", saved.certificate.thumbprint},
                                                  {"online", *setup.savedOnline},
                                                  {"paused", false}})));
        }
        if (setup.pollsWait) {
            api->script("poll", std::vector<Reply>(64, Reply::blocked()));
        }
        model = std::make_unique<AppModel>(
            std::move(scripted), std::move(memory), std::move(listing), std::move(used),
            setup.root.empty() ? directory : setup.root, std::move(setup.options));
    }

    // Shuts the model down and drops it; cancelled actions end on the event loop too.
    void close() {
        if (!model) {
            return;
        }
        bool done = false;
        model->shutdown().then([&done] { done = true; });
        spinUntil([&] { return done && !model->busy(); }, "the model shut down");
        model.reset();
    }

    // Waits until the action started through `perform` has ended.
    void settle() {
        spinUntil([&] { return !model->busy(); }, "the action ended");
    }

    // Phone step to SMS step through the service.
    void reachSms() {
        api->script("request_login", {Reply::ok({{"challengeId", Uuid::random().lower()}})});
        model->setDigits("9990000000");
        model->requestSMS();
        spinUntil([this] { return model->step() == Step::sms && !model->busy(); }, "the SMS step");
    }

    // SMS step to certificate step, with the certificates listed; the service answers the
    // account check of the sign-in and that of a pairing after it.
    void reachCertificate(std::vector<CertificateInfo> certificates = {testCertificate()}) {
        reachSms();
        signer->list(std::move(certificates));
        api->script("verify_login", {Reply::ok(identityReply())});
        const auto platforms = Json{{"supportedPlatforms", {"linux", "macos"}}};
        api->script("devices", {Reply::ok(platforms), Reply::ok(platforms)});
        model->setOtp({"1", "2", "3", "4", "5", "6"});
        model->verifySMS();
        settle();
        if (model->step() != Step::certificate) {
            throw std::runtime_error("the certificate step was not reached: " + model->notice());
        }
    }

    // The saved connection restored onto the ready step (a shown window may have started it).
    void reachReady() {
        bool done = false;
        model->restore().then([&done] { done = true; });
        spinUntil([&] { return done && model->step() == Step::ready && model->status(); },
                  "the ready step");
    }

    static Json identityReply() {
        return Json{{"login", "79990000000"},
                    {"credential", settings::identityCredentialPrefix() + newCredential()}};
    }

    ScriptedService* api = nullptr;
    MemoryVault* vault = nullptr;
    ListingSigner* signer = nullptr;
    // Null when `Setup::loginItem` replaced it.
    FakeLoginItem* login = nullptr;
    // The connection saved by `Setup::savedOnline`.
    Connection saved;
    std::unique_ptr<AppModel> model;
};

} // namespace kesto::test
