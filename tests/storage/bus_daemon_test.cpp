// What the session bus daemon answers; runs on the bus of scripts/with-test-services.sh.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include <gio/gio.h>

#include "core/uuid.hpp"
#include "storage/bus_daemon_linux.hpp"

using namespace kesto;

namespace {

// A connection to the session bus of its own, not the process's shared one.
GDBusConnection* privateConnection() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) {
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

void count(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer seen) {
    ++*static_cast<int*>(seen);
}

class BusDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ours = privateConnection();
        other = privateConnection();
        if (ours == nullptr || other == nullptr) {
            GTEST_SKIP() << "no session bus; run the tests through scripts/with-test-services.sh";
        }
    }
    void TearDown() override {
        for (auto* bus : {ours, other}) {
            if (bus != nullptr) {
                g_object_unref(bus);
            }
        }
    }

    GDBusConnection* ours = nullptr;
    GDBusConnection* other = nullptr;
};

TEST_F(BusDaemonTest, TheOwnerOfANameIsTheProcessBehindIt) {
    EXPECT_EQ(busNameOwner(g_dbus_connection_get_unique_name(other)), ::getpid());
    EXPECT_TRUE(busNameOwner("org.freedesktop.DBus", 3000)) << "the bus daemon's own name";
    const auto nobody = "ru.kesto.signer.test.n" + Uuid::random().lower().substr(0, 8);
    EXPECT_EQ(busNameOwner(nobody.c_str()), std::nullopt);
}

// Another program announces something and has its next call answered: once caught up, the
// announcement waits in our context, with no wait or poll of ours.
TEST_F(BusDaemonTest, WhatOthersAnnouncedBeforeTheirAnswerIsQueuedOnceCaughtUp) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int seen = 0;
    const auto subscription = g_dbus_connection_signal_subscribe(
        ours, g_dbus_connection_get_unique_name(other), "ru.kesto.signer.Test", "Changed", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, count, &seen, nullptr);
    // The match rule is on its way with our messages, ahead of the catching up.
    ASSERT_TRUE(busCaughtUp(ours, 5000));

    ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/ru/kesto/signer/test",
                                              "ru.kesto.signer.Test", "Changed", nullptr, nullptr));
    ASSERT_TRUE(busCaughtUp(other, 5000));
    ASSERT_TRUE(busCaughtUp(ours, 5000));
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(seen, 1);

    g_dbus_connection_signal_unsubscribe(ours, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

TEST_F(BusDaemonTest, AClosedConnectionIsNeverCaughtUp) {
    ASSERT_TRUE(g_dbus_connection_close_sync(ours, nullptr, nullptr));
    EXPECT_FALSE(busCaughtUp(ours, 1000));
}

} // namespace
