#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "worker/local_signer.hpp"

namespace kesto::test {

// One scripted signature: its text, a failure, or a wait that only a stop request ends;
// `during` runs inside the call, before the answer.
struct Signature {
    std::string text = "MIIBsignature";
    std::exception_ptr failure;
    bool block = false;
    std::function<void()> during;

    template <class Failure> static Signature fail(Failure failure) {
        return Signature{.failure = std::make_exception_ptr(std::move(failure))};
    }
};

struct SignCall {
    Bytes document;
    CertificateInfo certificate;
    std::string pin;
};

class ScriptedSigner : public LocalSigner {
public:
    void script(std::vector<Signature> signatures) {
        std::lock_guard lock(mutex_);
        script_.insert(script_.end(), signatures.begin(), signatures.end());
    }

    std::vector<CertificateInfo> certificates(std::stop_token) override { return {}; }

    std::string sign(const Bytes& document, const CertificateInfo& certificate,
                     const std::string& pin, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        calls_.push_back(SignCall{document, certificate, pin});
        Signature next;
        if (!script_.empty()) {
            next = script_.front();
            script_.pop_front();
        }
        if (next.during) {
            lock.unlock();
            next.during();
            lock.lock();
        }
        if (next.block) {
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, stop, [] { return false; });
            throw Cancelled();
        }
        if (next.failure) {
            std::rethrow_exception(next.failure);
        }
        return next.text;
    }

    std::vector<SignCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    void awaitBlocked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blocked_ > 0; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Signature> script_;
    std::vector<SignCall> calls_;
    int blocked_ = 0;
};

} // namespace kesto::test
