// What the web page does beyond the control interface: documents uploaded as files or picked
// from the demo set, and the bytes behind a job.
#include <algorithm>

#include "devkit/devservice/demo_documents.hpp"
#include "devkit/devservice/json_fields.hpp"
#include "devkit/devservice/service_state.hpp"

namespace kesto::devservice {
namespace {

constexpr std::size_t shownNameLength = 200;

} // namespace

ServiceState::Job* ServiceState::jobById(const std::string& id) {
    const auto uuid = Uuid::parse(id);
    if (!uuid) {
        return nullptr;
    }
    const auto found =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.id == *uuid; });
    return found == jobs_.end() ? nullptr : &*found;
}

Reply ServiceState::enqueueFile(const std::string& deviceId, Bytes document,
                                const std::string& name) {
    if (document.empty()) {
        return refusal(400, "Файл пуст.");
    }
    if (document.size() > maximumDocumentSize) {
        return refusal(413, "Файл больше 8 МиБ: такой документ устройство не примет.");
    }
    std::lock_guard lock(mutex_);
    Device* device = deviceById(deviceId);
    if (device == nullptr || device->state != DeviceState::active) {
        return refusal(404, "Устройство не найдено или отключено.");
    }
    Job& job = addJob(*device, std::move(document));
    job.name = readableText(name.empty() ? std::string("документ") : name, shownNameLength);
    return Reply{201, jobView(job), {}, {}};
}

Reply ServiceState::enqueueDemo(const std::string& deviceId, int number) {
    std::lock_guard lock(mutex_);
    Device* device = deviceById(deviceId);
    if (device == nullptr || device->state != DeviceState::active) {
        return refusal(404, "Устройство не найдено или отключено.");
    }
    Job& job = addJob(*device, demoDocument(number, device->name));
    job.name = demoDocumentTitle(number);
    return Reply{201, jobView(job), {}, {}};
}

std::optional<Bytes> ServiceState::jobDocument(const std::string& id) {
    std::lock_guard lock(mutex_);
    const Job* job = jobById(id);
    return job != nullptr ? std::optional<Bytes>(job->document) : std::nullopt;
}

std::optional<Bytes> ServiceState::jobSignature(const std::string& id) {
    std::lock_guard lock(mutex_);
    const Job* job = jobById(id);
    return job != nullptr && !job->signature.empty() ? std::optional<Bytes>(job->signature)
                                                     : std::nullopt;
}

} // namespace kesto::devservice
