#pragma once

#include <cstdint>

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace kesto::ui {

// The X11 system tray of the screen: whether a tray owns its selection, and when one claims it
// (the MANAGER message every tray sends to the root window). Nothing outside X11.
class X11TraySelection : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit X11TraySelection(QObject* parent = nullptr);
    ~X11TraySelection() override;

    [[nodiscard]] bool owned() const;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

signals:
    void claimed();

private:
    void* connection_ = nullptr; // xcb_connection_t, Qt's own
    std::uint32_t root_ = 0;
    std::uint32_t selection_ = 0;
    std::uint32_t manager_ = 0;
};

} // namespace kesto::ui
