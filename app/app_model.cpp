#include "app/app_model.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/signing_cycle.hpp"
#include "app/deadline.hpp"
#include "app/input_rules.hpp"
#include "app/off_thread.hpp"
#include "app/ready_title.hpp"
#include "core/bounded_stop.hpp"
#include "core/bytes.hpp"
#include "core/caught_failure.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "core/stoppable_sleep.hpp"
#include "core/uuid.hpp"
#include "server/protocol.hpp"
#include "storage/job_journal.hpp"

namespace kesto {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view otherFailure =
    "Не удалось завершить действие. Подключение и подпись автоматически не повторялись.";
constexpr std::string_view noCertificates =
    "Действующие сертификаты ГОСТ с закрытым ключом не найдены. Проверьте токен и личное "
    "хранилище КриптоПро.";
constexpr std::string_view finishFailed =
    "Подключение сохранено. Нажмите «Завершить подключение»: СМС и повторный PIN не нужны.";
constexpr std::string_view loggedOut = "Вы вышли из аккаунта. Фоновое подписание остановлено.";
constexpr std::string_view loggedOutUndelivered =
    "Вы вышли из аккаунта. Фоновое подписание остановлено. Результаты некоторых заданий не "
    "удалось передать в KESTO: эти задания завершатся в KESTO по истечении их срока.";
constexpr std::string_view connectionRemoved =
    "Подключение этого компьютера удалено из хранилища паролей. Подключите компьютер заново.";
constexpr std::string_view storeAsks =
    "Хранилище паролей запрашивает пароль: разблокируйте его в открывшемся окне.";
constexpr std::string_view storeStayedLocked =
    "Хранилище паролей осталось заблокированным, а без него подключение не сохранить. "
    "Разблокируйте его и повторите.";
constexpr std::string_view maybeDelivered =
    "Если СМС уже пришло, введите полученный код. Повторная отправка не нужна.";
constexpr std::string_view noCertificateChosen = "Выберите сертификат из списка.";
constexpr std::string_view readinessPrefix = "KESTO signing readiness check ";

// 0001-01-01, the distant past of the reference calendar.
constexpr double distantPast = -63114076800.0;
constexpr double longestRetry = 86'400;
constexpr auto challengeRetry = 60s;

bool lockedStore(const std::exception_ptr& error) {
    return failureCode(error) == "KEYCHAIN_LOCKED";
}

std::string joined(const std::array<std::string, 6>& otp) {
    std::string code;
    for (const auto& entry : otp) {
        code += entry;
    }
    return code;
}

bool sameConnection(const Connection& a, const Connection& b) {
    return a.id == b.id && a.token == b.token;
}

} // namespace

AppModel::AppModel(std::unique_ptr<KestoService> api, std::unique_ptr<ConnectionVault> vault,
                   std::unique_ptr<LocalSigner> signer, std::unique_ptr<LoginItem> loginItem,
                   std::filesystem::path root, AppModelOptions options, QObject* parent)
    : QObject(parent), retryAt_(dateFromReference(distantPast)), options_(std::move(options)),
      api_(std::move(api)), vault_(std::move(vault)), signer_(std::move(signer)),
      loginItem_(std::move(loginItem)), root_(std::move(root)) {
    recheckCsp();

    enrollment_ = std::make_unique<EnrollmentService>(*api_, *vault_, options_.computerName);
    agent_ = std::make_unique<SigningAgent>(*api_, *vault_, *signer_, root_, options_.agentWaits);
    agent_->observe(jobObserver());
    agent_->holds().observe([this](AgentHolds::Set holds) {
        QMetaObject::invokeMethod(
            this, [this, holds] { assign(agentHolds_, holds); }, Qt::QueuedConnection);
    });
    if (options_.signInBackground && options_.followSystem) {
        powerWatch_ = watchPower(agent_->holds());
        agent_->inhibitSleepWith(powerWatch_.get());
        networkWatch_ = watchNetwork(agent_->holds());
        tokenWatch_ = watchTokens(agent_->holds());
    }

    statusTimer_.setSingleShot(true);
    statusTimer_.setInterval(options_.statusPeriod);
    QObject::connect(&statusTimer_, &QTimer::timeout, this, [this] { statusTick(); });
}

