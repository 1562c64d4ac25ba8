#include "devkit/devservice/http_service.hpp"

#include <chrono>
#include <ctime>
#include <regex>
#include <stdexcept>

#include <httplib.h>

#include "core/json_reader.hpp"
#include "devkit/devservice/json_fields.hpp"
#include "devkit/devservice/web_page.hpp"

namespace kesto::devservice {
namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";
// An 8 MiB document travels as about 11 MiB of Base64.
constexpr std::size_t maximumBody = 16 * 1024 * 1024;

void send(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), jsonType);
}

void send(httplib::Response& response, const Reply& reply) {
    send(response, reply.status, reply.body);
}

// Headers go out, then the connection closes in the middle of the body.
void dropConnection(httplib::Response& response, int status) {
    response.status = status;
    response.set_content_provider(
        64, jsonType, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

std::string bearerOf(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    return header.starts_with(scheme) ? header.substr(scheme.size()) : std::string();
}

// Control requests carry a JSON object, or nothing at all.
std::optional<Json> controlBody(const httplib::Request& request) {
    if (request.body.empty()) {
        return Json::object();
    }
    Json body = readJSON(request.body);
    return body.is_object() ? std::optional<Json>(std::move(body)) : std::nullopt;
}

constexpr std::size_t keptConnections = 64;

} // namespace

DevService::DevService(ServiceConfig config, const TlsMaterial& tls, LogSink log)
    : state_(std::move(config)), log_(std::move(log)),
      server_(
          std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.privateKey.c_str())) {
    if (!server_->is_valid()) {
        throw std::runtime_error("the TLS certificate or key cannot be loaded");
    }
    server_->set_payload_max_length(maximumBody);
    // An agent polls every 5 seconds over one kept connection, as it would with a real
    // service; each kept connection holds a pool thread, hence the larger pool.
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(15);
    server_->new_task_queue = [] { return new httplib::ThreadPool(keptConnections); };
    server_->set_exception_handler(
        [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
            log_(request.path + " -> 500 (internal error)");
            send(response, 500, Json{{"error", "Внутренняя ошибка сервиса."}});
        });
    // Every reply says when it was made, as an origin server with a clock does; clients use it
    // to tell a computer whose clock is off.
    server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        const std::time_t moment = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&moment, &utc);
        char date[64] = {};
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        response.set_header("Date", date);
    });
    routes();
}

DevService::~DevService() {
    stop();
}

int DevService::start(int port) {
    const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                                : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenerEnded_ = true;
    });
    // A stop before the listener runs would be lost and leave it waiting in accept for ever.
    while (!server_->is_running() && !listenerEnded_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
}

