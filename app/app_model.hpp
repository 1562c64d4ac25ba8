#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include "agent/enrollment_service.hpp"
#include "agent/job_event.hpp"
#include "agent/signing_agent.hpp"
#include "agent/token_watch.hpp"
#include "app/login_item.hpp"
#include "app/network_watch.hpp"
#include "app/power_watch.hpp"
#include "app/signing_state.hpp"
#include "app/step.hpp"
#include "app/thread_pool.hpp"
#include "core/date.hpp"
#include "core/records.hpp"
#include "server/kesto_service.hpp"
#include "server/protocol.hpp"
#include "storage/connection_vault.hpp"
#include "worker/local_signer.hpp"

namespace kesto {

// What tests and development change; the defaults are the product's.
struct AppModelOptions {
    // Wait before each status refresh.
    std::chrono::milliseconds statusPeriod{std::chrono::seconds(15)};
    // The agent's pauses between cycles.
    SigningWaits agentWaits{};
    // The computer's user-visible name for pairing; the system's when empty.
    EnrollmentService::NameSource computerName{};
    // The file whose presence means the CSP is installed; the setting when empty.
    std::filesystem::path cspLibrary{};
    // Whether a saved connection starts the background signing agent. A front-end that ends
    // right after its flow leaves signing to one that stays: an agent stopped seconds after its
    // first poll can drop a job just leased to it, which then waits out its lease.
    bool signInBackground = true;
    // Whether the agent follows the system's sleep, network and smart cards (with
    // `signInBackground`).
    bool followSystem = true;
    // How long a logout tries to hand in the journal's outcomes before it erases them.
    std::chrono::milliseconds handInLimit{std::chrono::seconds(5)};
    // How long signing the account out may take: a silent service must not hold up a quit or a
    // logout.
    std::chrono::milliseconds signOutLimit{std::chrono::seconds(3)};
    // How long a user action waits for the answer to the secret store's unlock prompt.
    std::chrono::milliseconds unlockLimit{std::chrono::minutes(1)};
};

// The one model behind every front-end: the wizard state, the sign-in flow and the connection
// from pairing to logout. Lives on the main thread; its flows are coroutines that resume there,
// while every blocking call (service, vault, signer, enrollment, login item, agent start and
// stop) runs on the model's own thread pool with a stop token.
//
// Observers: `changed` is emitted after any published property changed (the eighteen below,
// from `step` to `cspInstalled`); views re-render from the getters. `jobEvent` reports what
// the signing agent did, on the main thread.
class AppModel : public QObject {
    Q_OBJECT

public:
    // Takes ownership of the collaborators; builds the enrollment service and the agent from
    // them. Does no other work: no vault read, no request, no timer.
    AppModel(std::unique_ptr<KestoService> api, std::unique_ptr<ConnectionVault> vault,
             std::unique_ptr<LocalSigner> signer, std::unique_ptr<LoginItem> loginItem,
             std::filesystem::path root, AppModelOptions options = {}, QObject* parent = nullptr);
    // Cancels every call in flight and waits for the pool; call `shutdown` first.
    ~AppModel() override;
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Published state.
    [[nodiscard]] Step step() const noexcept { return step_; }
    [[nodiscard]] const std::string& digits() const noexcept { return digits_; }
    [[nodiscard]] const std::array<std::string, 6>& otp() const noexcept { return otp_; }
    [[nodiscard]] const std::vector<CertificateInfo>& certificates() const noexcept {
        return certificates_;
    }
    [[nodiscard]] const std::string& selectedThumb() const noexcept { return selectedThumb_; }
    // The listed certificate the selection names, or null.
    [[nodiscard]] const CertificateInfo* chosenCertificate() const;
    [[nodiscard]] const std::string& pin() const noexcept { return pin_; }
    [[nodiscard]] bool showPin() const noexcept { return showPin_; }
    [[nodiscard]] bool autoStart() const noexcept { return autoStart_; }
    [[nodiscard]] bool busy() const noexcept { return busy_; }
    [[nodiscard]] const std::string& notice() const noexcept { return notice_; }
    [[nodiscard]] bool noticeError() const noexcept { return noticeError_; }
    [[nodiscard]] const std::optional<Connection>& connection() const noexcept {
        return connection_;
    }
    [[nodiscard]] const std::optional<DeviceStatus>& status() const noexcept { return status_; }
    [[nodiscard]] Date retryAt() const noexcept { return retryAt_; }
    [[nodiscard]] const std::vector<std::string>& factorMethods() const noexcept {
        return factorMethods_;
    }
    [[nodiscard]] const std::string& factorMethod() const noexcept { return factorMethod_; }
    [[nodiscard]] const std::string& factorCode() const noexcept { return factorCode_; }
    [[nodiscard]] bool cspInstalled() const noexcept { return cspInstalled_; }
    // The service could not be reached on the last status refresh.
    [[nodiscard]] bool offline() const noexcept { return offline_; }
    // What keeps the agent from taking jobs besides a pause (bits of `Hold`).
    [[nodiscard]] AgentHolds::Set agentHolds() const noexcept { return agentHolds_; }
    [[nodiscard]] Waiting waiting() const noexcept;
    // Whether the secret store was locked at the last read: the connection stays, and signing
    // goes on once the user unlocks it.
    [[nodiscard]] bool storeLocked() const noexcept { return storeLocked_; }

