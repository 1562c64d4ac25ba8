#include "agent/computer_name.hpp"

#import <Foundation/Foundation.h>

namespace kesto {

std::optional<std::string> computerName() {
    @autoreleasepool {
        NSString* name = [[NSHost currentHost] localizedName];
        if (name == nil || name.length == 0) {
            return std::nullopt;
        }
        return std::string(name.UTF8String);
    }
}

} // namespace kesto
