/*
 * Drives the signer window with simulated clicks and key presses while scripted replies stand in
 * for the network and the signer. The usual path: a test builds its own Scene, queues replies
 * under request names, brings the model to a step, acts on widgets looked up by object name, then
 * compares both the window and the model. Replies have to be queued before the action that asks
 * for them. What the model does at once is compared directly; what needs the event loop is polled
 * with the QTRY macros, and a fixed short wait is used where nothing is supposed to happen.
 */
#include <fstream>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "tests/support/model_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "ui/code_boxes.hpp"
#include "ui/light_style.hpp"
#include "ui/notice_line.hpp"
#include "ui/pin_field.hpp"
#include "ui/signer_window.hpp"
#include "ui/sms_screen.hpp"
#include "ui/view_text.hpp"

using namespace kesto;
using namespace std::chrono_literals;
using kesto::test::ModelFixture;
using kesto::test::Reply;
using kesto::test::Signature;

// QTest::addColumn and QFETCH carry values through Qt's metatype system, which has to know Step.
// The macro specialises a Qt template, so it stands outside any namespace and before the first
// use.
Q_DECLARE_METATYPE(kesto::Step)

namespace {

// The model on scripted parts and its window, shown, with a clock the test can move.
struct Scene {
    // Failures are thrown: a QVERIFY here would only return from the constructor, and the test
    // would go on with a half-ready window.
    explicit Scene(bool cspInstalled = true, std::optional<bool> savedOnline = std::nullopt)
        : fixture(temporary.path(), cspInstalled, savedOnline) {
        // The clock reads `frozen` at each call, so a test can set or move it after the window
        // exists. The captured this stays valid because a Scene can be neither copied nor moved:
        // it has a unique_ptr member and declares its destructor.
        window = std::make_unique<ui::SignerWindow>(*fixture.model,
                                                    [this] { return frozen ? *frozen : now(); });
        window->show();
        window->activateWindow();
        // Keyboard tests send keys to QApplication::focusWidget(), which is null while no window
        // of the program is active.
        if (!QTest::qWaitForWindowActive(window.get())) {
            throw std::runtime_error("the window did not become active");
        }
        // Showing the window restores the saved connection, a user action of its own.
        if (!QTest::qWaitFor([this] { return !fixture.model->busy(); })) {
            throw std::runtime_error("restoring the saved connection did not end");
        }
    }
    // The window refers to the fixture's model and reads `frozen`, so it goes before both. The
    // member order gives the same result when the constructor throws, since this destructor does
    // not run then.
    ~Scene() { window.reset(); }

