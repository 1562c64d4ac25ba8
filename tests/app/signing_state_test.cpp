// The one derivation of the state of signing, and the title each state is told with.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/ready_title.hpp"
#include "app/signing_state.hpp"
#include "core/failure.hpp"
#include "core/platform_text.hpp"
#include "tests/support/sample_connection.hpp"

namespace kesto::test {
namespace {

using Kind = SigningState::Kind;

// One row of the table: the inputs given to signingState and the state expected back. The defaults
// describe a saved, unpaused connection with no status, so a row names only what differs. Rows use
// designated initializers, which must follow the declaration order here. The kind has no default
// initializer: a row that leaves it out would compile and expect the enumerator with value zero.
struct StateCase {
    const char* label;
    // When false, the connection stays absent, and the row's pending, connectionPaused and
    // pauseReason have nothing to act on.
    bool saved = true;
    bool pending = false;
    bool connectionPaused = false;
    std::optional<std::string> pauseReason;
    // Three inputs in one: absent builds no status and ignores statusPaused, false builds an
    // offline status, true an online one.
    std::optional<bool> statusOnline; // absent: no status
    bool statusPaused = false;
    SigningConditions conditions;
    Kind kind;
    std::string reason;
    // Expected only for a saved pause that has no reason of its own while the service is not
    // pausing as well.
    bool byUser = false;
};

// Most rows let two or more rules compete, which pins their order: a locked store comes before
// nothing saved, then a pending enrollment, then a pause, then what signing waits for, and last
// whether the status is online. Moving a rule in signingState should break a row here.
TEST(SigningStateTest, FirstRuleThatHoldsDecidesTheStateAndItsTitle) {
    const auto waitNetwork = SigningConditions{.waiting = Waiting::network};
    const auto waitToken = SigningConditions{.waiting = Waiting::token};
    const auto locked = SigningConditions{.storeLocked = true};
    const StateCase cases[] = {
        {.label = "nothing saved", .saved = false, .kind = Kind::none},
        // A status left from before a logout never makes a computer with nothing saved more.
        {.label = "nothing saved, late status online and paused",
         .saved = false,
         .statusOnline = true,
         .statusPaused = true,
         .kind = Kind::none},
        {.label = "locked store hides the saved pause",
         .connectionPaused = true,
         .pauseReason = "TOKEN_PIN_REJECTED",
         .conditions = locked,
         .kind = Kind::storeLocked},
        {.label = "locked store, nothing known",
         .saved = false,
         .conditions = locked,
         .kind = Kind::storeLocked},
        {.label = "pending, online",
         .pending = true,
         .statusOnline = true,
         .kind = Kind::enrollment},
        {.label = "pending and paused",
         .pending = true,
         .connectionPaused = true,
         .conditions = waitToken,
         .kind = Kind::enrollment},
        {.label = "saved pause with its reason, service online",
         .connectionPaused = true,
         .pauseReason = "TOKEN_PIN_REJECTED",
         .statusOnline = true,
         .conditions = waitNetwork,
         .kind = Kind::paused,
         .reason = "TOKEN_PIN_REJECTED"},
        {.label = "revoked",
         .connectionPaused = true,
         .pauseReason = "CONNECTION_REVOKED",
         .kind = Kind::revoked,
         .reason = "CONNECTION_REVOKED"},
        {.label = "service paused",
         .statusOnline = true,
         .statusPaused = true,
         .conditions = waitToken,
         .kind = Kind::paused,
         .reason = "SIGNING_PAUSED"},
        // A reason left on a record that is not paused is no pause and no reason.
        {.label = "service paused, stale reason on an active record",
         .pauseReason = "DELIVERY_REFUSED",
         .statusOnline = true,
         .statusPaused = true,
         .kind = Kind::paused,
         .reason = "SIGNING_PAUSED"},
        {.label = "logout's own pause",
         .connectionPaused = true,
         .statusOnline = true,
         .kind = Kind::paused,
         .reason = "SIGNING_PAUSED",
         .byUser = true},
        {.label = "logout's own pause while the service pauses too",
         .connectionPaused = true,
         .statusOnline = true,
         .statusPaused = true,
         .kind = Kind::paused,
         .reason = "SIGNING_PAUSED"},
        {.label = "token absent outranks the network",
         .statusOnline = true,
         .conditions = waitToken,
         .kind = Kind::tokenAbsent},
        {.label = "no network, no status", .conditions = waitNetwork, .kind = Kind::noNetwork},
        {.label = "online", .statusOnline = true, .kind = Kind::active},
        {.label = "offline", .statusOnline = false, .kind = Kind::confirming},
        {.label = "no status", .kind = Kind::confirming},
    };
    // Taken from platformText() and not spelled out, so the check holds for whichever title that
    // supplies.
    const auto connected = std::string(platformText().connectedTitle);
    const std::string waiting = "Ожидаем подтверждение связи с KESTO";
    for (const auto& c : cases) {
        // Built anew for each row, so a pause or an enrollment set for one row cannot reach the
        // next.
        std::optional<Connection> connection;
        if (c.saved) {
            connection = kesto::testing::sampleConnection();
            // Both pause fields are written even when the row leaves them at their defaults, so
            // the result does not depend on what the sample carries.
            connection->paused = c.connectionPaused;
            connection->pauseReason = c.pauseReason;
            if (c.pending) {
                connection->enrollment = Enrollment{"A1B2C3", "Рабочий компьютер"};
            }
        }
        std::optional<DeviceStatus> status;
        // This tests whether the optional has a value, not the value itself. The "offline" row
        // holds false and still gets a status with online = false.
        if (c.statusOnline) {
            status = DeviceStatus{.online = *c.statusOnline, .paused = c.statusPaused};
        }
        // For "logout's own pause while the service pauses too", the record is paused without a
        // reason and the status is paused: the result is paused, SIGNING_PAUSED, byUser false.
        // With statusPaused false, the same record gives byUser true.
        const auto state = signingState(connection, status, c.conditions);
        EXPECT_EQ(state.kind, c.kind) << c.label;
        EXPECT_EQ(state.reason, c.reason) << c.label;
        EXPECT_EQ(state.byUser, c.byUser) << c.label;
        // A locked store, an absent token or a missing network does not count as stopped; only the
        // two pause kinds do.
        EXPECT_EQ(state.stopped(), c.kind == Kind::paused || c.kind == Kind::revoked) << c.label;

        const auto title = readyTitle(state);
        // There is no default case, so a new kind would pass without a title check until it gets a
        // case here.
        switch (c.kind) {
        case Kind::storeLocked:
            EXPECT_EQ(title, messageForCode("KEYCHAIN_LOCKED")) << c.label;
            break;
        case Kind::enrollment:
            EXPECT_EQ(title, "Подключение сохранено локально") << c.label;
            break;
        case Kind::paused:
        case Kind::revoked:
            EXPECT_EQ(title, "Подписание приостановлено") << c.label;
            break;
        case Kind::tokenAbsent:
            // readyTitle receives nothing but the state, so the holder's name in this title has to
            // travel inside it.
            EXPECT_EQ(title, "Вставьте токен с сертификатом «Иванов Иван»") << c.label;
            break;
        case Kind::noNetwork:
            EXPECT_EQ(title, "Нет связи с KESTO — ждём сеть") << c.label;
            break;
        case Kind::active:
            EXPECT_EQ(title, connected) << c.label;
            break;
        case Kind::none:
        case Kind::confirming:
            EXPECT_EQ(title, waiting) << c.label;
            break;
        }
    }
}

} // namespace
} // namespace kesto::test
