// Renders the real window in each step and state, the tray menu and the text of a desktop
// notification, into PNG files for review.
// Usage: screenshot_tool <output folder> [picture name...]  (scripts/screenshots.sh runs it
// under Xvfb); names limit the run to those pictures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>

#include "tests/support/model_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/ui/fake_notifications.hpp"
#include "ui/desktop/connection_notices.hpp"
#include "ui/desktop/desktop_notifier.hpp"
#include "ui/desktop/tray_item.hpp"
#include "ui/window/light_style.hpp"
#include "ui/window/signer_window.hpp"

using namespace kesto;
using kesto::test::ModelFixture;
using kesto::test::Reply;
using kesto::test::spinUntil;

namespace {

std::filesystem::path output;
std::vector<std::string> only;

void save(QWidget& widget, const char* name) {
    QApplication::processEvents();
    QTest::qWait(150);
    const auto file = output / (std::string(name) + ".png");
    if (!widget.grab().save(QString::fromStdString(file.string()))) {
        throw std::runtime_error("cannot write " + file.string());
    }
    std::printf("%s\n", file.c_str());
}

bool wanted(const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// One window on a fresh model, put into a state by `arrange`.
void shoot(const char* name, bool cspInstalled, const std::function<void(ModelFixture&)>& arrange,
           std::optional<bool> savedOnline = std::nullopt, bool tray = true) {
    if (!wanted(name)) {
        return;
    }
    kesto::testing::TemporaryDirectory temporary;
    ModelFixture fixture(temporary.path(), cspInstalled, savedOnline);
    ui::SignerWindow window(*fixture.model);
    window.setTrayShown(tray);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    // Showing the window restores the saved connection; an action arranged before that has
    // ended would be refused.
    spinUntil([&] { return fixture.model->restored() && !fixture.model->busy(); });
    arrange(fixture);
    save(window, name);
}

void typeCode(ModelFixture& fixture, int digits) {
    std::array<std::string, 6> otp;
    for (int k = 0; k < digits; ++k) {
        otp[static_cast<std::size_t>(k)] = std::to_string(k + 1);
    }
    fixture.model->setOtp(otp);
}

// The text the application hands the desktop when signing pauses, drawn as a notification
// bubble would lay it out (the desktop draws the real one).
void shootNotification() {
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("shots"));
    test::FakeNotifications service;
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        throw std::runtime_error("no session bus for the notification picture");
    }
    kesto::testing::TemporaryDirectory temporary;
    ModelFixture fixture(temporary.path(), true, true);
    ui::DesktopNotifier notifier;
    ui::ConnectionNotices notices(*fixture.model, notifier);
    fixture.reachReady();
    Connection paused = *fixture.vault->stored();
    paused.paused = true;
    paused.pauseReason = "SIGNING_PAUSED";
    fixture.vault->preset(paused);
    fixture.model->refreshOrResume();
    spinUntil([&] { return !service.shown.empty() && !fixture.model->busy(); });

    QWidget bubble;
    bubble.setFixedWidth(420);
    auto* rows = new QVBoxLayout(&bubble);
    rows->setContentsMargins(16, 14, 16, 14);
    auto* summary = new QLabel(service.shown.front().summary, &bubble);
    summary->setFont(ui::textFont(ui::TextStyle::Headline));
    auto* body = new QLabel(service.shown.front().body, &bubble);
    body->setWordWrap(true);
    rows->addWidget(summary);
    rows->addWidget(body);
    bubble.show();
    (void)QTest::qWaitForWindowExposed(&bubble);
    save(bubble, "14-notification-paused");
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The desktop's font size, as a user may have set it.
    if (const char* points = std::getenv("KESTO_SHOT_FONT_POINTS")) {
        QFont desktop = QApplication::font();
        desktop.setPointSizeF(std::atof(points));
        QApplication::setFont(desktop);
    }
    ui::applyLightAppearance(application);
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshot_tool <output folder>\n");
        return 2;
    }
    output = argv[1];
    std::filesystem::create_directories(output);
    only.assign(argv + 2, argv + argc);

    shoot("01-phone", true, [](ModelFixture& f) { f.model->setDigits("912345"); });
    shoot("02-phone-busy", true, [](ModelFixture& f) {
        f.api->script("request_login", {Reply::blocked()});
        f.model->setDigits("9123456789");
        f.model->requestSMS();
        spinUntil([&] { return f.model->busy(); });
    });
    shoot("03-phone-error", true, [](ModelFixture& f) {
        f.api->script("request_login", {Reply::fail(SignerFailure("KESTO_NETWORK"))});
        f.model->setDigits("9123456789");
        f.model->requestSMS();
        spinUntil([&] { return !f.model->notice().empty() && !f.model->busy(); });
    });
    shoot("04-phone-csp-missing", false, [](ModelFixture& f) { f.model->setDigits("9123456789"); });
    shoot("05-sms", true, [](ModelFixture& f) {
        f.reachSms();
        typeCode(f, 3);
    });
    shoot("06-sms-second-factor", true, [](ModelFixture& f) {
        f.reachSms();
        f.api->script(
            "verify_login",
            {Reply::fail(APIError(401, Json{{"secondFactorRequired", {"google", "telegram"}},
                                            {"error", "second_factor_required"}}))});
        typeCode(f, 6);
        f.model->verifySMS(false);
        spinUntil([&] { return !f.model->factorMethods().empty() && !f.model->busy(); });
        f.model->setFactorMethod("telegram");
    });
    shoot("07-certificate", true, [](ModelFixture& f) {
        CertificateInfo second = test::testCertificate();
        second.thumbprint = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
        second.subject = "ООО «Ромашка», Иванов Иван Иванович";
        f.reachCertificate({test::testCertificate(), second});
        f.model->setSelectedThumb(test::testCertificate().thumbprint);
    });
    shoot("08-certificate-none", true, [](ModelFixture& f) { f.reachCertificate({}); });
    shoot("09-pin", true, [](ModelFixture& f) {
        f.reachCertificate();
        f.model->setSelectedThumb(test::testCertificate().thumbprint);
        f.model->setStep(Step::pin);
        f.model->setPin("12345678");
    });
    shoot(
        "10-ready-online", true, [](ModelFixture& f) { f.reachReady(); }, true);
    shoot(
        "11-ready-waiting", true, [](ModelFixture& f) { f.reachReady(); }, false);

    // An outage is a state to wait out, not a failure: no red line.
    shoot(
        "17-ready-no-network", true,
        [](ModelFixture& f) {
            f.reachReady();
            f.api->rescript("device_status", {test::Reply::fail(SignerFailure("KESTO_NETWORK"))});
            f.model->refreshOrResume();
            spinUntil([&] { return !f.model->busy() && f.model->offline(); }, "the outage");
        },
        true);

    shoot(
        "13-no-tray-ready", true, [](ModelFixture& f) { f.reachReady(); }, true, false);

    if (wanted("12-tray-menu")) {
        kesto::testing::TemporaryDirectory temporary;
        ModelFixture fixture(temporary.path(), true, true);
        fixture.reachReady();
        ui::TrayItem tray(*fixture.model);
        tray.menu()->popup(QPoint(40, 40));
        (void)QTest::qWaitForWindowExposed(tray.menu());
        save(*tray.menu(), "12-tray-menu");
        tray.menu()->hide();
    }
    if (wanted("14-notification-paused")) {
        shootNotification();
    }
    return 0;
}
