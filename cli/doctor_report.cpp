#include "cli/doctor_report.hpp"

namespace kesto::cli {
namespace {

const char* mark(CheckState state) {
    switch (state) {
    case CheckState::ok:
        return "ок      ";
    case CheckState::warning:
        return "внимание";
    case CheckState::failed:
        return "ошибка  ";
    case CheckState::skipped:
        return "пропуск ";
    }
    return "";
}

const char* stateName(CheckState state) {
    switch (state) {
    case CheckState::ok:
        return "ok";
    case CheckState::warning:
        return "warning";
    case CheckState::failed:
        return "failed";
    case CheckState::skipped:
        return "skipped";
    }
    return "";
}

} // namespace

bool DoctorReport::failed() const noexcept {
    for (const auto& line : lines) {
        if (line.state == CheckState::failed) {
            return true;
        }
    }
    return false;
}

std::string renderText(const DoctorReport& report) {
    std::string text;
    for (const auto& line : report.lines) {
        text += mark(line.state);
        text += "  ";
        text += line.piece;
        text += ": ";
        text += line.text;
        if (!line.advice.empty()) {
            text += " — ";
            text += line.advice;
        }
        text += "\n";
    }
    return text;
}

Json renderJson(const DoctorReport& report) {
    auto checks = Json::array();
    for (const auto& line : report.lines) {
        Json item{{"check", line.check},
                  {"state", stateName(line.state)},
                  {"piece", line.piece},
                  {"text", line.text}};
        if (!line.advice.empty()) {
            item["advice"] = line.advice;
        }
        checks.push_back(std::move(item));
    }
    return Json{{"ok", !report.failed()}, {"checks", std::move(checks)}};
}

} // namespace kesto::cli
