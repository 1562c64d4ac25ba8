#include "core/records.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/json_reader.hpp"
#include "core/random.hpp"

namespace kesto {
namespace {

Json dateJSON(Date date, JsonForm form) {
    if (form == JsonForm::service) {
        return formatInternetDate(date);
    }
    return referenceSeconds(date);
}

// Reads the members of one JSON object with the rules both forms share.
class Reader {
public:
    Reader(const Json& json, JsonForm form) : json_(json), form_(form) {
        if (!json_.is_object()) {
            throw DecodingError("expected a JSON object");
        }
    }

    std::string string(const char* key) const { return typed<std::string>(required(key), key); }

    std::optional<std::string> optionalString(const char* key) const {
        const auto* value = optional(key);
        return value ? std::optional(typed<std::string>(*value, key)) : std::nullopt;
    }

    bool boolean(const char* key) const { return typed<bool>(required(key), key); }

    Date date(const char* key) const {
        const auto& value = required(key);
        if (form_ == JsonForm::local) {
            if (!value.is_number()) {
                throw DecodingError(std::string("expected a number for ") + key);
            }
            return dateFromReference(value.get<double>());
        }
        const auto parsed = parseInternetDate(typed<std::string>(value, key));
        if (!parsed) {
            throw SignerFailure("RESPONSE_FORMAT");
        }
        return *parsed;
    }

    Uuid uuid(const char* key) const {
        const auto parsed = Uuid::parse(string(key));
        if (!parsed) {
            throw DecodingError(std::string("malformed UUID in ") + key);
        }
        return *parsed;
    }

    Bytes base64(const char* key) const {
        auto text = string(key);
        auto decoded = base64Decode(text);
        wipe(text);
        if (!decoded) {
            throw DecodingError(std::string("malformed Base64 in ") + key);
        }
        return std::move(*decoded);
    }

    const Json& required(const char* key) const {
        const auto* value = optional(key);
        if (!value) {
            throw DecodingError(std::string("missing key ") + key);
        }
        return *value;
    }

    // A missing key and a null both read as absent.
    const Json* optional(const char* key) const {
        const auto found = json_.find(key);
        if (found == json_.end() || found->is_null()) {
            return nullptr;
        }
        return &*found;
    }

    JsonForm form() const { return form_; }

private:
    template <class T> static T typed(const Json& value, const char* key) {
        const bool matches = [&] {
            if constexpr (std::is_same_v<T, std::string>) {
                return value.is_string();
            } else {
                return value.is_boolean();
            }
        }();
        if (!matches) {
            throw DecodingError(std::string("wrong type for ") + key);
        }
        return value.get<T>();
    }

    const Json& json_;
    JsonForm form_;
};

std::string uuidText(const Uuid& id, JsonForm form) {
    return form == JsonForm::service ? id.lower() : id.upper();
}

} // namespace

Connection::~Connection() {
    wipe(token);
    wipe(pin);
    wipe(journalKey);
}

void Connection::validate() const {
    const auto invalid = [] { return SignerFailure("SAVED_CONNECTION_INVALID"); };
    if (!isCredential(token)) {
        throw invalid();
    }
    const auto& print = certificate.thumbprint;
    if (print.size() != 40 || !std::all_of(print.begin(), print.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        })) {
        throw invalid();
    }
    const auto der = base64Decode(certificate.certificate);
    if (!der || der->empty()) {
        throw invalid();
    }
    if (journalKey.size() != 32) {
        throw invalid();
    }
    if (pin.empty() || pin.size() > 256 || pin.find('\0') != std::string::npos) {
        throw invalid();
    }
}

Bytes SigningJob::bytes(const Connection& connection, Date at) const {
    const auto mismatch = [] { return SignerFailure("DOCUMENT_HASH_MISMATCH"); };
    if (!isCredential(lease) || !(expiresAt > at)) {
        throw mismatch();
    }
    auto upper = thumbprint;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper != connection.certificate.thumbprint) {
        throw mismatch();
    }
    // A Base64 text longer than this cannot hold an acceptable document.
    if (xml.size() > (maximumDocumentSize + 2) / 3 * 4) {
        throw mismatch();
    }
    auto document = base64Decode(xml);
    if (!document || document->empty() || document->size() > maximumDocumentSize ||
        digest(*document) != sha256) {
        throw mismatch();
    }
    return std::move(*document);
}