void AppModel::recheckCsp() {
    const auto library = options_.cspLibrary.empty()
                             ? std::filesystem::path(settings::cspLibraryPath())
                             : options_.cspLibrary;
    std::error_code error;
    assign(cspInstalled_, std::filesystem::exists(library, error));
}

AppModel::~AppModel() {
    statusTimer_.stop();
    agent_->stop();
    flowStop_.request_stop();
    finalStop_.request_stop();
    pool_.waitForDone();
    wipe(pin_);
}

JobObserver AppModel::jobObserver() {
    return [this](const JobEvent& event) {
        QMetaObject::invokeMethod(
            this, [this, event] { Q_EMIT jobEvent(event); }, Qt::QueuedConnection);
    };
}

void AppModel::setBusy(bool busy) {
    assign(busy_, busy);
    if (busy) {
        return;
    }
    // Each waiter checks again: the first one resumed may take `busy` for itself.
    for (const auto waiting : std::exchange(idleWaiters_, {})) {
        QMetaObject::invokeMethod(
            this, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }
}

void AppModel::setConnection(std::optional<Connection> connection) {
    ++epoch_;
    assign(connection_, std::move(connection));
}

template <class T> void AppModel::assign(T& member, T value) {
    if (member == value) {
        return;
    }
    member = std::move(value);
    Q_EMIT changed();
}

// Published setters for the views.

void AppModel::setStep(Step step) {
    assign(step_, step);
}
void AppModel::setDigits(std::string digits) {
    assign(digits_, std::move(digits));
}
void AppModel::setOtp(std::array<std::string, 6> otp) {
    assign(otp_, std::move(otp));
}
void AppModel::setOtpEntry(std::size_t index, std::string entry) {
    if (index >= otp_.size()) {
        return;
    }
    auto otp = otp_;
    otp[index] = std::move(entry);
    assign(otp_, std::move(otp));
}
void AppModel::setSelectedThumb(std::string thumbprint) {
    assign(selectedThumb_, std::move(thumbprint));
}
void AppModel::setPin(std::string pin) {
    // Copied, not moved: a short string's bytes stay behind where it is moved from.
    const WipeOnExit typed(pin);
    if (pin == pin_) {
        return;
    }
    wipe(pin_);
    pin_.assign(pin);
    Q_EMIT changed();
}
void AppModel::setShowPin(bool show) {
    assign(showPin_, show);
}
void AppModel::setAutoStart(bool autoStart) {
    assign(autoStart_, autoStart);
}
void AppModel::setFactorMethod(std::string method) {
    assign(factorMethod_, std::move(method));
}
void AppModel::setFactorCode(std::string code) {
    assign(factorCode_, std::move(code));
}

// Input rules.

std::optional<std::string> AppModel::requestRefusal(Date now) const {
    if (!cspInstalled_) {
        return messageForCode("CSP_NOT_INSTALLED");
    }
    if (auto refusal = phoneRefusal(digits_)) {
        return refusal;
    }
    return resendRefusal(now, retryAt_);
}

std::optional<std::string> AppModel::verifyRefusal() const {
    return smsCodeRefusal(joined(otp_));
}

const CertificateInfo* AppModel::chosenCertificate() const {
    const auto chosen = std::find_if(
        certificates_.begin(), certificates_.end(),
        [this](const CertificateInfo& info) { return info.thumbprint == selectedThumb_; });
    return chosen == certificates_.end() ? nullptr : &*chosen;
}

std::optional<std::string> AppModel::connectRefusal() const {
    if (chosenCertificate() == nullptr) {
        return std::string(noCertificateChosen);
    }
    return pinRefusal(pin_);
}

bool AppModel::canRequestSMS(Date now) const {
    return !requestRefusal(now);
}
bool AppModel::canVerify() const {
    return !verifyRefusal();
}
bool AppModel::canConnect() const {
    return !connectRefusal();
}

// Texts.

std::string AppModel::title() const {
    return std::string(stepTitle(step_));
}
std::string AppModel::description() const {
    return std::string(stepDescription(step_));
}

Waiting AppModel::waiting() const noexcept {
    if ((agentHolds_ & static_cast<AgentHolds::Set>(Hold::tokenAbsent)) != 0) {
        return Waiting::token;
    }
    return offline_ ? Waiting::network : Waiting::nothing;
}

SigningState AppModel::signingState() const {
    return kesto::signingState(connection_, status_,
                               {.storeLocked = storeLocked_, .waiting = waiting()});
}

std::string AppModel::readyTitle() const {
    return kesto::readyTitle(signingState());
}

// The three mechanisms every flow uses.

void AppModel::inform(const std::string& message, bool error) {
    assign(notice_, message);
    assign(noticeError_, error);
}

void AppModel::perform(std::function<QCoro::Task<>()> action) {
    if (busy_) {
        return;
    }
    setBusy(true);
    assign(notice_, std::string());
    assign(noticeError_, false);
    // The action starts from the event loop, after the caller has returned.
    QMetaObject::invokeMethod(
        this, [this, action = std::move(action)]() mutable { runAction(std::move(action)); },
        Qt::QueuedConnection);
}

QCoro::Task<> AppModel::runAction(std::function<QCoro::Task<>()> action) {
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isCancellation(failure)) {
        show(failure);
    }
    setBusy(false);
}

