#pragma once

#include <atomic>
#include <chrono>

#include "worker/local_signer.hpp"

namespace kesto::test {

// Counts the sign attempts of a real signer and the time spent in them.
class CountingSigner : public LocalSigner {
public:
    explicit CountingSigner(LocalSigner& signer) : signer_(signer) {}

    std::vector<CertificateInfo> certificates(std::stop_token stop) override {
        return signer_.certificates(stop);
    }

    std::string sign(const Bytes& document, const CertificateInfo& certificate,
                     const std::string& pin, std::stop_token stop) override {
        ++attempts_;
        const auto started = std::chrono::steady_clock::now();
        struct Account {
            CountingSigner& self;
            std::chrono::steady_clock::time_point started;
            ~Account() {
                self.busy_ += std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
            }
        } account{*this, started};
        return signer_.sign(document, certificate, pin, stop);
    }

    bool keyReachable(const CertificateInfo& certificate, std::stop_token stop) override {
        return signer_.keyReachable(certificate, stop);
    }

    int attempts() const noexcept { return attempts_; }
    std::chrono::microseconds busy() const noexcept { return std::chrono::microseconds(busy_); }

private:
    LocalSigner& signer_;
    std::atomic<int> attempts_{0};
    std::atomic<long long> busy_{0};
};

} // namespace kesto::test
