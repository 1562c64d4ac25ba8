#include "ui/desktop/platform_shell.hpp"

#import <AppKit/AppKit.h>

#include <QCoreApplication>
#include <QMetaObject>

namespace kesto::ui {
namespace {

PlatformShell* current = nullptr;
// A terminate request of the system is being held with NSTerminateLater.
bool terminationHeld = false;
// The activity that keeps App Nap away; nil while none is wanted.
id<NSObject> awake = nil;

} // namespace
} // namespace kesto::ui

// Installed before Qt's own delegate, which hands these requests on to it.
@interface KestoLifecycle : NSObject <NSApplicationDelegate>
@end

@implementation KestoLifecycle

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    return NO;
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
    if (!visible && kesto::ui::current != nullptr) {
        Q_EMIT kesto::ui::current->reopenRequested();
    }
    return YES;
}

// The first request waits for the shutdown with the run loop turning; a second one while
// that runs is let through at once.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    using namespace kesto::ui;
    if (current == nullptr || terminationHeld) {
        return NSTerminateNow;
    }
    terminationHeld = true;
    Q_EMIT current->terminateRequested();
    return NSTerminateLater;
}

@end

namespace kesto::ui {
namespace {

KestoLifecycle* lifecycle = nil;

} // namespace

void PlatformShell::prepare() {
    [NSApplication sharedApplication];
    lifecycle = [[KestoLifecycle alloc] init];
    NSApp.delegate = lifecycle;
}

PlatformShell::PlatformShell(QObject* parent) : QObject(parent) {
    current = this;
    // Always the light appearance, whatever the system's setting.
    NSApp.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
}

PlatformShell::~PlatformShell() {
    keepAwake(false);
    current = nullptr;
}

void PlatformShell::requestTermination() {
    if (NSApp.running) {
        [NSApp terminate:nil];
    } else {
        emit terminateRequested();
    }
}

// Queued, so that a shutdown that ends at once still answers after NSTerminateLater, and so
// that the teardown runs outside the shutdown's own continuation. Answering YES makes AppKit
// call exit() right there, inside the event loop: nothing on the stack below is destroyed
// after it, so the window, the tray and the model (whose destructor waits for its threads) go
// first.
void PlatformShell::finishTermination(std::function<void()> teardown) {
    QMetaObject::invokeMethod(
        this,
        [teardown = std::move(teardown)] {
            if (terminationHeld) {
                teardown();
                [NSApp replyToApplicationShouldTerminate:YES];
            }
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

void PlatformShell::activate() {
    if (@available(macOS 14.0, *)) {
        [NSApp activate];
    } else {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
        [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
    }
}

void PlatformShell::keepAwake(bool active) {
    if (active && awake == nil) {
        awake = [NSProcessInfo.processInfo
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"Ожидание заданий на подпись"];
    } else if (!active && awake != nil) {
        [NSProcessInfo.processInfo endActivity:awake];
        awake = nil;
    }
}

} // namespace kesto::ui
