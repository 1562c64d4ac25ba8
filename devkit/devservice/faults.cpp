#include "devkit/devservice/faults.hpp"

#include <stdexcept>

namespace kesto::devservice {

Fault Fault::fromJSON(const Json& json) {
    if (!json.is_object()) {
        throw std::invalid_argument("a fault is a JSON object");
    }
    Fault fault;
    try {
        fault.count = json.value("count", 1);
        if (json.contains("status")) {
            fault.status = json.at("status").get<int>();
        }
        if (json.contains("body")) {
            fault.body = json.at("body");
        }
        fault.delay = std::chrono::milliseconds(json.value("delayMs", 0));
        fault.drop = json.value("drop", false);
        fault.process = json.value("process", false);
        fault.deliveryUnknown = json.value("delivery", std::string()) == "unknown";
    } catch (const Json::exception& error) {
        throw std::invalid_argument(std::string("malformed fault: ") + error.what());
    }
    if (fault.count < 1 || fault.delay.count() < 0 || fault.delay.count() > 600000) {
        throw std::invalid_argument("count must be at least 1 and delayMs 0 to 600000");
    }
    if (fault.status && (*fault.status < 100 || *fault.status > 599)) {
        throw std::invalid_argument("status must be an HTTP status");
    }
    if (fault.body && !fault.body->is_object()) {
        throw std::invalid_argument("body must be a JSON object");
    }
    if (json.contains("delivery") && !fault.deliveryUnknown) {
        throw std::invalid_argument("delivery can only be \"unknown\"");
    }
    const bool changesReply = fault.status || fault.body || fault.drop || fault.deliveryUnknown;
    if (!changesReply && fault.delay.count() == 0) {
        throw std::invalid_argument("a fault needs a status, a body, a delay, drop or delivery");
    }
    return fault;
}

Json Fault::toJSON() const {
    Json json{{"count", count}, {"delayMs", delay.count()}, {"drop", drop}, {"process", process}};
    if (status) {
        json["status"] = *status;
    }
    if (body) {
        json["body"] = *body;
    }
    if (deliveryUnknown) {
        json["delivery"] = "unknown";
    }
    return json;
}

void FaultTable::add(const std::string& action, Fault fault) {
    std::lock_guard lock(mutex_);
    waiting_[action].push_back(std::move(fault));
}

std::optional<Fault> FaultTable::take(const std::string& action) {
    std::lock_guard lock(mutex_);
    const auto found = waiting_.find(action);
    if (found == waiting_.end() || found->second.empty()) {
        return std::nullopt;
    }
    Fault& first = found->second.front();
    Fault taken = first;
    if (--first.count == 0) {
        found->second.erase(found->second.begin());
    }
    return taken;
}

void FaultTable::clear() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
}

Json FaultTable::toJSON() {
    std::lock_guard lock(mutex_);
    Json json = Json::object();
    for (const auto& [action, faults] : waiting_) {
        if (!faults.empty()) {
            Json list = Json::array();
            for (const auto& fault : faults) {
                list.push_back(fault.toJSON());
            }
            json[action] = std::move(list);
        }
    }
    return json;
}

} // namespace kesto::devservice
