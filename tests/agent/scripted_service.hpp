#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "server/kesto_service.hpp"
#include "server/protocol.hpp"

namespace kesto::test {

// Holds the replies given to it open until the test opens it. One that heeds stop requests ends
// its wait as a cancellation when the caller's stop token fires; one that does not stands for a
// reply already on its way back.
class Gate {
public:
    explicit Gate(bool heedStop = true) : heedStop_(heedStop) {}

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // How many replies it has held.
    [[nodiscard]] int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

    // How many held replies went on once it was opened (not cancelled).
    [[nodiscard]] int passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }

    void pass(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        if (heedStop_) {
            changed_.wait(lock, stop, [&] { return open_; });
            if (!open_) {
                throw Cancelled();
            }
        } else {
            changed_.wait(lock, [&] { return open_; });
        }
        ++passed_;
    }

private:
    const bool heedStop_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;
    int held_ = 0;
    int passed_ = 0;
};

// One scripted answer: a reply object, a failure, or a wait that only a stop request ends.
struct Reply {
    Json body = Json::object();
    std::exception_ptr failure;
    bool block = false;
    std::function<Json(const Json& request)> answer; // builds the reply from the request
    std::function<void()> before; // runs when the reply is given, before it is returned
    std::shared_ptr<Gate> gate;   // holds the reply until opened

    [[nodiscard]] Reply heldBy(std::shared_ptr<Gate> held) const {
        auto reply = *this;
        reply.gate = std::move(held);
        return reply;
    }

    static Reply ok(Json body = Json::object()) { return Reply{.body = std::move(body)}; }
    template <class Failure> static Reply fail(Failure failure) {
        return Reply{.failure = std::make_exception_ptr(std::move(failure))};
    }
    static Reply status(int code) { return fail(APIError(code, Json::object())); }
    static Reply blocked() { return Reply{.block = true}; }
    static Reply from(std::function<Json(const Json&)> answer) {
        return Reply{.answer = std::move(answer)};
    }
};

struct Request {
    std::string endpoint;
    Json body;
    std::optional<std::string> bearer;
    bool stopped = false; // the caller's stop token had fired: a real client would not send it
};

// A service that answers each action from its script, in order, and records every request.
// An action whose script has run out answers with an empty object. Like the real transport, it
// ends a request whose stop has fired, before it is sent or while its reply is on the way, with
// a cancellation.
class ScriptedService : public KestoService {
public:
    void script(const std::string& action, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        auto& queue = scripts_[action];
        queue.insert(queue.end(), replies.begin(), replies.end());
    }

    // Drops what is left of the action's script and scripts these replies instead.
    void rescript(const std::string& action, std::vector<Reply> replies) {
        {
            std::lock_guard lock(mutex_);
            scripts_[action].clear();
        }
        script(action, std::move(replies));
    }

    Json call(std::string_view endpoint, const Json& body, const std::optional<std::string>& bearer,
              std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        const auto action = body.value("action", std::string());
        requests_.push_back(Request{std::string(endpoint), body, bearer, stop.stop_requested()});
        changed_.notify_all();
        if (stop.stop_requested()) {
            throw Cancelled();
        }
        Reply reply;
        if (auto& queue = scripts_[action]; !queue.empty()) {
            reply = queue.front();
            queue.pop_front();
        }
        if (reply.block) {
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, stop, [] { return false; });
            throw Cancelled();
        }
        if (reply.gate) {
            lock.unlock();
            reply.gate->pass(stop);
            lock.lock();
        }
        if (reply.before) {
            reply.before();
        }
        if (stop.stop_requested()) {
            throw Cancelled();
        }
        if (reply.failure) {
            std::rethrow_exception(reply.failure);
        }
        if (reply.answer) {
            return reply.answer(body);
        }
        return reply.body;
    }

    Json agent(const Connection& connection, const Json& body, std::stop_token stop) override {
        return call("remote", body, connection.token, stop);
    }

    DeviceStatus status(const Connection& connection, std::stop_token stop) override {
        return protocol::checkedDeviceStatus(
            connection, call("remote", Json{{"action", "device_status"}}, connection.token, stop));
    }

    std::vector<Request> requests(const std::string& action = "") const {
        std::lock_guard lock(mutex_);
        std::vector<Request> found;
        for (const auto& request : requests_) {
            if (action.empty() || request.body.value("action", "") == action) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Actions in the order they were sent.
    std::vector<std::string> actions() const {
        std::vector<std::string> names;
        for (const auto& request : requests()) {
            names.push_back(request.body.value("action", ""));
        }
        return names;
    }

    // Waits until a scripted wait has been entered `count` times in total.
    void awaitBlocked(int count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blocked_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::vector<Request> requests_;
    int blocked_ = 0;
};

// The reply of "device_status" for a connection.
inline Json deviceStatusReply(const Connection& connection) {
    return Json{{"id", connection.id.lower()},
                {"name", "device"},
                {"thumbprint", connection.certificate.thumbprint},
                {"online", true},
                {"paused", false}};
}

} // namespace kesto::test