    AppModel& model() { return *fixture.model; }
    // Searches all descendants and returns null when the name is absent or the widget is not a T,
    // so renaming a widget in the window shows up here as a null dereference. A top-level window
    // without this parent, such as one found through QApplication::topLevelWidgets(), may not be
    // reachable this way.
    template <class T = QWidget> T* find(const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QPushButton* primary() { return find<QPushButton>("primaryButton"); }
    QPushButton* back() { return find<QPushButton>("backButton"); }

    // Declared before `fixture`, whose initialiser takes this path, and therefore also destroyed
    // after it.
    kesto::testing::TemporaryDirectory temporary;
    ModelFixture fixture;
    // The window's clock stands still here once set.
    std::optional<Date> frozen;
    // Declared last so that it is destroyed first, ahead of the model and the clock value it uses.
    std::unique_ptr<ui::SignerWindow> window;
};

} // namespace

// QTest runs each private slot as a test, calling the slot with the same name and a _data suffix
// first to fill its table. There is no init or cleanup slot: all state sits in a local Scene,
// which is destroyed even when a failed check returns early.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // One row is one state of the model with the expected title and enabling of the main button.
    // Inputs that do not matter at a step are left blank. The rows fix the limits: 9 digits are
    // too few and 10 enough, but not without the CSP; 5 code digits are too few and 6 enough; a
    // PIN needs one character and a chosen certificate.
    void primaryEnabling_data() {
        QTest::addColumn<Step>("step");
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QStringList>("otp");
        QTest::addColumn<QString>("thumb");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("csp");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("enabled");
        const QStringList none(6, QString());
        const QStringList five{"1", "2", "3", "4", "5", ""};
        const QStringList six{"1", "2", "3", "4", "5", "6"};
        QTest::newRow("phone, 9 digits") << Step::phone << "912345678" << none << ""
                                         << "" << true << "Получить код" << false;
        QTest::newRow("phone, 10 digits") << Step::phone << "9123456789" << none << ""
                                          << "" << true << "Получить код" << true;
        QTest::newRow("phone, 10 digits, no CSP") << Step::phone << "9123456789" << none << ""
                                                  << "" << false << "Получить код" << false;
        QTest::newRow("sms, 5 digits") << Step::sms << "" << five << ""
                                       << "" << true << "Войти" << false;
        QTest::newRow("sms, 6 digits") << Step::sms << "" << six << ""
                                       << "" << true << "Войти" << true;
        QTest::newRow("certificate, none chosen") << Step::certificate << "" << none << ""
                                                  << "" << true << "Продолжить" << false;
        QTest::newRow("certificate, chosen") << Step::certificate << "" << none << "ABC"
                                             << "" << true << "Продолжить" << true;
        // The PIN rows take a real thumbprint from the test certificate, so they differ only in
        // the PIN typed and in whether a certificate is chosen.
        const QString listed = QString::fromStdString(test::testCertificate().thumbprint);
        QTest::newRow("pin, empty")
            << Step::pin << "" << none << listed << "" << true << "Подключить компьютер" << false;
        QTest::newRow("pin, typed")
            << Step::pin << "" << none << listed << "1" << true << "Подключить компьютер" << true;
        QTest::newRow("pin, typed, no certificate chosen")
            << Step::pin << "" << none << ""
            << "1" << true << "Подключить компьютер" << false;
        // The CSP is absent in this row too, yet the button is enabled: closing the window does
        // not depend on it, unlike asking for a code.
        QTest::newRow("ready") << Step::ready << "" << none << ""
                               << "" << false << "Закрыть окно" << true;
    }
    void primaryEnabling() {
        QFETCH(Step, step);
        QFETCH(QString, digits);
        QFETCH(QStringList, otp);
        QFETCH(QString, thumb);
        QFETCH(QString, pin);
        QFETCH(bool, csp);
        QFETCH(QString, title);
        QFETCH(bool, enabled);
        Scene scene(csp);
        AppModel& model = scene.model();
        // Runs the event loop until the loading ends. It comes before setSelectedThumb so that the
        // row's value, even an empty one, replaces any choice made while loading.
        QCoro::waitFor(model.loadCertificates());
        model.setDigits(digits.toStdString());
        std::array<std::string, 6> entries;
        // Exactly six entries are read, so an `otp` row must hold six strings, with "" for a box
        // left blank.
        for (int k = 0; k < 6; ++k) {
            entries[static_cast<std::size_t>(k)] = otp[k].toStdString();
        }
        model.setOtp(entries);
        model.setSelectedThumb(thumb.toStdString());
        model.setPin(pin.toStdString());
        model.setStep(step);
        // Compared at once, without QTRY: the window has to follow the model's setters before
        // control returns here.
        QCOMPARE(scene.primary()->text(), title);
        QCOMPARE(scene.primary()->isEnabled(), enabled);
    }

    // `target` is read only where the button is present; the other rows repeat their own step
    // there.
    void backButton_data() {
        QTest::addColumn<Step>("step");
        QTest::addColumn<bool>("present");
        QTest::addColumn<Step>("target");
        QTest::newRow("phone") << Step::phone << false << Step::phone;
        QTest::newRow("sms") << Step::sms << true << Step::phone;
        QTest::newRow("certificate") << Step::certificate << false << Step::certificate;
        QTest::newRow("pin") << Step::pin << true << Step::certificate;
        QTest::newRow("ready") << Step::ready << false << Step::ready;
    }
    void backButton() {
        QFETCH(Step, step);
        QFETCH(bool, present);
        QFETCH(Step, target);
        Scene scene;
        // Set before going back, to show that the button changes the step and leaves typed values
        // alone.
        scene.model().setPin("1234");
        scene.model().setStep(step);
        QCOMPARE(scene.back()->isVisible(), present);
        if (present) {
            QTest::mouseClick(scene.back(), Qt::LeftButton);
            QCOMPARE(scene.model().step(), target);
            // Nothing else is reset.
            QCOMPARE(scene.model().pin(), std::string("1234"));
        }
    }

