#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace kesto::devservice {

// What the service does instead of (or after) handling one protocol request.
struct Fault {
    int count = 1;             // how many of the next requests of the action it hits
    std::optional<int> status; // the reply's status
    std::optional<Json> body;  // the reply's body (an object)
    std::chrono::milliseconds delay{0};
    bool drop = false;            // close the connection in the middle of the reply
    bool process = false;         // handle the request first, then answer as the fault says
    bool deliveryUnknown = false; // request_login: challenge issued, reply says "unknown"

    // Reads a fault from its control form; throws std::invalid_argument on a malformed one.
    [[nodiscard]] static Fault fromJSON(const Json& json);
    [[nodiscard]] Json toJSON() const;
};

// Faults waiting for the next requests of each action, used in the order they were added.
class FaultTable {
public:
    void add(const std::string& action, Fault fault);
    // The fault for this request of the action, if one is waiting; uses one of its count.
    [[nodiscard]] std::optional<Fault> take(const std::string& action);
    void clear();
    [[nodiscard]] Json toJSON();

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Fault>> waiting_;
};

} // namespace kesto::devservice