Json toJSON(const CertificateInfo& value, JsonForm form) {
    return Json{{"thumbprint", value.thumbprint},
                {"subject", value.subject},
                {"certificate", value.certificate},
                {"validFrom", dateJSON(value.validFrom, form)},
                {"validTo", dateJSON(value.validTo, form)}};
}

Json toJSON(const Enrollment& value, JsonForm) {
    return Json{{"code", value.code}, {"name", value.name}};
}

Json toJSON(const Connection& value, JsonForm form) {
    Json json{{"id", uuidText(value.id, form)},
              {"token", value.token},
              {"certificate", toJSON(value.certificate, form)},
              {"pin", value.pin},
              {"journalKey", base64Encode(value.journalKey)},
              {"accountLabel", value.accountLabel},
              {"autoStart", value.autoStart},
              {"paused", value.paused}};
    if (value.enrollment) {
        json["enrollment"] = toJSON(*value.enrollment, form);
    }
    if (value.pauseReason) {
        json["pauseReason"] = *value.pauseReason;
    }
    return json;
}

Json toJSON(const SigningJob& value, JsonForm form) {
    return Json{{"id", uuidText(value.id, form)},
                {"lease", value.lease},
                {"xml", value.xml},
                {"sha256", value.sha256},
                {"thumbprint", value.thumbprint},
                {"expiresAt", dateJSON(value.expiresAt, form)}};
}

Json toJSON(const SigningResult& value, JsonForm form) {
    Json json{
        {"jobId", uuidText(value.jobId, form)}, {"lease", value.lease}, {"failed", value.failed}};
    if (value.signature) {
        json["signature"] = *value.signature;
    }
    return json;
}

template <> CertificateInfo fromJSON<CertificateInfo>(const Json& json, JsonForm form) {
    const Reader r(json, form);
    return CertificateInfo{r.string("thumbprint"), r.string("subject"), r.string("certificate"),
                           r.date("validFrom"), r.date("validTo")};
}

template <> Enrollment fromJSON<Enrollment>(const Json& json, JsonForm form) {
    const Reader r(json, form);
    return Enrollment{r.string("code"), r.string("name")};
}

template <> Connection fromJSON<Connection>(const Json& json, JsonForm form) {
    const Reader r(json, form);
    Connection value;
    value.id = r.uuid("id");
    value.token = r.string("token");
    value.certificate = fromJSON<CertificateInfo>(r.required("certificate"), form);
    value.pin = r.string("pin");
    value.journalKey = r.base64("journalKey");
    value.accountLabel = r.string("accountLabel");
    value.autoStart = r.boolean("autoStart");
    if (const auto* enrollment = r.optional("enrollment")) {
        value.enrollment = fromJSON<Enrollment>(*enrollment, form);
    }
    // A record that does not say whether it is paused is never taken for an active one.
    if (r.optional("paused") == nullptr) {
        throw SignerFailure("SAVED_CONNECTION_INVALID");
    }
    value.paused = r.boolean("paused");
    value.pauseReason = r.optionalString("pauseReason");
    return value;
}

template <> SigningJob fromJSON<SigningJob>(const Json& json, JsonForm form) {
    const Reader r(json, form);
    return SigningJob{r.uuid("id"),       r.string("lease"),      r.string("xml"),
                      r.string("sha256"), r.string("thumbprint"), r.date("expiresAt")};
}

template <> SigningResult fromJSON<SigningResult>(const Json& json, JsonForm form) {
    const Reader r(json, form);
    return SigningResult{r.uuid("jobId"), r.string("lease"), r.boolean("failed"),
                         r.optionalString("signature")};
}

template <> DeviceStatus fromJSON<DeviceStatus>(const Json& json, JsonForm form) {
    const Reader r(json, form);
    return DeviceStatus{r.uuid("id"),        r.string("name"),    r.string("thumbprint"),
                        r.boolean("online"), r.boolean("paused"), r.optionalString("platform")};
}

Json parseJSON(std::string_view bytes) {
    auto json = readJSON(bytes);
    if (json.is_discarded()) {
        throw DecodingError("malformed JSON");
    }
    return json;
}

} // namespace kesto
