#pragma once

#include "devkit/devservice/http_service.hpp"

namespace kesto::devservice {

// Documents the page offers from the demo set, whatever --demo-documents says.
inline constexpr int pageDemoDocuments = 3;

// The web page on the service's own origin: "/" with its script and style, and what only the
// page needs below "/dev/web/" and "/dev/jobs/{id}/". Requests to "/dev/" made by another
// site's page are refused.
void addWebPage(httplib::SSLServer& server, ServiceState& state, const LogSink& log);

} // namespace kesto::devservice
