#include "devkit/devservice/web_page.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include <httplib.h>

#include "devkit/devservice/demo_documents.hpp"
#include "devkit/devservice/json_fields.hpp"
#include "devkit/devservice/web_files.hpp"

namespace kesto::devservice {
namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";
constexpr const char* jobPath = R"(/dev/jobs/([0-9A-Fa-f-]{36}))";

// The page runs only its own script and style and talks only to its own origin.
void pageHeaders(httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; "
                        "connect-src 'self'; img-src 'self'; form-action 'self'; "
                        "frame-ancestors 'none'; base-uri 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

// One part of a multipart/form-data request, by its name. cpp-httplib up to 0.22 (Debian's)
// keeps every part among the request's files; later versions (Homebrew's) keep the form apart,
// text parts as fields.
struct FormPart {
    std::string content;
    std::string filename;
};

template <class Request>
std::optional<FormPart> formPart(const Request& request, const std::string& name) {
    if constexpr (requires { request.form; }) {
        if (request.form.has_file(name)) {
            const auto file = request.form.get_file(name);
            return FormPart{file.content, file.filename};
        }
        if (request.form.has_field(name)) {
            return FormPart{request.form.get_field(name), {}};
        }
        return std::nullopt;
    } else {
        if (!request.has_file(name)) {
            return std::nullopt;
        }
        const auto file = request.get_file_value(name);
        return FormPart{file.content, file.filename};
    }
}

// Another site open in the same browser must not send documents to a device or change
// anything else here: a request it makes says so in Sec-Fetch-Site or Origin.
bool crossSite(const httplib::Request& request) {
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") {
        return true;
    }
    const std::string origin = request.get_header_value("Origin");
    return !origin.empty() && origin != "https://" + request.get_header_value("Host");
}

// The name as a download's file name: ASCII for every client, the UTF-8 form beside it.
std::string attachment(const std::string& name) {
    std::string ascii;
    std::string encoded;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = std::isalnum(byte) != 0 || c == '.' || c == '-' || c == '_';
        ascii += plain && byte < 0x80 ? c : '_';
        if (plain && byte < 0x80) {
            encoded += c;
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            encoded += {'%', digits[byte >> 4], digits[byte & 0x0F]};
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::optional<int> demoNumber(const std::string& text) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < 1 ||
        number > pageDemoDocuments) {
        return std::nullopt;
    }
    return number;
}

} // namespace

void addWebPage(httplib::SSLServer& server, ServiceState& state, const LogSink& log) {
    server.set_pre_routing_handler(
        [log](const httplib::Request& request, httplib::Response& response) {
            if (!request.path.starts_with("/dev/") || !crossSite(request)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 403;
            response.set_content(Json{{"error", "Запрос с другой страницы отклонён."}}.dump(),
                                 jsonType);
            log("dev " + request.method + " " + request.path + " -> 403 (another site)");
            return httplib::Server::HandlerResponse::Handled;
        });

    const auto page = [](const char* name) {
        return [name](const httplib::Request&, httplib::Response& response) {
            const auto file = webFile(name);
            if (!file) {
                response.status = 404;
                return;
            }
            pageHeaders(response);
            response.set_content(std::string(file->content), std::string(file->type));
        };
    };
    server.Get("/", page("index.html"));
    server.Get("/web/page.js", page("page.js"));
    server.Get("/web/page.css", page("page.css"));

    const auto reply = [log](const httplib::Request& request, httplib::Response& response,
                             const Reply& answer) {
        response.status = answer.status;
        response.set_content(answer.body.dump(), jsonType);
        log("dev " + request.method + " " + request.path + " -> " + std::to_string(answer.status));
    };
    server.Get("/dev/web/demo-documents", [reply](const auto& request, auto& response) {
        Json documents = Json::array();
        for (int number = 1; number <= pageDemoDocuments; ++number) {
            documents.push_back(Json{{"number", number}, {"title", demoDocumentTitle(number)}});
        }
        reply(request, response, Reply{200, Json{{"documents", std::move(documents)}}, {}, {}});
    });
    // multipart/form-data: "deviceId", and either the file "document" or a "demo" number.
    server.Post("/dev/web/documents", [&state, reply](const auto& request, auto& response) {
        const auto deviceId = formPart(request, "deviceId");
        const std::string device = deviceId ? deviceId->content : "";
        const auto demoPart = formPart(request, "demo");
        if (const auto file = formPart(request, "document")) {
            reply(request, response,
                  state.enqueueFile(device, Bytes(file->content.begin(), file->content.end()),
                                    file->filename));
        } else if (const auto number = demoPart ? demoNumber(demoPart->content) : std::nullopt) {
            reply(request, response, state.enqueueDemo(device, *number));
        } else {
            reply(request, response, refusal(400, "Выберите файл или демонстрационный документ."));
        }
    });

    const auto download = [&state, log](bool signature) {
        return
            [&state, log, signature](const httplib::Request& request, httplib::Response& response) {
                const std::string id = request.matches[1];
                const auto bytes = signature ? state.jobSignature(id) : state.jobDocument(id);
                const auto job = state.job(id);
                if (!bytes || job.status != 200) {
                    response.status = 404;
                    response.set_content(Json{{"error", "Нет такого файла."}}.dump(), jsonType);
                } else {
                    const std::string name = job.body.value("name", id);
                    response.set_header("Content-Disposition",
                                        attachment(signature ? name + ".p7s" : name));
                    response.set_header("X-Content-Type-Options", "nosniff");
                    response.set_header("Cache-Control", "no-store");
                    // Never rendered here: an uploaded document could be a page of its own.
                    response.set_content(std::string(bytes->begin(), bytes->end()),
                                         signature ? "application/pkcs7-signature"
                                                   : "application/octet-stream");
                }
                log("dev GET " + request.path + " -> " + std::to_string(response.status));
            };
    };
    server.Get(std::string(jobPath) + "/signature", download(true));
    server.Get(std::string(jobPath) + "/document", download(false));
}

} // namespace kesto::devservice
