#include "tests/server/service_fixture.hpp"

#include "core/failure.hpp"
#include "core/random.hpp"

namespace kesto::testing {

ClientConfiguration ServiceFixture::configuration() const {
    ClientConfiguration configuration;
    configuration.origin = server.origin();
    configuration.extraCAFile = pki.caFile().string();
    return configuration;
}

Connection sampleConnection() {
    Connection connection;
    connection.id = Uuid::random();
    connection.token = newCredential();
    connection.certificate.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    connection.certificate.subject = "Test";
    connection.certificate.certificate = "MIIBAA==";
    connection.pin = "1234";
    connection.journalKey = randomBytes(32);
    connection.accountLabel = "user";
    return connection;
}

std::string outcomeOf(const std::function<void()>& action) {
    try {
        action();
        return "ok";
    } catch (const SignerFailure& failure) {
        return failure.code();
    } catch (const APIError& error) {
        return "APIError " + std::to_string(error.status());
    } catch (const DecodingError&) {
        return "DecodingError";
    } catch (const Cancelled&) {
        return "Cancelled";
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
}

} // namespace kesto::testing
