/*
 * Fills a client configuration from three settings values and leaves the proxy selector, time-outs
 * and connection reuse at their defaults.
 */
#include "server/client_configuration.hpp"

#include "core/settings.hpp"

namespace kesto {

ClientConfiguration ClientConfiguration::fromSettings() {
    ClientConfiguration configuration;
    configuration.origin = settings::serviceOrigin();
    configuration.extraCAFile = settings::extraCAFile();
    configuration.extraCAFileNamed = settings::extraCAFileNamed();
    return configuration;
}

} // namespace kesto
