#include "worker/certificate_collector.hpp"

#include <string>

#include "core/base64.hpp"
#include "core/date.hpp"
#include "worker/crypto_worker.hpp"

namespace kesto::CryptoWorker {
namespace {

void appendUTF8(std::string& text, char32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string decodedName(const std::uint32_t* name, std::size_t nameLength) {
    std::string subject;
    for (std::size_t i = 0; i < nameLength; ++i) {
        appendUTF8(subject, static_cast<char32_t>(name[i]));
    }
    return subject;
}

} // namespace

void collectInspection(const char* thumbprint, const std::uint32_t* name, std::size_t nameLength,
                       double validFrom, double validTo, const char* problem, std::uint32_t native,
                       void* context) noexcept {
    if (thumbprint == nullptr || name == nullptr || context == nullptr) {
        return;
    }
    auto& collector = *static_cast<InspectionCollector*>(context);
    try {
        Json item{
            {"thumbprint", thumbprint},
            {"subject", decodedName(name, nameLength)},
            {"validFrom", referenceSeconds(dateFromUnix(validFrom))},
            {"validTo", referenceSeconds(dateFromUnix(validTo))},
        };
        if (problem != nullptr) {
            item["problem"] = problem;
            item["native"] = formatNative(native);
        }
        collector.values.push_back(std::move(item));
    } catch (...) {
        collector.incomplete = true;
    }
}

void collectCertificate(const std::uint8_t* der, std::size_t derLength, const char* thumbprint,
                        const std::uint32_t* name, std::size_t nameLength, double validFrom,
                        double validTo, void* context) noexcept {
    if (der == nullptr || thumbprint == nullptr || name == nullptr || context == nullptr) {
        return;
    }
    // The callback runs inside the bridge: nothing may escape it.
    auto& collector = *static_cast<CertificateCollector*>(context);
    try {
        auto subject = decodedName(name, nameLength);
        collector.values.push_back(CertificateInfo{
            .thumbprint = thumbprint,
            .subject = std::move(subject),
            .certificate = base64Encode(der, derLength),
            .validFrom = dateFromUnix(validFrom),
            .validTo = dateFromUnix(validTo),
        });
    } catch (...) {
        collector.incomplete = true;
    }
}

} // namespace kesto::CryptoWorker
