#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QCoroTask>

#include "app/app_model.hpp"
#include "core/failure.hpp"
#include "tests/agent/fixtures.hpp"
#include "tests/agent/memory_vault.hpp"
#include "tests/agent/scripted_service.hpp"
#include "tests/agent/scripted_signer.hpp"
#include "tests/support/temporary_directory.hpp"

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

// Turns the event loop until the condition holds; a hang guard, not a timing check.
inline void spinUntil(const std::function<bool()>& condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string("never happened: ") + what);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Turns the event loop for a while, so that anything due would have happened.
inline void spinFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A model on fakes: scripted service, memory vault, scripted signer, fake login item.
class ModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "app_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override { build(); }

    void TearDown() override { close(); }

    void build(AppModelOptions options = {}, bool cspPresent = true) {
        close();
        const auto library = directory.path() / "libcapi20.so";
        if (cspPresent) {
            std::ofstream(library) << "";
        } else {
            std::filesystem::remove(library);
        }
        options.cspLibrary = library;
        options.computerName = [] { return std::optional<std::string>("Рабочий компьютер"); };
        options.agentWaits =
            SigningWaits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
        if (options.statusPeriod == std::chrono::seconds(15)) {
            options.statusPeriod = std::chrono::hours(1);
        }
        auto service = std::make_unique<ScriptedService>();
        auto memory = std::make_unique<MemoryVault>();
        auto listing = std::make_unique<ListingSigner>();
        auto item = std::make_unique<FakeLoginItem>();
        api = service.get();
        vault = memory.get();
        signer = listing.get();
        login = item.get();
        std::unique_ptr<LoginItem> used = std::move(item);
        if (loginItem) {
            used = loginItem();
        }
        model =
            std::make_unique<AppModel>(std::move(service), std::move(memory), std::move(listing),
                                       std::move(used), directory.path() / "root", options);
    }

    void close() {
        if (model) {
            QCoro::waitFor(model->shutdown());
            spinUntil([&] { return !model->busy(); }, "the running action ended");
            model.reset();
        }
    }

    // Waits until the action started through `perform` has ended.
    void settle() {
        spinUntil([&] { return !model->busy(); }, "the action ended");
    }

    void run(QCoro::Task<> task) { QCoro::waitFor(std::move(task)); }

    // Signs in through the scripted service up to the certificate step.
    void signIn() {
        api->script("request_login", {Reply::ok({{"challengeId", Uuid::random().lower()}})});
        api->script("verify_login", {Reply::ok(identityReply())});
        // Once for the sign-in, once for the pairing.
        const auto platforms = Json{{"supportedPlatforms", {"linux", "macos"}}};
        api->script("devices", {Reply::ok(platforms), Reply::ok(platforms)});
        model->setDigits("9990000000");
        model->requestSMS();
        settle();
        model->setOtp({"1", "2", "3", "4", "5", "6"});
        model->verifySMS();
        settle();
        ASSERT_EQ(model->step(), Step::certificate) << model->notice();
    }

    static Json identityReply() {
        return Json{{"login", "79990000000"}, {"credential", "kstid1_" + newCredential()}};
    }

    // Replaces the fake login item of the next `build`.
    std::function<std::unique_ptr<LoginItem>()> loginItem;

    testing::TemporaryDirectory directory;
    ScriptedService* api = nullptr;
    MemoryVault* vault = nullptr;
    ListingSigner* signer = nullptr;
    FakeLoginItem* login = nullptr;
    std::unique_ptr<AppModel> model;
};

} // namespace kesto::test
