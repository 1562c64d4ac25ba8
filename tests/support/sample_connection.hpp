#pragma once

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/records.hpp"

namespace kesto::testing {

// A connection that passes validate, with a fresh id, credential and journal key.
inline Connection sampleConnection() {
    Connection c;
    c.id = Uuid::random();
    c.token = newCredential();
    c.certificate = CertificateInfo{"0123456789ABCDEF0123456789ABCDEF01234567", "Иванов Иван",
                                    base64Encode(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}),
                                    dateFromReference(1000.5), dateFromReference(2000.25)};
    c.pin = "12345678";
    c.journalKey = randomBytes(32);
    c.accountLabel = "+79123456789";
    c.autoStart = true;
    return c;
}

} // namespace kesto::testing