void DevService::stop() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void DevService::routes() {
    server_->Post("/api/kesto-id/auth", [this](const auto& request, auto& response) {
        protocol("identity", request, response);
    });
    server_->Post("/api/remote-signing", [this](const auto& request, auto& response) {
        protocol("remote", request, response);
    });

    const auto control = [this](const httplib::Request& request, httplib::Response& response,
                                const Reply& reply) {
        send(response, reply);
        log_("dev " + request.method + " " + request.path + " -> " + std::to_string(reply.status));
    };
    const auto withBody = [control](auto handler) {
        return [control, handler](const httplib::Request& request, httplib::Response& response) {
            const auto body = controlBody(request);
            control(request, response,
                    body ? handler(request, *body) : refusal(400, "a JSON object is expected"));
        };
    };
    server_->Get("/dev/sms", [this, control](const auto& request, auto& response) {
        control(request, response, state_.lastSms(request.get_param_value("phone")));
    });
    server_->Post("/dev/accounts", withBody([this](const auto&, const Json& body) {
                      return state_.setUpAccount(body);
                  }));
    server_->Post("/dev/jobs",
                  withBody([this](const auto&, const Json& body) { return state_.enqueue(body); }));
    server_->Get(R"(/dev/jobs/([0-9A-Fa-f-]+))",
                 [this, control](const auto& request, auto& response) {
                     control(request, response, state_.job(request.matches[1]));
                 });
    server_->Post(R"(/dev/devices/([0-9A-Fa-f-]+)/pause)",
                  withBody([this](const httplib::Request& request, const Json& body) {
                      return state_.pauseDevice(request.matches[1], body);
                  }));
    server_->Post(R"(/dev/devices/([0-9A-Fa-f-]+)/revoke)",
                  withBody([this](const httplib::Request& request, const Json&) {
                      return state_.revokeDevice(request.matches[1]);
                  }));
    server_->Post("/dev/faults", withBody([this](const auto&, const Json& body) {
                      const auto action = textField(body, "action");
                      if (!action || action->empty()) {
                          return refusal(400, "action is required");
                      }
                      try {
                          faults_.add(*action, Fault::fromJSON(body));
                      } catch (const std::invalid_argument& error) {
                          return refusal(400, error.what());
                      }
                      return Reply{200, Json{{"faults", faults_.toJSON()}}, {}, {}};
                  }));
    server_->Delete("/dev/faults", [this, control](const auto& request, auto& response) {
        faults_.clear();
        control(request, response, Reply{200, Json{{"faults", Json::object()}}, {}, {}});
    });
    server_->Get("/dev/summary", [this, control](const auto& request, auto& response) {
        Json summary = state_.summary();
        summary["faults"] = faults_.toJSON();
        control(request, response, Reply{200, std::move(summary), {}, {}});
    });
    addWebPage(*server_, state_, log_);
}

void DevService::protocol(const std::string& endpoint, const httplib::Request& httpRequest,
                          httplib::Response& response) {
    const Json request = readJSON(httpRequest.body);
    std::string action = request.is_object() ? textField(request, "action").value_or("?") : "?";
    static const std::regex readable("[a-z_]{1,32}");
    if (!std::regex_match(action, readable)) {
        action = "?"; // the log line stays one line whatever a client sends
    }
    const std::optional<Fault> fault = faults_.take(action);
    if (fault && fault->delay.count() > 0) {
        std::this_thread::sleep_for(fault->delay);
    }
    const bool replaces =
        fault && (fault->status || fault->body || fault->drop || fault->deliveryUnknown);
    const bool handle = !replaces || fault->process || fault->deliveryUnknown;

    Reply reply;
    if (!request.is_object()) {
        reply = refusal(400, "Запрос должен быть объектом JSON.");
    } else if (handle) {
        reply = endpoint == "identity" ? state_.identity(request)
                                       : state_.remote(request, bearerOf(httpRequest));
    }
    if (replaces) {
        if (fault->deliveryUnknown) {
            Json body =
                fault->body.value_or(Json{{"error", "Не удалось подтвердить отправку СМС."}});
            body["delivery"] = "unknown";
            if (reply.status == 200 && reply.body.contains("challengeId")) {
                body["challengeId"] = reply.body["challengeId"];
            }
            reply.body = std::move(body);
            reply.status = fault->status.value_or(503);
        } else if (handle) {
            reply.status = fault->status.value_or(reply.status);
            reply.body = fault->body.value_or(reply.body);
        } else {
            reply.status = fault->status.value_or(fault->drop ? 200 : 500);
            reply.body = fault->body.value_or(Json{{"error", "Сбой, заданный для проверки."}});
        }
        reply.note += reply.note.empty() ? "injected fault" : " (injected fault)";
    }
    if (fault && fault->drop) {
        dropConnection(response, reply.status);
        reply.note += ", connection dropped";
    } else {
        send(response, reply);
    }
    if (reply.subject.empty()) {
        reply.subject = "-";
    }
    log_(formatInternetDate(now()) + " " + action + " " + reply.subject + " -> " +
         std::to_string(reply.status) + (reply.note.empty() ? "" : " " + reply.note));
}

} // namespace kesto::devservice
