#include "ui/instance_channel.hpp"

#include <QDeadlineTimer>
#include <QLocalSocket>

namespace kesto::ui {
namespace {

const QByteArray request = "show\n";
const QByteArray answer = "shown\n";

} // namespace

InstanceChannel::InstanceChannel(const std::filesystem::path& root, QObject* parent)
    : QObject(parent), path_(socketPath(root)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

QString InstanceChannel::socketPath(const std::filesystem::path& root) {
    return QString::fromStdString((root / "app.socket").string());
}

bool InstanceChannel::listen() {
    QLocalServer::removeServer(path_);
    return server_.listen(path_);
}

QString InstanceChannel::errorString() const {
    return path_ + QStringLiteral(": ") + server_.errorString();
}

void InstanceChannel::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Anything but the one request, or more than it, closes the connection unanswered.
            if (socket->bytesAvailable() < request.size()) {
                return;
            }
            const bool valid = socket->read(request.size() + 1) == request;
            if (valid) {
                emit showRequested();
                socket->write(answer);
            }
            socket->disconnectFromServer();
        });
    }
}

bool InstanceChannel::askToShow(const std::filesystem::path& root, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath(root));
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    QByteArray reply;
    while (reply.size() < answer.size() &&
           socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        reply += socket.readAll();
    }
    return reply == answer;
}

} // namespace kesto::ui
