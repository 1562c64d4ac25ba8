#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "tests/support/model_fixture.hpp"
#include "tests/support/temporary_directory.hpp"

namespace kesto::test {

// A test case over the model on fakes, its folder temporary; `build` starts it anew.
class ModelTest : public ::testing::Test, protected ModelFixture {
protected:
    // The model goes before its folder.
    ~ModelTest() override { close(); }

    static void SetUpTestSuite() { ensureCoreApplication(); }

    void SetUp() override { build(); }

    void TearDown() override { close(); }

    // Short agent waits and no status refresh unless the options ask for one.
    void build(AppModelOptions options = {}, bool cspPresent = true) {
        options.computerName = [] { return std::optional<std::string>("Рабочий компьютер"); };
        options.agentWaits =
            SigningWaits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
        if (options.statusPeriod == std::chrono::seconds(15)) {
            options.statusPeriod = std::chrono::hours(1);
        }
        make(directory.path(), ModelFixture::Setup{.cspInstalled = cspPresent,
                                                   .options = std::move(options),
                                                   .root = directory.path() / "root",
                                                   .loginItem = loginItem});
    }

    void run(QCoro::Task<> task) { QCoro::waitFor(std::move(task)); }

    // Signs in through the scripted service up to the certificate step.
    void signIn() { reachCertificate(); }

    // Replaces the fake login item of the next `build`.
    std::function<std::unique_ptr<LoginItem>()> loginItem;

    testing::TemporaryDirectory directory;
};

} // namespace kesto::test
