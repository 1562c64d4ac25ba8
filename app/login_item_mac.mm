#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <string>

#include "app/login_item.hpp"
#include "core/failure.hpp"

namespace kesto {
namespace {

// The application itself as the user's login item (macOS 13 and later).
class MainAppLoginItem final : public LoginItem {
public:
    // An item the user or an administrator has to allow first is not in place: System
    // Settings opens on its page, and the failure's notice tells where to allow it.
    void registerItem() override {
        @autoreleasepool {
            SMAppService* item = SMAppService.mainAppService;
            NSError* error = nil;
            const bool done = [item registerAndReturnError:&error];
            if (item.status == SMAppServiceStatusRequiresApproval) {
                [SMAppService openSystemSettingsLoginItems];
                throw SignerFailure("LOGIN_ITEM_FAILED", "requires approval");
            }
            if (!done) {
                throw SignerFailure("LOGIN_ITEM_FAILED", std::to_string(error.code));
            }
        }
    }

    void unregisterItem() override {
        @autoreleasepool {
            if (SMAppService.mainAppService.status == SMAppServiceStatusNotRegistered) {
                return;
            }
            NSError* error = nil;
            if (![SMAppService.mainAppService unregisterAndReturnError:&error]) {
                throw SignerFailure("LOGIN_ITEM_FAILED", std::to_string(error.code));
            }
        }
    }

    bool registered() const override {
        @autoreleasepool {
            return SMAppService.mainAppService.status == SMAppServiceStatusEnabled;
        }
    }
};

} // namespace

std::unique_ptr<LoginItem> makeLoginItem() {
    return std::make_unique<MainAppLoginItem>();
}

} // namespace kesto
