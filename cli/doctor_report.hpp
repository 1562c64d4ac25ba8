#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"

namespace kesto::cli {

enum class CheckState { ok, warning, failed, skipped };

// One line of the diagnosis: the piece checked, what was found, and what to do about it.
struct CheckLine {
    std::string check; // stable identifier for scripts, e.g. "csp.trust"
    CheckState state = CheckState::ok;
    std::string piece;
    std::string text;
    std::string advice; // empty when there is nothing to do
};

struct DoctorReport {
    std::vector<CheckLine> lines;

    void add(CheckLine line) { lines.push_back(std::move(line)); }
    [[nodiscard]] bool failed() const noexcept;
};

// "ок   КриптоПро CSP: … — что сделать", one line per check.
[[nodiscard]] std::string renderText(const DoctorReport& report);
[[nodiscard]] Json renderJson(const DoctorReport& report);

} // namespace kesto::cli
