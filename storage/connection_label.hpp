#pragma once

namespace kesto {

// The one saved item: what finds it, and the name the user sees in the secret store's tools.
inline constexpr const char* connectionAccount = "device-connection";
inline constexpr const char* connectionLabel = "KESTO · подключение компьютера подписи";

} // namespace kesto
