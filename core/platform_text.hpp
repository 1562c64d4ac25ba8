#pragma once

#include <string_view>

#include "core/history_outcome.hpp"

namespace kesto {

// The signing history's words, in the window and the terminal.
struct HistoryText {
    std::string_view title;       // the history view's title and the tray menu's item
    std::string_view link;        // the window's button to the view, on every step
    std::string_view description; // under the view's title
    std::string_view empty;       // the view without a job
    std::string_view back;        // the view's button that closes it
    std::string_view timeColumn;
    std::string_view kindColumn;
    std::string_view sizeColumn;
    std::string_view outcomeColumn;
    std::string_view digestColumn;
    std::string_view notXml; // the kind of a document that is not XML
    std::string_view signedOutcome;
    std::string_view failedOutcome;
    std::string_view interruptedOutcome;
    std::string_view refusedOutcome;
    std::string_view receivedOutcome; // taken, not finished yet
};

// The words that name the computer, its system and its secret store, chosen at build time:
// a Linux user is never told about a Mac. Every user-facing text that differs between the
// platforms lives here, so the model, the failure messages and the window read one table.
struct PlatformText {
    // Model and failure messages.
    std::string_view readyStepTitle;         // title of the ready step
    std::string_view certificateDescription; // description of the certificate step
    std::string_view pinDescription;         // description of the PIN step
    std::string_view connectedTitle;         // readyTitle when the service sees the device online
    std::string_view loginItemFailed;        // notice after a failed login-item registration
    std::string_view cspNotInstalled;        // CSP_NOT_INSTALLED
    std::string_view cspRuntime;             // CSP_RUNTIME_UNAVAILABLE, _INCOMPATIBLE, _UNTRUSTED
    std::string_view chainNotValid;          // CERTIFICATE_CHAIN_NOT_VALID
    std::string_view keychainFailed;         // KEYCHAIN_FAILED
    std::string_view keychainLocked;         // KEYCHAIN_LOCKED
    std::string_view keptAfterDelete;        // after logout: where the store keeps deleted items
    std::string_view serverNotSupported;     // SERVER_MAC_NOT_SUPPORTED
    std::string_view deviceNameFallback;     // device name when the system reports none
    std::string_view platformName;           // "platform" of pair; required in supportedPlatforms

    // Window.
    std::string_view header;          // beside "KESTO" in the header
    std::string_view windowTitle;     // title of the main window
    std::string_view connectButton;   // primary button of the PIN step
    std::string_view logoutQuestion;  // title of the logout confirmation
    std::string_view footerPlatform;  // after the version in the footer ("0.1.1 · …")
    std::string_view cspMissingLabel; // phone step, when the CSP is missing
    std::string_view cspDownloadLink; // phone step, link to the vendor's page
    std::string_view pinNote;         // PIN step, the note under the toggle
    std::string_view autoStartToggle; // PIN step, the start-at-login toggle
    std::string_view readyHint;       // ready step, the text under the card

    HistoryText history;
};

// The history's word for an outcome; empty for one this version does not know.
[[nodiscard]] std::string_view historyOutcomeText(HistoryOutcome outcome) noexcept;

// The table of the platform this build is for.
[[nodiscard]] const PlatformText& platformText() noexcept;

} // namespace kesto
