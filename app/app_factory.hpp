#pragma once

#include <filesystem>
#include <memory>

#include <QObject>

#include "app/app_model.hpp"

namespace kesto {

// The product's model: the service of the settings, the platform's secret store, the worker
// of the running executable and the platform's login item, journals below `root` (the private
// support directory).
[[nodiscard]] std::unique_ptr<AppModel> makeAppModel(const std::filesystem::path& root,
                                                     AppModelOptions options = {},
                                                     QObject* parent = nullptr);

} // namespace kesto
