#include "worker/crypto_reply.hpp"

#include "core/failure.hpp"

namespace kesto {

std::string encodeReply(const CryptoReply& reply) {
    Json json{{"ok", reply.ok}};
    if (reply.certificates) {
        auto list = Json::array();
        for (const auto& certificate : *reply.certificates) {
            list.push_back(toJSON(certificate, JsonForm::local));
        }
        json["certificates"] = std::move(list);
    }
    if (reply.signature) {
        json["signature"] = *reply.signature;
    }
    if (reply.inspection) {
        json["inspection"] = *reply.inspection;
    }
    if (reply.code) {
        json["code"] = *reply.code;
    }
    if (reply.native) {
        json["native"] = *reply.native;
    }
    return json.dump();
}

CryptoReply decodeReply(std::string_view bytes) {
    const auto json = parseJSON(bytes);
    if (!json.is_object()) {
        throw DecodingError("reply is not an object");
    }
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) {
            return std::nullopt;
        }
        if (!found->is_string()) {
            throw DecodingError(std::string("wrong type for ") + key);
        }
        return found->get<std::string>();
    };
    CryptoReply reply;
    const auto ok = json.find("ok");
    if (ok == json.end() || !ok->is_boolean()) {
        throw DecodingError("missing ok");
    }
    reply.ok = ok->get<bool>();
    if (const auto list = json.find("certificates"); list != json.end() && !list->is_null()) {
        if (!list->is_array()) {
            throw DecodingError("certificates is not a list");
        }
        std::vector<CertificateInfo> certificates;
        certificates.reserve(list->size());
        for (const auto& item : *list) {
            certificates.push_back(fromJSON<CertificateInfo>(item, JsonForm::local));
        }
        reply.certificates = std::move(certificates);
    }
    if (const auto list = json.find("inspection"); list != json.end() && !list->is_null()) {
        if (!list->is_array()) {
            throw DecodingError("inspection is not a list");
        }
        reply.inspection = *list;
    }
    reply.signature = text("signature");
    reply.code = text("code");
    reply.native = text("native");
    return reply;
}

} // namespace kesto
