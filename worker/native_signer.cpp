#include "worker/native_signer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "worker/bes_profile.hpp"
#include "worker/child_process.hpp"
#include "worker/event_flag.hpp"

namespace kesto {
namespace {

using namespace std::chrono;

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The I/O threads stop waiting once the call is over, whatever the worker does.
struct IOAborted {};

// Waits until the descriptor is ready for `events`; throws IOAborted once `abort` is signalled.
void waitReady(int fd, short events, int abort) {
    pollfd watched[2] = {{fd, events, 0}, {abort, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, "poll");
        }
        if (watched[1].revents != 0) {
            throw IOAborted{};
        }
        if (watched[0].revents != 0) {
            return;
        }
    }
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throwErrno(errno, "fcntl");
    }
}

// A write to a worker that has gone must fail with EPIPE, not end the application: SIGPIPE is
// blocked on the writer's thread and a pending one is taken back before the thread ends.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        int taken = 0;
        while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
               sigwait(&pipe_, &taken) == 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
};

} // namespace

// Writes to the worker's input as the pieces of the request are made, waiting while the pipe
// is full; throws IOAborted once the call is over.
class NativeSigner::RequestStream {
public:
    RequestStream(int fd, int abort) : fd_(fd), abort_(abort) {}

    void write(const char* data, std::size_t size) {
        while (size > 0) {
            waitReady(fd_, POLLOUT, abort_);
            const auto written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                throwErrno(errno, "write request");
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    void write(std::string_view text) { write(text.data(), text.size()); }

private:
    int fd_;
    int abort_;
};

namespace {

void writeRequest(FileDescriptor& input, const NativeSigner::RequestWriter& writeTo, int abort) {
    SigpipeGuard guard;
    setNonBlocking(input.get());
    NativeSigner::RequestStream stream(input.get(), abort);
    writeTo(stream);
    input.close();
}

// Tells the polling loop at once when the reader fails, so that it need not wait for the worker.
std::string readReply(int output, int abort, ChildProcess& child, std::atomic<bool>& failed,
                      std::atomic<bool>& ended, const EventFlag& wake) {
    try {
        setNonBlocking(output);
        std::string reply;
        for (;;) {
            waitReady(output, POLLIN, abort);
            // Read straight into the reply.
            const auto filled = reply.size();
            reply.resize(filled + NativeSigner::readChunkSize);
            const auto count = ::read(output, reply.data() + filled, NativeSigner::readChunkSize);
            reply.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                throwErrno(errno, "read reply");
            }
            if (count == 0) {
                ended = true;
                wake.raise();
                return reply;
            }
            if (reply.size() > NativeSigner::maximumReplySize) {
                child.signal(SIGTERM);
                throw SignerFailure("RESPONSE_FORMAT");
            }
        }
    } catch (...) {
        failed = true;
        wake.raise();
        throw;
    }
}

// Serialising into a buffer reserved for the worst case means no reallocation leaves a copy
// of the PIN behind in freed memory.
std::size_t serializedBound(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return 2 + 6 * value.get_ref<const std::string&>().size();
    case Json::value_t::object: {
        std::size_t size = 2;
        for (const auto& [key, member] : value.items()) {
            size += 2 + 6 * key.size() + 2 + serializedBound(member);
        }
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (const auto& member : value) {
            size += 1 + serializedBound(member);
        }
        return size;
    }
    default:
        return 64;
    }
}

std::string serialize(const Json& request) {
    std::string buffer;
    buffer.reserve(serializedBound(request));
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(buffer),
                                                  ' ');
    serializer.dump(request, false, false, 0);
    return buffer;
}

// On any way out before the normal end: the worker is killed and the I/O threads let go, so
// that joining them cannot hang.
struct AbortOnExit {
    ChildProcess& child;
    const EventFlag& abort;
    ~AbortOnExit() {
        child.signal(SIGTERM);
        child.signal(SIGKILL);
        abort.raise();
    }
};

} // namespace

NativeSigner::NativeSigner(std::filesystem::path executable, milliseconds timeLimit,
                           milliseconds grace, milliseconds pollInterval, RequestProbe probe)
    : executable_(std::move(executable)), timeLimit_(timeLimit), grace_(grace),
      pollInterval_(pollInterval), probe_(std::move(probe)) {}

// Wipes the buffer that holds the PIN and shows it to the probe, on every path.
struct NativeSigner::WipeRequest {
    std::string& buffer;
    const RequestProbe& probe;
    ~WipeRequest() {
        wipe(buffer);
        if (probe) {
            probe(buffer);
        }
    }
};

CryptoReply NativeSigner::run(const Json& request, std::stop_token stop) const {
    std::string buffer;
    const WipeRequest wipeRequest{buffer, probe_};
    buffer = serialize(request);
    return exchange([&](RequestStream& stream) { stream.write(buffer); }, std::move(stop));
}

