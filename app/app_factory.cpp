#include "app/app_factory.hpp"

#include "server/api_client.hpp"
#include "storage/platform_vault.hpp"
#include "worker/native_signer.hpp"

namespace kesto {

std::unique_ptr<AppModel> makeAppModel(const std::filesystem::path& root, AppModelOptions options,
                                       QObject* parent) {
    return std::make_unique<AppModel>(std::make_unique<APIClient>(), makeConnectionVault(),
                                      std::make_unique<NativeSigner>(), makeLoginItem(), root,
                                      std::move(options), parent);
}

} // namespace kesto
