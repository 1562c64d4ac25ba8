// A Linux build never names a Mac, macOS or its Keychain, in the model's texts or in the
// failure messages, and tells the service it runs on Linux.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/platform_text.hpp"

namespace kesto {
namespace {

TEST(PlatformTextLinuxTest, FailureMessagesUseTheLinuxWords) {
    const std::string cspRuntime = "Не удалось загрузить установленный КриптоПро CSP. Проверьте "
                                   "его установку на этом компьютере.";
    const struct {
        const char* code;
        std::string message;
    } cases[] = {
        {"CSP_NOT_INSTALLED", "Установите КриптоПро CSP для Linux и драйвер вашего токена. Затем "
                              "обновите сертификаты."},
        {"CSP_RUNTIME_UNAVAILABLE", cspRuntime},
        {"CSP_RUNTIME_INCOMPATIBLE", cspRuntime},
        {"CSP_RUNTIME_UNTRUSTED", cspRuntime},
        {"CERTIFICATE_CHAIN_NOT_VALID",
         "Не подтверждены доверие к сертификату или сведения об отзыве. Проверьте корневые "
         "сертификаты УЦ, дату компьютера и доступ к серверам проверки."},
        {"KEYCHAIN_FAILED", "Не удалось открыть хранилище паролей (Secret Service). Подключение "
                            "не будет зарегистрировано без сохранения на этом компьютере."},
        {"SERVER_MAC_NOT_SUPPORTED", "Поддержка подписи с Linux ещё не включена на сервере KESTO."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageForCode(c.code), c.message) << c.code;
    }
    EXPECT_EQ(platformText().platformName, "linux");
    EXPECT_EQ(platformText().deviceNameFallback, "Linux");
}

TEST(PlatformTextLinuxTest, NoTextNamesTheMac) {
    const auto& t = platformText();
    const std::vector<std::string_view> texts = {t.readyStepTitle,  t.certificateDescription,
                                                 t.pinDescription,  t.connectedTitle,
                                                 t.loginItemFailed, t.cspNotInstalled,
                                                 t.cspRuntime,      t.chainNotValid,
                                                 t.keychainFailed,  t.serverNotSupported,
                                                 t.header,          t.windowTitle,
                                                 t.connectButton,   t.logoutQuestion,
                                                 t.footerPlatform,  t.cspMissingLabel,
                                                 t.cspDownloadLink, t.pinNote,
                                                 t.autoStartToggle, t.readyHint,
                                                 t.history.link,    t.history.description,
                                                 t.history.empty};
    for (const auto text : texts) {
        EXPECT_FALSE(text.empty());
        for (const auto word : {"Mac", "macOS", "Связк"}) {
            EXPECT_EQ(text.find(word), std::string_view::npos) << text;
        }
    }
}

} // namespace
} // namespace kesto
