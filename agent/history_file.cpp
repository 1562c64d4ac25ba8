#include "agent/history_file.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace kesto {
namespace {

void log(const std::string& message) noexcept {
    std::fprintf(stderr, "kesto-signer: %s\n", message.c_str());
}

} // namespace

void HistoryFile::record(const HistoryEntry& line) noexcept {
    try {
        history_.append(line, log);
    } catch (const std::exception& error) {
        log(std::string("история подписей: запись не сохранена: ") + error.what());
    } catch (...) {
        log("история подписей: запись не сохранена");
    }
}

} // namespace kesto
