#include "agent/token_watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

namespace kesto {
namespace {

// The service's pseudo reader that changes when a reader is plugged in or out.
constexpr char plugAndPlay[] = "\\\\?PnP?\\Notification";

// The names in a reader list: each ends with a zero, the list with a second one.
std::vector<std::string> readerNames(SCARDCONTEXT context) {
    DWORD size = 0;
    if (SCardListReaders(context, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) {
        return {};
    }
    std::string list(size, '\0');
    if (SCardListReaders(context, nullptr, list.data(), &size) != SCARD_S_SUCCESS) {
        return {};
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list.size() && list[start] != '\0';) {
        const auto end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

class PcscWatch : public TokenWatch {
public:
    PcscWatch(AgentHolds& holds, std::chrono::milliseconds retry) : holds_(holds), retry_(retry) {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS) {
            return; // no smart-card service: the key counts as present
        }
        context_ = context;
        established_ = true;
        holds_.followTokens(true);
        holds_.recheckToken();
        thread_ = std::thread([this] { run(); });
    }

    ~PcscWatch() override {
        if (!established_) {
            return;
        }
        stopping_ = true;
        // A cancel reaches only a wait in progress: repeated until the thread has seen the flag.
        std::unique_lock lock(mutex_);
        while (!finished_) {
            if (const SCARDCONTEXT context = context_; context != 0) {
                SCardCancel(context);
            }
            ended_.notify_all();
            ended_.wait_for(lock, std::chrono::milliseconds(20));
        }
        lock.unlock();
        thread_.join();
        holds_.followTokens(false);
        if (const SCARDCONTEXT context = context_; context != 0) {
            SCardReleaseContext(context);
        }
    }
    PcscWatch(const PcscWatch&) = delete;
    PcscWatch& operator=(const PcscWatch&) = delete;

private:
    void run() {
        while (!stopping_) {
            follow();
            if (stopping_) {
                break;
            }
            // The service stopped or restarts. Without it the key counts as present, so a hold
            // it set must not outlive it; it is looked for again now and then.
            holds_.followTokens(false);
            holds_.set(Hold::tokenAbsent, false);
            SCardReleaseContext(context_.exchange(0));
            reconnect();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        ended_.notify_all();
    }

    void reconnect() {
        while (!stopping_) {
            {
                std::unique_lock lock(mutex_);
                ended_.wait_for(lock, retry_, [this] { return stopping_.load(); });
            }
            SCARDCONTEXT context = 0;
            if (stopping_ || SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) !=
                                 SCARD_S_SUCCESS) {
                continue;
            }
            context_ = context;
            holds_.followTokens(true);
            holds_.recheckToken();
            return;
        }
    }

    // Follows the readers until the wait is cancelled or the service goes away.
    void follow() {
        std::vector<std::string> names;
        std::vector<SCARD_READERSTATE> states;
        bool relist = true;
        bool first = true;
        while (!stopping_) {
            if (relist) {
                names = readerNames(context_);
                names.insert(names.begin(), plugAndPlay);
                std::vector<SCARD_READERSTATE> fresh(names.size());
                for (std::size_t k = 0; k < names.size(); ++k) {
                    fresh[k].szReader = names[k].c_str();
                    // The pseudo reader keeps what it said; a reader is asked afresh.
                    fresh[k].dwCurrentState = k == 0 && !states.empty()
                                                  ? states[0].dwEventState & ~SCARD_STATE_CHANGED
                                                  : SCARD_STATE_UNAWARE;
                }
                states = std::move(fresh);
                relist = false;
            }
            const auto result = SCardGetStatusChange(context_, INFINITE, states.data(),
                                                     static_cast<DWORD>(states.size()));
            if (result != SCARD_S_SUCCESS) {
                // Cancelled, or the service went away: nothing more to follow.
                break;
            }
            bool changed = false;
            for (auto& state : states) {
                changed = changed || (state.dwEventState & SCARD_STATE_CHANGED) != 0;
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
            }
            if (!changed) {
                // A service that answers without a change must not make this a busy loop.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            relist = (states[0].dwEventState & SCARD_STATE_CHANGED) != 0;
            // The first answer only reports how things stand; the check at start covers it.
            if (!first) {
                holds_.recheckToken();
            }
            first = false;
        }
    }

    AgentHolds& holds_;
    const std::chrono::milliseconds retry_;
    std::atomic<SCARDCONTEXT> context_ = 0;
    bool established_ = false;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace

bool smartCardServiceRunning() {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    SCardReleaseContext(context);
    return true;
}

std::unique_ptr<TokenWatch> watchTokens(AgentHolds& holds, std::chrono::milliseconds retry) {
    return std::make_unique<PcscWatch>(holds, retry);
}

} // namespace kesto
