#pragma once

#include <filesystem>

#include <QLocalServer>
#include <QObject>

namespace kesto::ui {

// The running copy's ear for a second start: a local socket in the private support directory,
// owner-only. A second start asks it to show the window instead of opening one of its own.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(const std::filesystem::path& root, QObject* parent = nullptr);

    // Starts listening; a socket left by a copy that crashed is replaced (the caller holds the
    // single-instance lock, so no live copy owns it). False when the socket cannot be made
    // (errorString() says why), for example when its path is longer than a socket path may be.
    [[nodiscard]] bool listen();
    [[nodiscard]] QString errorString() const;

    // Asks the copy that listens at `root` to show its window; true once it said it did,
    // within `timeoutMs`.
    [[nodiscard]] static bool askToShow(const std::filesystem::path& root, int timeoutMs);

    [[nodiscard]] static QString socketPath(const std::filesystem::path& root);

signals:
    // Emitted before the answer is sent: the handler shows the window.
    void showRequested();

private:
    void accept();

    QString path_;
    QLocalServer server_;
};

} // namespace kesto::ui
