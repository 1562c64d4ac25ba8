#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace kesto::CryptoWorker {

// The certificates one listing has reported so far, in the order the CSP gave them.
struct CertificateCollector {
    std::vector<CertificateInfo> values;
    bool incomplete = false; // a certificate could not be copied
};

// The listing callback; `context` is the CertificateCollector. Calls missing a pointer are
// ignored.
void collectCertificate(const std::uint8_t* der, std::size_t derLength, const char* thumbprint,
                        const std::uint32_t* name, std::size_t nameLength, double validFrom,
                        double validTo, void* context) noexcept;

// What one inspection has reported so far.
struct InspectionCollector {
    Json values = Json::array();
    bool incomplete = false;
};

// The inspection callback; `context` is the InspectionCollector.
void collectInspection(const char* thumbprint, const std::uint32_t* name, std::size_t nameLength,
                       double validFrom, double validTo, const char* problem, std::uint32_t native,
                       void* context) noexcept;

} // namespace kesto::CryptoWorker