void AppModel::show(std::exception_ptr error) {
    const auto text = noticeText(error);
    inform(text ? *text : std::string(otherFailure), true);
}

// Sign-in.

void AppModel::requestSMS() {
    if (const auto refusal = requestRefusal(now())) {
        inform(*refusal, true);
        return;
    }
    perform([this, digits = digits_] { return requestFlow(digits); });
}

QCoro::Task<> AppModel::requestFlow(std::string digits) {
    const bool open = co_await openStore();
    if (!open) {
        co_return;
    }
    // A new sign-in: an account still open from the last one is no longer needed.
    const auto closing = finalStop_.get_token();
    co_await closeIdentity(closing);
    auto stop = flowStop_.get_token();
    std::optional<APIError> refused;
    protocol::LoginChallenge challenge;
    try {
        challenge = co_await offThread(pool_, *this,
                                       [&] { return protocol::requestLogin(*api_, digits, stop); });
    } catch (const APIError& error) {
        refused = error;
    }
    if (refused) {
        if (const auto wait = protocol::resendWait(*refused)) {
            const auto seconds = std::clamp(*wait, 1.0, longestRetry);
            assign(retryAt_, now() + std::chrono::duration<double>(seconds));
        }
        throw *refused;
    }
    acceptChallenge(challenge);
    if (challenge.deliveryUnknown) {
        inform(std::string(maybeDelivered), false);
    }
}

void AppModel::acceptChallenge(const protocol::LoginChallenge& challenge) {
    challenge_ = challenge.id;
    assign(retryAt_, now() + std::chrono::duration<double>(challengeRetry));
    assign(otp_, std::array<std::string, 6>{});
    assign(factorMethods_, std::vector<std::string>{});
    // A method chosen for the previous challenge would be sent with the new one.
    assign(factorMethod_, std::string());
    assign(factorCode_, std::string());
    assign(step_, Step::sms);
}

void AppModel::verifySMS(bool sendTelegram) {
    if (const auto refusal = verifyRefusal()) {
        inform(*refusal, true);
        return;
    }
    protocol::LoginVerification verification{
        .challengeId = challenge_, .code = joined(otp_), .sendSecondFactor = sendTelegram};
    if (!factorMethod_.empty()) {
        verification.factorMethod = factorMethod_;
        verification.secondFactorCode = factorCode_;
    }
    perform([this, verification = std::move(verification)] { return verifyFlow(verification); });
}