    // What the views edit.
    void setStep(Step step);
    void setDigits(std::string digits);
    void setOtp(std::array<std::string, 6> otp);
    void setOtpEntry(std::size_t index, std::string entry); // ignored beyond index 5
    void setSelectedThumb(std::string thumbprint);
    void setPin(std::string pin);
    void setShowPin(bool show);
    void setAutoStart(bool autoStart);
    void setFactorMethod(std::string method);
    void setFactorCode(std::string code);

    // Whether `requestSMS`, `verifySMS` and `connect` would start on what was typed; the views
    // offer them only then. An action refused anyway says why in the notice line.
    [[nodiscard]] bool canRequestSMS(Date now) const;
    [[nodiscard]] bool canVerify() const;
    [[nodiscard]] bool canConnect() const;

    // Looks for the CSP library again: it can have been installed while the application ran.
    void recheckCsp();

    // The state of signing from the connection, the last status and the store's lock.
    [[nodiscard]] SigningState signingState() const;

    // Texts of the current step and of the connection's state.
    [[nodiscard]] std::string title() const;
    [[nodiscard]] std::string description() const;
    [[nodiscard]] std::string readyTitle() const;

    // Sets the notice line.
    void inform(const std::string& message, bool error = false);
    // Runs one user action unless one is running; failures end in the notice line.
    void perform(std::function<QCoro::Task<>()> action);
    // Writes a failure to the notice line as an error.
    void show(std::exception_ptr error);

    // Sign-in; each returns at once.
    void requestSMS();
    void verifySMS(bool sendTelegram = false);

    // Connection lifecycle. The void ones return at once and run through `perform`.
    QCoro::Task<> restore();
    QCoro::Task<> resume();
    QCoro::Task<> refresh();
    QCoro::Task<> loadCertificates();
    void refreshCertificates();
    void connect();
    void refreshOrResume();
    // Asks a locked secret store to unlock, through its own prompt and for a bounded time, and
    // then reads what it holds; nothing to do when it is open.
    void unlockStore();
    void logout();
    QCoro::Task<> shutdown();

    // Whether `restore` has run and the status task is scheduled.
    [[nodiscard]] bool restored() const noexcept { return restored_; }
    // The root of the journal folders.
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

Q_SIGNALS:
    void changed();
    void jobEvent(const kesto::JobEvent& event);

private:
    void acceptChallenge(const protocol::LoginChallenge& challenge);
    // Why the action would not start, or nothing.
    [[nodiscard]] std::optional<std::string> requestRefusal(Date now) const;
    [[nodiscard]] std::optional<std::string> verifyRefusal() const;
    [[nodiscard]] std::optional<std::string> connectRefusal() const;
    QCoro::Task<> checkAccount();
    // Reads the saved connection and starts it; a locked store is read again later. True when a
    // connection was started; `refreshNow`: its first status request runs within the call.
    QCoro::Task<bool> readSaved(bool refreshNow);
    // Whether the store can save now, after its unlock prompt when it is locked.
    QCoro::Task<bool> openStore();
    QCoro::Task<> unlockFlow();
    QCoro::Task<> pairing(CertificateInfo certificate, const std::string& pin);
    // `refreshNow`: whether the first status request runs within the calling action.
    QCoro::Task<> finishSaved(bool refreshNow);
    QCoro::Task<> startSavedConnection(bool refreshNow);
    // Nothing is saved any more: the login item would only open an empty window at login.
    QCoro::Task<> dropLoginItem();
    QCoro::Task<> logoutFlow();
    QCoro::Task<> statusTick();
    void scheduleStatus();
    // One bounded attempt to hand in what the connection's journal holds; true when the journal
    // is empty afterwards.
    QCoro::Task<bool> handIn(const Connection& connection);
    // The saved item was removed from outside: back to the phone step.
    QCoro::Task<> forgetRemoved();
    QCoro::Task<> markRevoked(const Connection& found);
    JobObserver jobObserver();

