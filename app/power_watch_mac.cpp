#include "app/power_watch.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <dispatch/dispatch.h>

namespace kesto {
namespace {

// The system asks before it sleeps and waits (up to its own limit) for the answer: while a
// signature is held, the answer waits for the last lock's release. An assertion keeps idle
// sleep from being asked for meanwhile.
class IOKitPowerWatch : public PowerWatch {
public:
    explicit IOKitPowerWatch(AgentHolds& holds) : holds_(holds) {
        root_ = IORegisterForSystemPower(this, &port_, &IOKitPowerWatch::message, &notifier_);
        if (root_ == MACH_PORT_NULL) {
            return;
        }
        queue_ = dispatch_queue_create("ru.kesto.signer.power", DISPATCH_QUEUE_SERIAL);
        IONotificationPortSetDispatchQueue(port_, queue_);
    }

    ~IOKitPowerWatch() override {
        if (root_ == MACH_PORT_NULL) {
            return;
        }
        IODeregisterForSystemPower(&notifier_);
        IOServiceClose(root_);
        IONotificationPortDestroy(port_);
        dispatch_sync(queue_, ^{
                      });
        dispatch_release(queue_);
    }
    IOKitPowerWatch(const IOKitPowerWatch&) = delete;
    IOKitPowerWatch& operator=(const IOKitPowerWatch&) = delete;

    std::unique_ptr<SleepLock> hold() noexcept override {
        IOPMAssertionID assertion = kIOPMNullAssertionID;
        const auto reason =
            CFStringCreateWithCString(nullptr, "Подписывается документ", kCFStringEncodingUTF8);
        if (reason != nullptr) {
            IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep,
                                        kIOPMAssertionLevelOn, reason, &assertion);
            CFRelease(reason);
        }
        std::lock_guard lock(mutex_);
        ++locks_;
        return std::make_unique<Lock>(*this, assertion);
    }

private:
    class Lock : public SleepLock {
    public:
        Lock(IOKitPowerWatch& owner, IOPMAssertionID assertion)
            : owner_(owner), assertion_(assertion) {}
        ~Lock() override {
            if (assertion_ != kIOPMNullAssertionID) {
                IOPMAssertionRelease(assertion_);
            }
            owner_.released();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        IOKitPowerWatch& owner_;
        IOPMAssertionID assertion_;
    };

    void released() {
        std::optional<long> answer;
        {
            std::lock_guard lock(mutex_);
            if (--locks_ == 0) {
                answer = std::exchange(waitingSleep_, std::nullopt);
            }
        }
        if (answer) {
            IOAllowPowerChange(root_, *answer);
        }
    }

    static void message(void* context, io_service_t, natural_t type, void* argument) {
        auto& self = *static_cast<IOKitPowerWatch*>(context);
        const auto notification = reinterpret_cast<long>(argument);
        switch (type) {
        case kIOMessageCanSystemSleep:
            IOAllowPowerChange(self.root_, notification);
            break;
        case kIOMessageSystemWillSleep: {
            self.holds_.set(Hold::sleeping, true);
            std::unique_lock lock(self.mutex_);
            if (self.locks_ > 0) {
                self.waitingSleep_ = notification;
                break;
            }
            lock.unlock();
            IOAllowPowerChange(self.root_, notification);
            break;
        }
        case kIOMessageSystemHasPoweredOn:
            self.holds_.woke();
            break;
        default:
            break;
        }
    }

    AgentHolds& holds_;
    io_connect_t root_ = MACH_PORT_NULL;
    IONotificationPortRef port_ = nullptr;
    io_object_t notifier_ = 0;
    dispatch_queue_t queue_ = nullptr;
    std::mutex mutex_;
    int locks_ = 0;
    std::optional<long> waitingSleep_;
};

} // namespace

std::unique_ptr<PowerWatch> watchPower(AgentHolds& holds) {
    return std::make_unique<IOKitPowerWatch>(holds);
}

} // namespace kesto