QCoro::Task<> AppModel::verifyFlow(protocol::LoginVerification verification) {
    auto stop = flowStop_.get_token();
    std::optional<APIError> refused;
    std::optional<std::vector<std::string>> offered;
    try {
        identity_ = co_await offThread(
            pool_, *this, [&] { return protocol::verifyLogin(*api_, verification, stop); });
        std::exception_ptr refusedAccount;
        try {
            co_await checkAccount();
        } catch (...) {
            refusedAccount = std::current_exception();
        }
        if (refusedAccount) {
            // Signing in again takes a new code: this account is of no further use.
            const auto closing = finalStop_.get_token();
            co_await closeIdentity(closing);
            std::rethrow_exception(refusedAccount);
        }
        assign(otp_, std::array<std::string, 6>{});
        assign(factorCode_, std::string());
        assign(step_, Step::certificate);
        co_await loadCertificates();
    } catch (const APIError& error) {
        offered = protocol::secondFactorOffer(error);
        if (!offered) {
            throw;
        }
        refused = error;
    }
    if (refused) {
        offerSecondFactor(std::move(*offered));
        inform(refused->errorDescription(), false);
    }
}

void AppModel::offerSecondFactor(std::vector<std::string> methods) {
    auto first = methods.empty() ? std::string() : methods.front();
    assign(factorMethods_, std::move(methods));
    assign(factorMethod_, std::move(first));
}

