#include "app/network_watch.hpp"

#include <Network/Network.h>
#include <dispatch/dispatch.h>

namespace kesto {
namespace {

// The system's path monitor: its handler runs when the path changes (a network joined or
// lost, a VPN up); a path that becomes usable again, or another usable one, starts a cycle.
class PathWatch : public NetworkWatch {
public:
    explicit PathWatch(AgentHolds& holds) {
        queue_ = dispatch_queue_create("ru.kesto.signer.network", DISPATCH_QUEUE_SERIAL);
        monitor_ = nw_path_monitor_create();
        AgentHolds* agent = &holds;
        nw_path_monitor_set_queue(monitor_, queue_);
        nw_path_monitor_set_update_handler(monitor_, ^(nw_path_t path) {
          // Runs on the serial queue only.
          if (nw_path_get_status(path) == nw_path_status_satisfied) {
              agent->nudge();
          }
        });
        nw_path_monitor_start(monitor_);
    }

    ~PathWatch() override {
        nw_path_monitor_cancel(monitor_);
        dispatch_sync(queue_, ^{
                      });
        nw_release(monitor_);
        dispatch_release(queue_);
    }
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

private:
    dispatch_queue_t queue_ = nullptr;
    nw_path_monitor_t monitor_ = nullptr;
};

} // namespace

std::unique_ptr<NetworkWatch> watchNetwork(AgentHolds& holds) {
    return std::make_unique<PathWatch>(holds);
}

} // namespace kesto