CryptoReply NativeSigner::exchange(const RequestWriter& writeTo, std::stop_token stop) const {
    auto input = makePipe();
    auto output = makePipe();
    const EventFlag wake;
    const EventFlag abort;
    ChildProcess child(executable_, {"--crypto"}, input.read.get(), output.write.get());
    input.read.close();
    output.write.close();

    const std::stop_callback cancel(stop, [&] {
        child.signal(SIGTERM);
        child.signal(SIGKILL);
        wake.raise();
    });

    std::atomic<bool> readerFailed = false;
    // The worker's reply is whole once its output ends; whatever the worker does after that
    // (a CSP library slow to unload) is not waited for.
    std::atomic<bool> replyEnded = false;
    auto writer =
        std::async(std::launch::async, [&] { writeRequest(input.write, writeTo, abort.fd()); });
    auto reader = std::async(std::launch::async, [&] {
        return readReply(output.read.get(), abort.fd(), child, readerFailed, replyEnded, wake);
    });
    AbortOnExit abortOnExit{child, abort};

    const auto deadline = steady_clock::now() + timeLimit_;
    for (;;) {
        // Checked before the exit too: a worker killed by the cancellation has exited as well.
        if (stop.stop_requested()) {
            throw Cancelled();
        }
        if (child.exited() || replyEnded) {
            break;
        }
        if (readerFailed) {
            (void)reader.get(); // the reader's failure, thrown as is
        }
        const auto now = steady_clock::now();
        if (now > deadline) {
            child.signal(SIGTERM);
            child.waitFor(grace_, -1);
            if (!child.exited()) {
                child.signal(SIGKILL);
            }
            throw SignerFailure("CRYPTO_TIMEOUT");
        }
        child.waitFor(std::min(pollInterval_, duration_cast<milliseconds>(deadline - now) + 1ms),
                      wake.fd());
    }
    writer.get();
    const auto reply = decodeReply(reader.get());
    if (!reply.ok) {
        throw SignerFailure(reply.code.value_or("CRYPTO_FAILED"), reply.native);
    }
    return reply;
}

std::vector<CertificateInfo> NativeSigner::certificates(std::stop_token stop) {
    auto reply = run(Json{{"action", "certificates"}}, std::move(stop));
    return reply.certificates.value_or(std::vector<CertificateInfo>{});
}

bool NativeSigner::keyReachable(const CertificateInfo& certificate, std::stop_token stop) {
    const auto reply = run(Json{{"action", "inspect"}}, std::move(stop));
    if (!reply.inspection || !reply.inspection->is_array()) {
        throw SignerFailure("RESPONSE_FORMAT");
    }
    for (const auto& listed : *reply.inspection) {
        if (listed.is_object() && listed.value("thumbprint", "") == certificate.thumbprint) {
            return listed.value("problem", "") != "PRIVATE_KEY_UNAVAILABLE";
        }
    }
    return false;
}

std::string NativeSigner::sign(const Bytes& document, const CertificateInfo& certificate,
                               const std::string& pin, std::stop_token stop) {
    // The members after the document, the PIN among them; their text is this buffer, wiped on
    // every path.
    std::string rest;
    const WipeRequest wipeRequest{rest, probe_};
    {
        Json members{{"thumbprint", certificate.thumbprint},
                     {"certificate", certificate.certificate},
                     {"pin", pin}};
        WipeOnExit wipePin(members["pin"].get_ref<std::string&>());
        rest = serialize(members);
    }
    // The document goes out in Base64 as it is encoded, and its digest is taken on the way, so
    // that the worker decodes while the rest is still made.
    const auto reply = exchange(
        [&](RequestStream& stream) {
            stream.write(R"({"action":"sign","xml":")");
            Sha256 hash;
            std::string encoded(documentChunk / 3 * 4, '\0');
            for (std::size_t offset = 0; offset < document.size(); offset += documentChunk) {
                const auto size = std::min(documentChunk, document.size() - offset);
                hash.update(document.data() + offset, size);
                stream.write(encoded.data(),
                             base64EncodeInto(document.data() + offset, size, encoded.data()));
            }
            const auto digest = hash.final();
            stream.write(R"(","sha256":")" + toHex(digest.data(), digest.size(), false) + "\",");
            stream.write(std::string_view(rest).substr(1)); // without its opening brace
        },
        std::move(stop));

    if (!reply.signature) {
        throw SignerFailure("CMS_FORMAT_INVALID");
    }
    const auto signature = base64Decode(*reply.signature);
    const auto certificateBytes = base64Decode(certificate.certificate);
    if (!signature || !certificateBytes) {
        throw SignerFailure("CMS_FORMAT_INVALID");
    }
    BESProfile::verify(*signature, *certificateBytes);
    return *reply.signature;
}

} // namespace kesto