// Before anything the user would have to repeat: a store that cannot save would lose the
// pairing at its very end.
QCoro::Task<bool> AppModel::openStore() {
    const bool locked = co_await offThread(pool_, *this, [this] { return vault_->locked(); });
    if (!locked) {
        co_return true;
    }
    inform(std::string(storeAsks), false);
    const auto flow = flowStop_.get_token();
    const auto limit = options_.unlockLimit;
    std::exception_ptr failure;
    try {
        co_await offThread(pool_, *this, [&] {
            const Deadline deadline(flow, limit);
            vault_->unlock(deadline.token());
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && lockedStore(failure) && !flow.stop_requested()) {
        inform(std::string(storeStayedLocked), true);
        co_return false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    assign(storeLocked_, false);
    inform("", false);
    co_return true;
}

QCoro::Task<> AppModel::checkAccount() {
    if (!identity_) {
        throw SignerFailure("AUTHENTICATION_REQUIRED");
    }
    auto stop = flowStop_.get_token();
    const auto identity = *identity_;
    co_await offThread(pool_, *this, [&] { (void)protocol::devices(*api_, identity, stop); });
}

// Connection lifecycle.

QCoro::Task<> AppModel::restore() {
    if (restored_) {
        co_return;
    }
    restored_ = true;
    // Finishing a pending pairing and starting the agent are a user action: a logout or a
    // second finish must not interleave with them.
    while (busy_) {
        co_await idle();
    }
    setBusy(true);
    const bool started = co_await readSaved(false);
    setBusy(false);
    // The first status request runs outside the action: a silent service keeps neither the
    // logout nor the quit waiting for its answer.
    if (started && !shuttingDown_) {
        std::exception_ptr failure;
        try {
            co_await refresh();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && !isCancellation(failure)) {
            show(failure);
        }
    }
    scheduleStatus();
}

QCoro::Task<bool> AppModel::readSaved(bool refreshNow) {
    const bool again = std::exchange(readPending_, false);
    bool started = false;
    std::exception_ptr failure;
    try {
        const auto saved = co_await offThread(pool_, *this, [&] { return vault_->load(); });
        assign(storeLocked_, false);
        if (saved) {
            if (again) {
                inform("", false);
            }
            setConnection(saved);
            assign(step_, Step::ready);
            co_await finishSaved(refreshNow);
            started = true;
        } else {
            if (again) {
                assign(step_, Step::phone);
                inform("", false);
            }
            co_await dropLoginItem();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const bool locked = failure && lockedStore(failure);
    if (failure) {
        assign(storeLocked_, locked);
    }
    if (failure && !isCancellation(failure)) {
        show(failure);
    }
    if (locked) {
        // The connection may well be there: no phone step until the store tells.
        readPending_ = true;
        assign(step_, Step::ready);
    }
    co_return started;
}

QCoro::Task<> AppModel::dropLoginItem() {
    try {
        co_await offThread(pool_, *this, [this] {
            if (loginItem_->registered()) {
                loginItem_->unregisterItem();
            }
        });
    } catch (...) {
        // Left for the next start; nothing the user could do about it now.
    }
}

void AppModel::scheduleStatus() {
    if (!statusCancelled_) {
        statusTimer_.start();
    }
}

QCoro::Task<> AppModel::statusTick() {
    if (statusCancelled_) {
        co_return;
    }
    if (readPending_ && !busy_) {
        setBusy(true);
        co_await readSaved(true);
        setBusy(false);
    } else if (connection_ && !connection_->enrollment && !busy_) {
        co_await refresh();
    }
    scheduleStatus();
}

QCoro::Task<> AppModel::resume() {
    return finishSaved(true);
}

QCoro::Task<> AppModel::finishSaved(bool refreshNow) {
    if (!connection_) {
        co_return;
    }
    auto stop = flowStop_.get_token();
    const auto pending = *connection_;
    std::optional<Connection> finished;
    std::exception_ptr failure;
    try {
        finished =
            co_await offThread(pool_, *this, [&] { return enrollment_->finish(pending, stop); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!isCancellation(failure)) {
            show(failure);
        }
        co_return;
    }
    setConnection(finished);
    // A pairing finished later no longer needs the account it was started from.
    const auto closing = finalStop_.get_token();
    co_await closeIdentity(closing);
    co_await startSavedConnection(refreshNow);
}

QCoro::Task<> AppModel::refresh() {
    if (!connection_ || connection_->enrollment) {
        co_return;
    }
    auto stop = flowStop_.get_token();
    const auto connection = *connection_;
    // A reply is applied only when no flow changed the connection and no later refresh was
    // applied while it was on its way.
    const auto epoch = epoch_;
    const auto ticket = ++refreshTickets_;
    const auto stale = [&] { return epoch != epoch_ || ticket < newestRefresh_; };
    std::optional<DeviceStatus> reported;
    std::optional<Connection> saved;
    std::exception_ptr failure;
    try {
        reported = co_await offThread(pool_, *this, [&] { return api_->status(connection, stop); });
    } catch (...) {
        failure = std::current_exception();
    }
    const bool revoked = failure && protocol::revoked(failure);
    if (!failure || revoked) {
        try {
            saved = co_await offThread(pool_, *this, [&] { return vault_->load(); });
            if (revoked) {
                failure = nullptr;
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (stale()) {
        co_return;
    }
    newestRefresh_ = ticket;
    if (failure) {
        assign(status_, std::optional<DeviceStatus>());
        if (lockedStore(failure)) {
            // The connection stays; the agent goes on by itself once the store is unlocked.
            assign(storeLocked_, true);
        }
        if (unreachable(failure)) {
            // An outage is a state of the computer, not a failure: the ready title says it,
            // and no error line.
            assign(offline_, true);
            inform("", false);
        } else if (!isCancellation(failure)) {
            show(failure);
        }
        co_return;
    }
    assign(offline_, false);
    assign(storeLocked_, false);
    if (!saved) {
        co_await forgetRemoved();
        co_return;
    }
    if (!sameConnection(*saved, connection)) {
        // The reply was about a device that is no longer the saved one.
        assign(status_, std::optional<DeviceStatus>());
        assign(connection_, saved);
        co_return;
    }
    if (revoked) {
        co_await markRevoked(*saved);
        co_return;
    }
    assign(status_, reported);
    assign(connection_, saved);
    if (const auto state = signingState(); state.stopped()) {
        inform(SignerFailure(state.reason).errorDescription(), true);
    } else {
        inform("", false);
    }
}

// The service no longer knows the device credential: paused for good, whatever paused it
// before, so that every front-end says why.
QCoro::Task<> AppModel::markRevoked(const Connection& found) {
    const auto epoch = epoch_;
    auto saved = found;
    if (!saved.paused || saved.pauseReason != "CONNECTION_REVOKED") {
        saved.paused = true;
        saved.pauseReason = "CONNECTION_REVOKED";
        std::exception_ptr failure;
        try {
            co_await offThread(pool_, *this, [&] { vault_->save(saved); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (epoch != epoch_) {
            co_return;
        }
        if (failure) {
            show(failure);
            co_return;
        }
    }
    assign(status_, std::optional<DeviceStatus>());
    assign(connection_, std::optional<Connection>(saved));
    inform(SignerFailure("CONNECTION_REVOKED").errorDescription(), true);
}

QCoro::Task<> AppModel::forgetRemoved() {
    setConnection(std::nullopt);
    assign(status_, std::optional<DeviceStatus>());
    assign(step_, Step::phone);
    inform(std::string(connectionRemoved), true);
    // Its loop would only fail on the missing item; the journal stays for a later look.
    co_await offThread(pool_, *this, [this] { agent_->stop(); });
    co_await dropLoginItem();
}

QCoro::Task<> AppModel::loadCertificates() {
    auto stop = flowStop_.get_token();
    auto listed = co_await offThread(pool_, *this, [&] { return signer_->certificates(stop); });
    auto selected = listed.empty() ? std::string() : listed.front().thumbprint;
    const bool none = listed.empty();
    assign(certificates_, std::move(listed));
    assign(selectedThumb_, std::move(selected));
    if (none) {
        inform(std::string(noCertificates), true);
    }
}

void AppModel::refreshCertificates() {
    perform([this] { return loadCertificates(); });
}

void AppModel::connect() {
    if (const auto refusal = connectRefusal()) {
        inform(*refusal, true);
        return;
    }
    const auto certificate = *chosenCertificate();
    // The pairing reads one copy, wiped once the action has ended; moving it moves a pointer.
    const std::shared_ptr<const std::string> pin(new std::string(pin_), [](std::string* text) {
        wipe(*text);
        delete text;
    });
    wipe(pin_);
    pin_.clear();
    Q_EMIT changed();
    perform([this, certificate, pin] { return pairing(certificate, *pin); });
}

QCoro::Task<> AppModel::pairing(CertificateInfo certificate, const std::string& pin) {
    const bool open = co_await openStore();
    if (!open) {
        co_return;
    }
    auto stop = flowStop_.get_token();
    const auto saved = co_await offThread(pool_, *this, [&] { return vault_->load(); });
    if (saved) {
        throw SignerFailure("ALREADY_CONNECTED");
    }
    co_await checkAccount();
    if (!identity_) {
        throw SignerFailure("AUTHENTICATION_REQUIRED");
    }
    const auto identity = *identity_;
    const auto code =
        co_await offThread(pool_, *this, [&] { return protocol::pairCode(*api_, identity, stop); });

    // The worker checks every signature it makes: success proves token, PIN and certificate.
    const auto text = std::string(readinessPrefix) + Uuid::random().upper();
    co_await offThread(pool_, *this, [&] {
        (void)signer_->sign(Bytes(text.begin(), text.end()), certificate, pin, stop);
    });

    const bool autoStart = autoStart_;
    const auto pending = co_await offThread(pool_, *this, [&] {
        return enrollment_->checkpoint(certificate, pin, identity.login, code, autoStart);
    });
    setConnection(std::optional<Connection>(pending));
    assign(step_, Step::ready);

    std::optional<Connection> finished;
    try {
        finished =
            co_await offThread(pool_, *this, [&] { return enrollment_->finish(pending, stop); });
    } catch (...) {
        inform(std::string(finishFailed), true);
        throw;
    }
    setConnection(finished);
    // Signing the account out outlives a quit that comes meanwhile.
    const auto closing = finalStop_.get_token();
    co_await closeIdentity(closing);
    co_await startSavedConnection(true);
}

QCoro::Task<> AppModel::closeIdentity(const std::stop_token& stop) {
    if (!identity_) {
        co_return;
    }
    const auto identity = *std::exchange(identity_, std::nullopt);
    const auto limit = options_.signOutLimit;
    try {
        co_await offThread(pool_, *this, [&] {
            const BoundedStop bounded(stop, limit);
            protocol::logout(*api_, identity, bounded.token());
        });
    } catch (...) {
        // The account is forgotten here whatever the service answers.
    }
}

QCoro::Task<> AppModel::startSavedConnection(bool refreshNow) {
    if (!connection_ || connection_->enrollment || shuttingDown_) {
        co_return;
    }
    const auto connection = *connection_;
    if (connection.autoStart) {
        bool failed = false;
        try {
            co_await offThread(pool_, *this, [this] { loginItem_->registerItem(); });
        } catch (...) {
            failed = true;
        }
        if (failed) {
            inform(std::string(platformText().loginItemFailed), true);
        }
    }
    // Started here on the main thread, so that a shutdown's stop cannot run before it. A paused
    // connection gets the agent too: it polls no more but hands in what its journal holds.
    if (options_.signInBackground && !shuttingDown_) {
        agent_->start(connection);
    }
    if (refreshNow) {
        co_await refresh();
    }
}

void AppModel::refreshOrResume() {
    perform([this] { return refreshOrResumeFlow(); });
}

void AppModel::unlockStore() {
    perform([this] { return unlockFlow(); });
}

QCoro::Task<> AppModel::unlockFlow() {
    const bool open = co_await openStore();
    if (open && readPending_) {
        co_await readSaved(true);
    }
}

QCoro::Task<> AppModel::refreshOrResumeFlow() {
    if (readPending_) {
        co_await unlockFlow();
    } else if (connection_ && connection_->enrollment) {
        co_await resume();
    } else {
        co_await refresh();
    }
}

void AppModel::logout() {
    perform([this] { return logoutFlow(); });
}

QCoro::Task<bool> AppModel::handIn(const Connection& connection) {
    const auto flow = flowStop_.get_token();
    const auto limit = options_.handInLimit;
    bool empty = false;
    try {
        empty = co_await offThread(pool_, *this, [&] {
            std::stop_source attempt;
            const std::stop_callback quit(flow, [&attempt] { attempt.request_stop(); });
            std::jthread deadline([&attempt, limit](const std::stop_token& done) {
                sleepFor(limit, done);
                attempt.request_stop();
            });
            // Through the stopped agent, so that each handed-in job gets its history line.
            return agent_->handIn(connection, attempt.get_token());
        });
    } catch (...) {
        empty = false;
    }
    co_return empty;
}

QCoro::Task<> AppModel::logoutFlow() {
    auto stop = flowStop_.get_token();
    auto saved = co_await offThread(pool_, *this, [&] { return vault_->load(); });
    if (!saved) {
        co_return;
    }
    saved->paused = true;
    co_await offThread(pool_, *this, [&] { vault_->save(*saved); });
    setConnection(saved);
    co_await offThread(pool_, *this, [this] { agent_->stop(); });
    // Once disconnected, the device credential can hand in nothing more.
    const bool handedIn = co_await handIn(*saved);
    // A refusal leaves the connection paused: the user asked this computer to stop signing, and
    // the next logout goes on from here.
    co_await offThread(pool_, *this, [&] { protocol::disconnect(*api_, *saved, stop); });
    co_await offThread(pool_, *this, [this] { vault_->remove(); });
    co_await offThread(pool_, *this, [&] { JobJournal(root_, *saved).removeAll(); });
    try {
        co_await offThread(pool_, *this, [this] { loginItem_->unregisterItem(); });
    } catch (...) {
        // Logging out never fails for a login item left behind.
    }
    const auto closing = finalStop_.get_token();
    co_await closeIdentity(closing);
    setConnection(std::nullopt);
    assign(status_, std::optional<DeviceStatus>());
    setPin(std::string());
    assign(digits_, std::string());
    assign(step_, Step::phone);
    // Outcomes that stayed behind are lost: the user must hear it as a failure.
    inform(std::string(handedIn ? loggedOut : loggedOutUndelivered) +
               std::string(platformText().keptAfterDelete),
           !handedIn);
}

QCoro::Task<> AppModel::shutdown() {
    // Actions in flight end as cancellations; closing the account still gets its own token.
    shuttingDown_ = true;
    flowStop_.request_stop();
    co_await offThread(pool_, *this, [this] { agent_->stop(); });
    const auto closing = finalStop_.get_token();
    co_await closeIdentity(closing);
    statusCancelled_ = true;
    statusTimer_.stop();
    // An action may still be signing the account out.
    while (busy_) {
        co_await idle();
    }
}

} // namespace kesto
