#include "app/network_watch.hpp"

#include <array>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

namespace kesto {
namespace {

const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString networkManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
constexpr unsigned connectedGlobal = 70; // NM_STATE_CONNECTED_GLOBAL

// NetworkManager's word: its state and its primary connection (which carries the default
// route, and changes when a VPN comes up or another network is joined).
class NetworkManagerWatch : public QObject, public NetworkWatch {
    Q_OBJECT
public:
    NetworkManagerWatch(AgentHolds& holds, QDBusConnection bus) : holds_(holds) {
        // The bus names its slots by signature: the one place string-named slots are used.
        bus.connect(networkManager, networkManagerPath, networkManager,
                    QStringLiteral("StateChanged"), this, SLOT(stateChanged(uint)));
        bus.connect(networkManager, networkManagerPath,
                    QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), this,
                    SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    }

private Q_SLOTS:
    void stateChanged(uint state) {
        const bool connected = state == connectedGlobal;
        if (connected && !connected_) {
            holds_.nudge();
        }
        connected_ = connected;
    }

    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& /*invalidated*/) {
        if (interface != networkManager) {
            return;
        }
        if (const auto state = changed.find(QStringLiteral("State")); state != changed.end()) {
            stateChanged(state->toUInt());
        }
        if (changed.contains(QStringLiteral("PrimaryConnection")) && connected_) {
            holds_.nudge();
        }
    }

private:
    AgentHolds& holds_;
    bool connected_ = false;
};

// The kernel's word where no NetworkManager runs: a default route added or removed, in any
// table (a VPN often keeps its own).
class RouteWatch : public NetworkWatch {
public:
    explicit RouteWatch(AgentHolds& holds) : holds_(holds) {
        socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (socket_ < 0) {
            return;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket_);
            socket_ = -1;
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readRoutes(); });
    }

    ~RouteWatch() override {
        notifier_.reset();
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

private:
    void readRoutes() {
        bool defaultRoute = false;
        alignas(nlmsghdr) std::array<char, 16384> buffer{};
        for (;;) {
            const auto received = ::recv(socket_, buffer.data(), buffer.size(), 0);
            if (received <= 0) {
                break; // drained (or overrun: the routes are read again on the next message)
            }
            std::size_t offset = 0;
            const auto size = static_cast<std::size_t>(received);
            while (offset + sizeof(nlmsghdr) <= size) {
                nlmsghdr header{};
                std::memcpy(&header, buffer.data() + offset, sizeof header);
                if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) {
                    break;
                }
                if ((header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE) &&
                    header.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                    rtmsg route{};
                    std::memcpy(&route, buffer.data() + offset + NLMSG_HDRLEN, sizeof route);
                    defaultRoute = defaultRoute ||
                                   (route.rtm_dst_len == 0 && route.rtm_table != RT_TABLE_LOCAL);
                }
                offset += NLMSG_ALIGN(header.nlmsg_len);
            }
        }
        if (defaultRoute) {
            holds_.nudge();
        }
    }

    AgentHolds& holds_;
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace

std::unique_ptr<NetworkWatch> watchNetwork(AgentHolds& holds) {
    auto bus = QDBusConnection::systemBus();
    if (bus.isConnected() && bus.interface()->isServiceRegistered(networkManager).value()) {
        return std::make_unique<NetworkManagerWatch>(holds, bus);
    }
    return std::make_unique<RouteWatch>(holds);
}

} // namespace kesto

#include "network_watch_linux.moc"
