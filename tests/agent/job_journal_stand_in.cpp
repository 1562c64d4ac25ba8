// Until the storage layer's sealed journal is on main: the same files in plain JSON.
#include <fstream>
#include <iterator>

#include "core/failure.hpp"
#include "storage/job_journal.hpp"

namespace kesto {
namespace {

void writeFile(const std::filesystem::path& path, const Json& json) {
    const auto temporary = path.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << json.dump();
        if (!file.flush()) {
            throw std::filesystem::filesystem_error("write", temporary,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
    std::filesystem::rename(temporary, path);
}

Json readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error(
            "read", path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return parseJSON(std::string{std::istreambuf_iterator<char>(file), {}});
}

} // namespace

JobJournal::JobJournal(const std::filesystem::path& root, const Connection& connection)
    : directory_(root / connection.id.upper()), key_(connection.journalKey) {
    std::filesystem::create_directories(directory_);
}

JobJournal::~JobJournal() = default;

void JobJournal::write(const SigningJob& job, const Uuid& id, std::string_view suffix) {
    writeFile(directory_ / (id.upper() + std::string(suffix)), toJSON(job));
}

void JobJournal::write(const SigningResult& result, const Uuid& id, std::string_view suffix) {
    writeFile(directory_ / (id.upper() + std::string(suffix)), toJSON(result));
}

SigningJob JobJournal::readJob(const Uuid& id) const {
    return fromJSON<SigningJob>(readFile(directory_ / (id.upper() + ".job")), JsonForm::local);
}

SigningResult JobJournal::readResult(const Uuid& id) const {
    return fromJSON<SigningResult>(readFile(directory_ / (id.upper() + ".result")),
                                   JsonForm::local);
}

std::vector<SigningJob> JobJournal::jobs() const {
    std::vector<SigningJob> jobs;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        if (entry.path().extension() != ".job") {
            continue;
        }
        const auto id = Uuid::parse(entry.path().stem().string());
        if (!id) {
            throw SignerFailure("LOCAL_STORAGE_FAILED");
        }
        jobs.push_back(readJob(*id));
    }
    return jobs;
}

std::optional<SigningResult> JobJournal::result(const Uuid& id) const {
    if (!std::filesystem::exists(directory_ / (id.upper() + ".result"))) {
        return std::nullopt;
    }
    return readResult(id);
}

void JobJournal::erase(const Uuid& id) {
    std::filesystem::remove(directory_ / (id.upper() + ".result"));
    std::filesystem::remove(directory_ / (id.upper() + ".job"));
}

void JobJournal::removeAll() {
    std::filesystem::remove_all(directory_);
}

} // namespace kesto
