/*
 * Watches for a system tray over the X connection that Qt already holds. The constructor resolves
 * the atoms, subscribes to the root window and installs the event filter; the filter then turns a
 * matching announcement into claimed(), while owned() asks the server afresh at each call. Without
 * X11, or when setup stops early, owned() stays false and claimed() is not emitted.
 */
#include "ui/x11_tray_selection.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

namespace kesto::ui {
namespace {

// Waits for the server's reply, which xcb allocates with malloc, hence std::free. The 0 lets the
// server create a missing name, so the atom exists even before a tray has started.
xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

} // namespace

X11TraySelection::X11TraySelection(QObject* parent) : QObject(parent) {
    const auto* x11 =
        qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) {
        return;
    }
    auto* connection = x11->connection();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem == 0) {
        return;
    }
    // The tray of the first screen, as Qt's own icon looks for it.
    root_ = screens.data->root;
    selection_ = atom(connection, "_NET_SYSTEM_TRAY_S0");
    manager_ = atom(connection, "MANAGER");
    if (selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE) {
        return;
    }
    // The announcement goes to the root window's structure listeners; Qt's own mask stays.
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root_),
                                        nullptr),
        &std::free);
    // Setting the mask replaces this client's whole selection on the window, so the current bits
    // are read and kept: 0x400000 with 0x20000 added becomes 0x420000.
    const std::uint32_t mask =
        (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    // Set last, so a non-null connection_ also means that the atoms are valid and the filter is
    // installed; owned() and the destructor rely on this.
    connection_ = connection;
    qGuiApp->installNativeEventFilter(this);
}

X11TraySelection::~X11TraySelection() {
    // The application may already be gone when this object is destroyed.
    if (connection_ != nullptr && qGuiApp != nullptr) {
        qGuiApp->removeNativeEventFilter(this);
    }
}

bool X11TraySelection::owned() const {
    if (connection_ == nullptr) {
        return false;
    }
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection_),
                                      nullptr),
        &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

bool X11TraySelection::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, as this announcement is, so it is
    // masked off before comparing.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
        return false;
    }
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // Managers of other selections announce themselves the same way; the second data word names
    // the selection taken.
    if (client->window == root_ && client->type == manager_ && client->format == 32 &&
        client->data.data32[1] == selection_) {
        // After the event is handled: the tray may answer Qt's questions only then.
        QTimer::singleShot(0, this, &X11TraySelection::claimed);
    }
    // False lets Qt go on to process the event itself.
    return false;
}

} // namespace kesto::ui
