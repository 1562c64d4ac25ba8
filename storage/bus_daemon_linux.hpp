#pragma once

#include <optional>

#include <sys/types.h>

#include <gio/gio.h>

namespace kesto {

// The process that owns a name on the session bus (the bus daemon answers for its own name),
// asked on this process's shared session connection, so that whatever the bus said before the
// answer has reached every user of that connection. Nothing when nobody owns it, there is no
// bus, or no answer within `timeoutMs` (-1: GDBus's default).
[[nodiscard]] std::optional<pid_t> busNameOwner(const char* name, int timeoutMs = -1);

// One round trip to the bus daemon on `bus`. The bus passes on each sender's messages in order,
// so whatever a service announced before it answered another caller reaches `bus` before this
// reply does, and GDBus's thread has queued it in its main context by the time the reply is
// handed back; the service itself is not woken. False when the bus does not answer within
// `timeoutMs`: nothing may be taken as caught up then.
[[nodiscard]] bool busCaughtUp(GDBusConnection* bus, int timeoutMs);

} // namespace kesto