    // Going back does not get round the resend delay: the phone number is still complete, yet the
    // button stays disabled until the model's retryAt() has passed on the window's clock.
    void getCodeWaitsForTheResendDelayAfterBack() {
        Scene scene;
        scene.fixture.reachSms();
        QTest::mouseClick(scene.back(), Qt::LeftButton);
        QCOMPARE(scene.model().step(), Step::phone);
        QVERIFY(!scene.primary()->isEnabled());
        scene.frozen = scene.model().retryAt() + 0.001s;
        // Setting `frozen` notifies nobody, and the next check does not wait, so the window is
        // refreshed by hand.
        scene.window->refresh();
        QVERIFY(scene.primary()->isEnabled());
    }

    void resendCountdownOnTheSmsScreen() {
        Scene scene;
        scene.fixture.reachSms();
        // 42.3 s left is shown as 43: the count is rounded up, where rounding to the nearest
        // second would give 42. No refresh is called in this test, so the polling below also shows
        // that the window updates the countdown by itself.
        scene.frozen = scene.model().retryAt() - 42.3s;
        auto* resend = scene.find<QPushButton>("resendButton");
        QTRY_COMPARE(resend->text(), QStringLiteral("Повторить через 43 с"));
        QVERIFY(!resend->isEnabled());
        scene.frozen = scene.model().retryAt() + 0.5s;
        QTRY_COMPARE(resend->text(), QStringLiteral("Отправить СМС ещё раз"));
        QVERIFY(resend->isEnabled());
    }

    void busyShowsProgressAndDisablesButtons() {
        Scene scene;
        scene.fixture.reachSms();
        QVERIFY(!scene.find("progressRow")->isVisible());
        // The reply is held back so that the model is still busy during the checks below; an
        // immediate answer could end the busy state before they ran.
        scene.fixture.api->script("verify_login", {Reply::blocked()});
        scene.model().setOtp({"1", "2", "3", "4", "5", "6"});
        QTest::mouseClick(scene.primary(), Qt::LeftButton);
        QTRY_VERIFY(scene.model().busy());
        QVERIFY(scene.find("progressRow")->isVisible());
        QVERIFY(!scene.primary()->isEnabled());
        QVERIFY(!scene.back()->isEnabled());
        QVERIFY(!scene.find<QLineEdit>("codeBox0")->isEnabled());
    }

