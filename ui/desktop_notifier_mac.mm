#include "ui/desktop_notifier.hpp"

#import <UserNotifications/UserNotifications.h>

#include <QMetaObject>
#include <QPointer>

// Shows the notification while the application is active too, and hands a click back to Qt.
@interface KestoNotificationDelegate : NSObject <UNUserNotificationCenterDelegate> {
@public
    QPointer<kesto::ui::DesktopNotifier> owner;
}
@end

@implementation KestoNotificationDelegate

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
    completionHandler(UNNotificationPresentationOptionBanner);
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
    QPointer<kesto::ui::DesktopNotifier> target = owner;
    QMetaObject::invokeMethod(
        target.data(),
        [target] {
            if (target) {
                Q_EMIT target->activated();
            }
        },
        Qt::QueuedConnection);
    completionHandler();
}

@end

namespace kesto::ui {

struct DesktopNotifier::Platform {
    KestoNotificationDelegate* delegate = nil;
};

namespace {

// The notification center raises an exception in a process without a bundle identifier (a
// program outside its bundle, the tests' shell host): there notifications are not shown.
bool notificationsAvailable() {
    return [[NSBundle mainBundle] bundleIdentifier] != nil;
}

} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : QObject(parent), platform_(std::make_unique<Platform>()) {
    if (!notificationsAvailable()) {
        return;
    }
    platform_->delegate = [[KestoNotificationDelegate alloc] init];
    platform_->delegate->owner = this;
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    center.delegate = platform_->delegate;
    // Refused or unanswered, notifications are simply not shown.
    [center requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                          completionHandler:^(BOOL, NSError*){
                          }];
}

DesktopNotifier::~DesktopNotifier() {
    if (platform_->delegate == nil) {
        return;
    }
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    if (center.delegate == platform_->delegate) {
        center.delegate = nil;
    }
    platform_->delegate->owner = nullptr;
}

void DesktopNotifier::notify(const QString& title, const QString& body) {
    if (platform_->delegate == nil) {
        return;
    }
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = title.toNSString();
    content.body = body.toNSString();
    // One identifier: each notification replaces the one shown before.
    UNNotificationRequest* request =
        [UNNotificationRequest requestWithIdentifier:@"ru.kesto.signer.connection"
                                             content:content
                                             trigger:nil];
    [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request
                                                           withCompletionHandler:^(NSError*){
                                                           }];
}

} // namespace kesto::ui