    // Waits until no action runs; the caller then sets `busy` itself before it awaits anything.
    struct Idle {
        AppModel* model;
        bool await_ready() const noexcept { return !model->busy_; }
        void await_suspend(std::coroutine_handle<> waiting) const {
            model->idleWaiters_.push_back(waiting);
        }
        void await_resume() const noexcept {}
    };
    Idle idle() { return Idle{this}; }
    void setBusy(bool busy);
    // Every write of `connection` by a flow other than `refresh`; a refresh begun before it is
    // stale.
    void setConnection(std::optional<Connection> connection);

    QCoro::Task<> runAction(std::function<QCoro::Task<>()> action);
    QCoro::Task<> requestFlow(std::string digits);
    QCoro::Task<> verifyFlow(protocol::LoginVerification verification);
    QCoro::Task<> refreshOrResumeFlow();
    // Arguments of awaited calls are references (see app/off_thread.hpp).
    QCoro::Task<> closeIdentity(const std::stop_token& stop);
    void offerSecondFactor(std::vector<std::string> methods);

    template <class T> void assign(T& member, T value);

    // Published, in the order of the model's table.
    Step step_ = Step::phone;
    std::string digits_;
    std::array<std::string, 6> otp_;
    std::vector<CertificateInfo> certificates_;
    std::string selectedThumb_;
    std::string pin_;
    bool showPin_ = false;
    bool autoStart_ = false;
    bool busy_ = false;
    std::string notice_;
    bool noticeError_ = false;
    std::optional<Connection> connection_;
    std::optional<DeviceStatus> status_;
    Date retryAt_;
    std::vector<std::string> factorMethods_;
    std::string factorMethod_;
    std::string factorCode_;
    bool cspInstalled_ = false;
    bool offline_ = false;
    AgentHolds::Set agentHolds_ = 0;
    bool storeLocked_ = false;

    // Private state.
    std::string challenge_;
    std::optional<protocol::Identity> identity_;
    bool restored_ = false;
    bool readPending_ = false; // the saved connection could not be read at restore
    bool statusCancelled_ = false;
    bool shuttingDown_ = false;
    std::uint64_t epoch_ = 0;
    std::uint64_t refreshTickets_ = 0;
    std::uint64_t newestRefresh_ = 0;
    std::vector<std::coroutine_handle<>> idleWaiters_;
    QTimer statusTimer_;

    AppModelOptions options_;
    std::unique_ptr<KestoService> api_;
    std::unique_ptr<ConnectionVault> vault_;
    std::unique_ptr<LocalSigner> signer_;
    std::unique_ptr<LoginItem> loginItem_;
    std::filesystem::path root_;
    std::unique_ptr<EnrollmentService> enrollment_;
    std::unique_ptr<SigningAgent> agent_;
    std::unique_ptr<PowerWatch> powerWatch_;
    std::unique_ptr<NetworkWatch> networkWatch_;
    std::unique_ptr<TokenWatch> tokenWatch_;

    // Ends the calls of the flows (shutdown) and of closing the identity (destruction).
    std::stop_source flowStop_;
    std::stop_source finalStop_;
    // Blocking calls of one action, the status refresh, the agent and shutdown may overlap.
    ThreadPool pool_{8};
};

} // namespace kesto

Q_DECLARE_METATYPE(kesto::JobEvent)