    // Covers the three states in a row on one widget: an error in the error colour, then a plain
    // message that must drop that colour, then an empty text that hides the line.
    void noticeLine() {
        Scene scene;
        auto* notice = scene.find<ui::NoticeLine>("noticeLine");
        QVERIFY(!notice->isVisible());
        scene.model().inform("Не удалось связаться с KESTO.", true);
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("Не удалось связаться с KESTO."));
        QCOMPARE(notice->palette().color(QPalette::WindowText), ui::errorColor());
        scene.model().inform("Вы вышли из аккаунта.");
        QCOMPARE(notice->palette().color(QPalette::WindowText), ui::secondaryColor());
        scene.model().inform("");
        QVERIFY(!notice->isVisible());
    }

    void logoutOnlyWhenConfirmed() {
        Scene scene(true, true);
        scene.fixture.reachReady();
        // A single reply serves both rounds. The cancelled round must not use it, which the count
        // of exactly one request at the end confirms.
        scene.fixture.api->script("disconnect", {Reply::ok()});
        auto* logout = scene.find<QPushButton>("logoutButton");

        QTest::mouseClick(logout, Qt::LeftButton);
        // The click returns while the question is still open, so the box is polled for.
        // logoutConfirmation() is null before the box exists and again once it has closed, which
        // makes it the sign of both moments.
        QTRY_VERIFY(scene.window->logoutConfirmation() != nullptr);
        QMessageBox* box = scene.window->logoutConfirmation();
        QCOMPARE(box->text(), QStringLiteral("Отключить этот компьютер от KESTO?"));
        box->findChild<QPushButton*>(QStringLiteral("cancelLogout"))->click();
        QTRY_VERIFY(scene.window->logoutConfirmation() == nullptr);
        // A request that must not happen gives no event to wait for; the short wait lets the event
        // loop deliver one sent by mistake.
        QTest::qWait(50);
        QVERIFY(scene.fixture.api->requests("disconnect").empty());
        QCOMPARE(scene.model().step(), Step::ready);

        QTest::mouseClick(logout, Qt::LeftButton);
        QTRY_VERIFY(scene.window->logoutConfirmation() != nullptr);
        scene.window->logoutConfirmation()
            ->findChild<QPushButton*>(QStringLiteral("confirmLogout"))
            ->click();
        QTRY_COMPARE(scene.model().step(), Step::phone);
        QCOMPARE(scene.fixture.api->requests("disconnect").size(), std::size_t(1));
    }

    void readyScreen() {
        Scene scene;
        // The step is set directly, with no connection behind it, so the screen has neither a
        // computer name nor an account to show and must say that it is still waiting for
        // confirmation.
        scene.model().setStep(Step::ready);
        QCOMPARE(scene.find<QLabel>("readyTitle")->text(),
                 QStringLiteral("Ожидаем подтверждение связи с KESTO"));
        QVERIFY(!scene.find("computerName")->isVisible());
        QVERIFY(!scene.find("accountLabel")->isVisible());
        QCOMPARE(scene.find<QPushButton>("refreshOrResume")->text(),
                 QStringLiteral("Обновить статус"));
    }

    void readyOnline() {
        Scene scene(true, true);
        scene.fixture.reachReady();
        QCOMPARE(scene.find<QLabel>("readyTitle")->text(), QStringLiteral("Компьютер подключён"));
        QVERIFY(scene.find("computerName")->isVisible());
        // Shown as the phone field shows numbers.
        QCOMPARE(scene.find<QLabel>("accountLabel")->text(), QStringLiteral("+7 (999) 000-00-00"));
        // On this step the main button closes the window, as its title in the enabling table says,
        // and does not act on the connection.
        QTest::mouseClick(scene.primary(), Qt::LeftButton);
        QVERIFY(!scene.window->isVisible());
    }

    void certificateCardOnlyForTheChosenOne() {
        Scene scene;
        scene.fixture.reachCertificate();
        scene.model().setSelectedThumb(test::testCertificate().thumbprint);
        QVERIFY(scene.find("certificateCard")->isVisible());
        // A numeric date whatever the locale: no month names beside the Russian text.
        const QString validTo = scene.find<QLabel>("validTo")->text();
        // Accepts the parts in any order and with any of three separators, so it passes under
        // different locales: "Действует до 31.12.2030" and "Действует до 12/31/30" match, while
        // "Действует до 31 дек. 2030" does not.
        QVERIFY2(QRegularExpression(QStringLiteral("^Действует до \\d+[./-]\\d+[./-]\\d+$"))
                     .match(validTo)
                     .hasMatch(),
                 qPrintable(validTo));
        scene.model().setSelectedThumb("");
        QVERIFY(!scene.find("certificateCard")->isVisible());
        QVERIFY(!scene.primary()->isEnabled());
        // From here on the signer reports no certificates; the window learns of it only through
        // the reload click, whose result arrives later.
        scene.fixture.signer->list({});
        QTest::mouseClick(scene.find<QPushButton>("reloadCertificates"), Qt::LeftButton);
        QTRY_VERIFY(scene.find("noCertificates")->isVisible());
        QVERIFY(!scene.find("certificatePicker")->isVisible());
    }

    void telegramButtonOnlyForTelegram() {
        Scene scene;
        scene.fixture.reachSms();
        // The 401 reply names two methods. Being on that list is not enough for the Telegram
        // button: it appears only once "telegram" is the selected method.
        scene.fixture.api->script(
            "verify_login",
            {Reply::fail(APIError(401, Json{{"secondFactorRequired", {"google", "telegram"}}}))});
        scene.model().setOtp({"1", "2", "3", "4", "5", "6"});
        scene.model().verifySMS(false);
        QTRY_VERIFY(scene.find("secondFactor")->isVisible());
        QVERIFY(!scene.find("telegramButton")->isVisible());
        scene.model().setFactorMethod("telegram");
        QVERIFY(scene.find("telegramButton")->isVisible());
        QCOMPARE(scene.find<QComboBox>("factorMethod")->currentText(), QStringLiteral("Telegram"));
    }

    void pinToggleKeepsTheValue() {
        Scene scene;
        scene.model().setStep(Step::pin);
        auto* field = scene.find<ui::PinField>("pinField");
        // The step change alone has to bring the focus into the field. Waiting for it first keeps
        // a late focus change from falling in the middle of the typing.
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, QStringLiteral("87654321"));
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        scene.find<QCheckBox>("showPin")->click();
        QVERIFY(scene.model().showPin());
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        QCOMPARE(field->text(), QStringLiteral("87654321"));
        QCOMPARE(scene.model().pin(), std::string("87654321"));
    }

    // The whole wizard with key presses alone: type, Return, type, Return.
    void keyboardOnly() {
        // The replies for the whole run are queued up front, because from the first key press on
        // the test touches the wizard only through the focused widget. A step that failed to move
        // the focus would stop the test there.
        Scene scene;
        scene.fixture.signer->list({test::testCertificate()});
        auto& service = *scene.fixture.api;
        service.script("request_login", {Reply::ok({{"challengeId", Uuid::random().lower()}})});
        service.script(
            "verify_login",
            {Reply::ok({{"login", "79123456789"},
                        {"credential", settings::identityCredentialPrefix() + newCredential()}})});
        service.script("devices", std::vector<Reply>(
                                      2, Reply::ok({{"supportedPlatforms", {"linux", "macos"}}})));
        service.script("pair_code", {Reply::ok({{"code", newCredential()}})});
        auto* vault = scene.fixture.vault;
        // The first status request gets a 401. The second answer is built when the request
        // arrives, since the saved connection it is made from comes into being during pairing;
        // dereferencing stored() relies on that having happened.
        service.script("device_status", {Reply::status(401), Reply::from([vault](const Json&) {
                                             return test::deviceStatusReply(*vault->stored());
                                         })});
        // The device's identifier and token are made during the run, so the reply copies them from
        // the request.
        service.script(
            "pair", {Reply::from([](const Json& request) {
                return Json{{"id", request.at("deviceId")}, {"token", request.at("deviceToken")}};
            })});
        // Gives an empty name when nothing has the focus, so a polled comparison can keep trying
        // and fail with a readable message.
        const auto focused = [] {
            const QWidget* widget = QApplication::focusWidget();
            return widget != nullptr ? widget->objectName() : QString();
        };
        // Needs a focused widget, which is why the focus is checked when a step opens, before keys
        // are sent to it.
        const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };

        QTRY_COMPARE(focused(), QStringLiteral("phoneField"));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("9123456789"));
        press(Qt::Key_Return);
        QTRY_COMPARE(scene.model().step(), Step::sms);
        QTRY_COMPARE(focused(), QStringLiteral("codeBox0"));
        // A disabled primary button: Return does nothing.
        press(Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(scene.model().step(), Step::sms);
        QVERIFY(service.requests("verify_login").empty());
        // The focused widget is looked up anew for every digit, because the focus moves to the
        // next box as digits are typed.
        for (const QChar digit : QStringLiteral("123456")) {
            QTest::keyClicks(QApplication::focusWidget(), QString(digit));
        }
        // The keypad's Enter as well, from the last box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_COMPARE(scene.model().step(), Step::certificate);
        QTRY_COMPARE(focused(), QStringLiteral("certificatePicker"));
        // Nothing is picked beforehand. The main button is disabled with no certificate chosen, so
        // moving on shows that the only listed certificate was already selected.
        press(Qt::Key_Return);
        QTRY_COMPARE(scene.model().step(), Step::pin);
        QTRY_COMPARE(focused(), QStringLiteral("pinField"));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("12345678"));
        press(Qt::Key_Return);
        // Pairing takes several requests, hence 10 s in place of the macro's default 5 s. The
        // ready step can be reached while work is still going on, so the end of the busy state is
        // awaited separately before the saved data is read.
        QTRY_COMPARE_WITH_TIMEOUT(scene.model().step(), Step::ready, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!scene.model().busy(), 10000);
        QVERIFY2(scene.model().notice().empty(), scene.model().notice().c_str());
        const auto saved = scene.fixture.vault->stored();
        QVERIFY(saved.has_value());
        // A finished pairing leaves no pending enrollment in the saved connection.
        QVERIFY(!saved->enrollment);
        QCOMPARE(saved->certificate.thumbprint, test::testCertificate().thumbprint);
        QCOMPARE(saved->pin, std::string("12345678"));
    }

    // Return on a focused secondary button presses that button, not the primary one.
    void returnOnAnotherButtonPressesIt() {
        Scene scene;
        scene.fixture.reachCertificate();
        // Emptying the list gives the reload a visible effect. Had Return gone to the main button
        // instead, the step would have changed to the PIN.
        scene.fixture.signer->list({});
        auto* reload = scene.find<QPushButton>("reloadCertificates");
        reload->setFocus();
        QTest::keyClick(reload, Qt::Key_Return);
        QTRY_VERIFY(scene.find("noCertificates")->isVisible());
        QCOMPARE(scene.model().step(), Step::certificate);
    }

    void logoutDialogKeys_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return presses the default, Отмена") << int(Qt::Key_Return);
        QTest::newRow("Esc cancels") << int(Qt::Key_Escape);
    }
    void logoutDialogKeys() {
        QFETCH(int, key);
        Scene scene(true, true);
        scene.fixture.reachReady();
        // A reply is ready, so a logout confirmed by mistake would be able to succeed and be
        // caught by the last two checks.
        scene.fixture.api->script("disconnect", {Reply::ok()});
        auto* logout = scene.find<QPushButton>("logoutButton");
        logout->setFocus();
        QTest::keyClick(logout, Qt::Key_Space);
        QTRY_VERIFY(scene.window->logoutConfirmation() != nullptr);
        QMessageBox* box = scene.window->logoutConfirmation();
        // Until the box is the active window, focusWidget() can still be the logout button behind
        // it, and the key would go there.
        QTRY_VERIFY(box->isActiveWindow());
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
        QTRY_VERIFY(scene.window->logoutConfirmation() == nullptr);
        QTest::qWait(50);
        QVERIFY(scene.fixture.api->requests("disconnect").empty());
        QCOMPARE(scene.model().step(), Step::ready);
    }

    // A failed action: the focus is back in the field and the notice is named for screen readers.
    void failureFocusesTheFieldAndAlerts() {
        Scene scene;
        scene.fixture.api->script("request_login", {Reply::fail(SignerFailure("KESTO_NETWORK"))});
        QTRY_COMPARE(scene.find("phoneField"), QApplication::focusWidget());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("9123456789"));
        // The focus is moved away on purpose and the button pressed with Space, so finding the
        // focus in the phone field later proves that the failure put it back.
        scene.primary()->setFocus();
        QTest::keyClick(scene.primary(), Qt::Key_Space);
        // The notice is part of the condition because "not busy" alone also holds before the
        // action has begun.
        QTRY_VERIFY(!scene.model().busy() && !scene.model().notice().empty());
        QVERIFY(scene.model().noticeError());
        QTRY_COMPARE(scene.find("phoneField"), QApplication::focusWidget());
        // What a screen reader reads out for the notice.
        QAccessibleInterface* notice =
            QAccessible::queryAccessibleInterface(scene.find("noticeLine"));
        QCOMPARE(notice->text(QAccessible::Name), ui::qtext(scene.model().notice()));
    }

    // The same failure twice still puts the keyboard back where the user fixes it, and the
    // Return typed next never reaches «Завершить работу» of a window without a tray.
    void repeatedFailureKeepsTheFocus_data() {
        QTest::addColumn<Step>("step");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("attempts");
        // Three steps with one, two and three failures each make nine rows. The steps give only
        // the start of a widget name: "codeBox" stands for whichever of the code boxes has the
        // focus.
        for (const int attempts : {1, 2, 3}) {
            const auto label = [attempts](const char* step) {
                return QByteArray(step) + " ×" + QByteArray::number(attempts);
            };
            QTest::newRow(label("phone, network").constData())
                << Step::phone << QStringLiteral("phoneField") << attempts;
            QTest::newRow(label("sms, wrong code").constData())
                << Step::sms << QStringLiteral("codeBox") << attempts;
            QTest::newRow(label("pin, rejected").constData())
                << Step::pin << QStringLiteral("pinField") << attempts;
        }
    }
    void repeatedFailureKeepsTheFocus() {
        QFETCH(Step, step);
        QFETCH(QString, field);
        QFETCH(int, attempts);
        Scene scene;
        // Without a tray the quit button is visible and so becomes a place where a lost focus
        // could land; the spy below records whether it was ever pressed.
        scene.window->setTrayShown(false);
        QSignalSpy quit(scene.window.get(), &ui::SignerWindow::quitRequested);
        auto& service = *scene.fixture.api;
        const auto focused = [] {
            const QWidget* widget = QApplication::focusWidget();
            return widget != nullptr ? widget->objectName() : QString();
        };
        if (step == Step::sms) {
            scene.fixture.reachSms();
        } else if (step == Step::pin) {
            scene.fixture.reachCertificate();
            scene.model().setStep(Step::pin);
        }
        QTRY_VERIFY(focused().startsWith(field));
        for (int attempt = 0; attempt < attempts; ++attempt) {
            switch (step) {
            case Step::phone:
                service.script("request_login", {Reply::fail(SignerFailure("KESTO_NETWORK"))});
                QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("9123456789"));
                break;
            case Step::sms:
                service.script("verify_login",
                               {Reply::fail(APIError(400, {{"error", "Неверный код"}}))});
                for (const QChar digit : QStringLiteral("123456")) {
                    QTest::keyClicks(QApplication::focusWidget(), QString(digit));
                }
                break;
            default:
                // The two server requests succeed, so the failure comes from the signer rejecting
                // the PIN.
                service.script("devices",
                               {Reply::ok({{"supportedPlatforms", {"linux", "macos"}}})});
                service.script("pair_code", {Reply::ok({{"code", newCredential()}})});
                scene.fixture.signer->script(
                    {Signature::fail(SignerFailure("TOKEN_PIN_REJECTED"))});
                QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("12345678"));
                break;
            }
            // After the first attempt the model is already idle with an error showing, so the wait
            // for those two would pass before the new attempt began. Counting server requests and
            // signer calls together, taken before Return, shows that this attempt really started,
            // whichever of the two it reaches first.
            const auto before = service.requests().size() + scene.fixture.signer->calls().size();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QTRY_VERIFY(service.requests().size() + scene.fixture.signer->calls().size() > before);
            QTRY_VERIFY(!scene.model().busy() && scene.model().noticeError());
            QTRY_VERIFY2(focused().startsWith(field), qPrintable(focused()));
        }
        QCOMPARE(scene.model().step(), step);
        // One more Return after the last failure: if the focus had slipped to the quit button,
        // this key would press it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(quit.size(), 0);
    }

    // Walks through the steps and asks the accessibility interface for the name of each visible
    // widget that can take the focus. Labels are passed over even when focusable. A failure prints
    // the widget's object name.
    void everyControlHasAnAccessibleName() {
        Scene scene(true, true);
        scene.fixture.reachReady();
        for (const Step step : allSteps) {
            scene.model().setStep(step);
            for (QWidget* control : scene.window->findChildren<QWidget*>()) {
                if (!control->isVisible() || control->focusPolicy() == Qt::NoFocus ||
                    qobject_cast<QLabel*>(control) != nullptr) {
                    continue;
                }
                auto* access = QAccessible::queryAccessibleInterface(control);
                QVERIFY(access != nullptr);
                QVERIFY2(!access->text(QAccessible::Name).isEmpty(),
                         qPrintable(control->objectName()));
            }
        }
    }

    // The history, which outlives a logout, is reached from every step by keyboard alone.
    void historyByKeyboardFromEveryStep() {
        Scene scene(true, true);
        scene.fixture.reachReady();
        for (const Step step : allSteps) {
            scene.model().setStep(step);
            auto* history = scene.find<QPushButton>("historyButton");
            QVERIFY(history->isVisible());
            // The history opened in the previous round took the activation, and Tab moves the
            // focus only within an active window.
            scene.window->activateWindow();
            QTRY_VERIFY(scene.window->isActiveWindow());
            int tabs = 0;
            // Goes on until the history button has the focus, for at most 40 presses, so a broken
            // tab order fails the test and does not hang it. With no focus at all the key goes to
            // the window itself.
            while (QApplication::focusWidget() != history && tabs++ < 40) {
                QWidget* from =
                    QApplication::focusWidget() ? QApplication::focusWidget() : scene.window.get();
                QTest::keyClick(from, Qt::Key_Tab);
            }
            QVERIFY2(QApplication::focusWidget() == history,
                     qPrintable(QString::number(int(step))));
            QTest::keyClick(history, Qt::Key_Space);
            QWidget* view = nullptr;
            // The macro evaluates this repeatedly, and the assignment keeps the result of the last
            // search. Hidden views are skipped, and the view is closed below, so each round finds
            // the one it opened.
            QTRY_VERIFY((view = [] {
                            for (QWidget* top : QApplication::topLevelWidgets()) {
                                if (top->objectName() == QStringLiteral("historyView") &&
                                    top->isVisible()) {
                                    return top;
                                }
                            }
                            return static_cast<QWidget*>(nullptr);
                        }()) != nullptr);
            view->close();
        }
    }

    // Without a tray the window offers to quit; while quitting nothing else can be done.
    void quitWithoutATray() {
        Scene scene;
        auto* quit = scene.find<QPushButton>("quitButton");
        // Both tray states are set explicitly, so the test does not depend on how the window
        // starts.
        scene.window->setTrayShown(true);
        QVERIFY(!quit->isVisible());
        scene.window->setTrayShown(false);
        QVERIFY(quit->isVisible());
        QSignalSpy asked(scene.window.get(), &ui::SignerWindow::quitRequested);
        QTest::mouseClick(quit, Qt::LeftButton);
        QCOMPARE(asked.size(), 1);
        // The click has only to emit the request. Here the test takes the place of whoever
        // receives it and tells the window that the shutdown has begun.
        scene.window->showStopping();
        QVERIFY(scene.find("progressRow")->isVisible());
        QCOMPARE(scene.find<QLabel>("progressText")->text(),
                 QStringLiteral("Завершаем работу: останавливаем подписание…"));
        QVERIFY(!scene.primary()->isEnabled());
        QVERIFY(!quit->isEnabled());
        QVERIFY(!scene.find("phoneField")->isEnabled());
    }

    // Shown again, the window sees a CSP installed meanwhile.
    void showingAgainRechecksTheCsp() {
        Scene scene(false);
        QVERIFY(scene.find("cspMissing")->isVisible());
        scene.window->close();
        // The fixture looks for the CSP under the temporary directory, where a file with this name
        // is enough. The unnamed stream is closed at the end of the statement, so the file is
        // complete before the window is shown.
        std::ofstream(scene.temporary.path() / "libcapi20.so") << "csp";
        scene.window->show();
        QTRY_VERIFY(scene.model().cspInstalled());
        QVERIFY(!scene.find("cspMissing")->isVisible());
    }

    // Installed while the window stays open, the CSP is seen without closing it.
    void anOpenWindowSeesTheCspInstalled() {
        Scene scene(false);
        QVERIFY(scene.find("cspMissing")->isVisible());
        // Nothing is shown again or refreshed after this, so the window has to notice the file on
        // its own.
        std::ofstream(scene.temporary.path() / "libcapi20.so") << "csp";
        QTRY_VERIFY(scene.model().cspInstalled());
        QTRY_VERIFY(!scene.find("cspMissing")->isVisible());
    }

    void wheelOverAClosedPickerChangesNothing() {
        Scene scene;
        // A second certificate is needed, since a list of one could not change under the wheel.
        CertificateInfo second = test::testCertificate();
        second.thumbprint = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
        scene.fixture.reachCertificate({test::testCertificate(), second});
        auto* picker = scene.find<QComboBox>("certificatePicker");
        const std::string chosen = scene.model().selectedThumb();
        const QPoint centre = picker->rect().center();
        // 120 is one notch, negative towards the user. A picker that reacted would go from 0 to 1,
        // back to 0 and to 1 again, so the sequence ends away from the start and the checks below
        // would see it.
        for (const int delta : {-120, 120, -120}) {
            QWheelEvent wheel(centre, picker->mapToGlobal(centre), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(picker, &wheel);
        }
        QCOMPARE(scene.model().selectedThumb(), chosen);
        QCOMPARE(picker->currentIndex(), 0);
    }

    // At the default font the least size still fits a 1366 × 768 screen with its panels.
    void minimumSize() {
        Scene scene;
        const QSize least = scene.window->minimumSize();
        // The upper limit of 700 leaves 68 of the 768 pixels of height for panels and the title
        // bar.
        QVERIFY2(least.width() >= 760 && least.width() <= 1366 && least.height() >= 560 &&
                     least.height() <= 700,
                 qPrintable(QStringLiteral("%1×%2").arg(least.width()).arg(least.height())));
        // Asks for less than the minimum in both directions; the window must not get smaller than
        // it.
        scene.window->resize(300, 200);
        QVERIFY(scene.window->width() >= least.width() && scene.window->height() >= least.height());
    }
};

// Written out in place of QTEST_MAIN, because the light appearance has to be applied after the
// application object exists and before the first window is built. The exit code is the one from
// qExec, nonzero when a test fails.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ui::applyLightAppearance(application);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
