// How long the model keeps the user waiting on a service that never answers:
//   1. a quit while the account of a sign-in is still open (its sign-out gets no reply);
//   2. a quit while a logout hands in outcomes and signs out, neither answered;
//   3. from restore's start until the window may log out or close, the first status request
//      unanswered.
// Product limits throughout (sign-out 3 s, hand-in 5 s). Prints one line per figure.
#include <chrono>
#include <cstdio>

#include <QCoreApplication>

#include "tests/support/model_fixture.hpp"
#include "tests/support/temporary_directory.hpp"

using namespace kesto;
using namespace kesto::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void quitWithTheAccountOpen() {
    kesto::testing::TemporaryDirectory directory;
    ModelFixture fixture;
    fixture.make(directory.path(), ModelFixture::Setup{});
    fixture.reachCertificate();
    fixture.api->script("logout", {Reply::blocked()});
    const auto started = Clock::now();
    QCoro::waitFor(fixture.model->shutdown());
    std::printf("quit, account sign-out unanswered: %.3f s\n", seconds(started));
}

void quitDuringALogout() {
    kesto::testing::TemporaryDirectory directory;
    ModelFixture fixture;
    fixture.make(directory.path(), ModelFixture::Setup{.savedOnline = true, .pollsWait = true});
    fixture.reachReady();
    fixture.api->script("disconnect", {Reply::blocked()});
    fixture.model->logout();
    spinUntil([&] { return !fixture.api->requests("disconnect").empty(); }, "the disconnect");
    const auto started = Clock::now();
    QCoro::waitFor(fixture.model->shutdown());
    spinUntil([&] { return !fixture.model->busy(); }, "the logout ended");
    std::printf("quit during a logout, service silent: %.3f s\n", seconds(started));
}

void restoreOnASilentService() {
    kesto::testing::TemporaryDirectory directory;
    ModelFixture fixture;
    fixture.make(directory.path(), ModelFixture::Setup{.pollsWait = true});
    fixture.vault->preset(testConnection());
    fixture.api->script("device_status", {Reply::blocked()});
    const auto started = Clock::now();
    auto restoring = fixture.model->restore();
    spinUntil([&] { return fixture.model->restored() && !fixture.model->busy(); }, "restored");
    std::printf("window usable after restore, status unanswered: %.3f s\n", seconds(started));
    QCoro::waitFor(fixture.model->shutdown());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    quitWithTheAccountOpen();
    quitDuringALogout();
    restoreOnASilentService();
    return 0;
}
