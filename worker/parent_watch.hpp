#pragma once

namespace kesto {

// Ends the worker when the application that started it dies, so that no worker goes on signing
// a document whose outcome nobody is left to journal or deliver.
void endWithParent() noexcept;

} // namespace kesto
