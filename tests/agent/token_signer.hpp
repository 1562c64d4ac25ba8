#pragma once

#include <atomic>
#include <stop_token>
#include <string>

#include "tests/agent/scripted_signer.hpp"

namespace kesto::test {

// The scripted signer, with a key that can be out.
class TokenSigner : public ScriptedSigner {
public:
    bool keyReachable(const CertificateInfo&, std::stop_token) override {
        ++asked;
        return present;
    }
    std::string sign(const Bytes& document, const CertificateInfo& certificate,
                     const std::string& pin, std::stop_token stop) override {
        if (!present) {
            ++signedAbsent;
        }
        return ScriptedSigner::sign(document, certificate, pin, stop);
    }
    std::atomic<bool> present = true;
    std::atomic<int> asked = 0;
    std::atomic<int> signedAbsent = 0;
};

} // namespace kesto::test
