#pragma once

#include "cli/doctor_report.hpp"

namespace kesto::cli {

// Every check, in order: the CSP library (present, trusted, loadable), the certificates with a
// key, the secret store, the service (reachable, TLS, clock), the saved connection, automatic
// start and the running copy. Signs nothing, sends no secret.
[[nodiscard]] DoctorReport runDoctor();

} // namespace kesto::cli
