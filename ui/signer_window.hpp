#pragma once

#include <array>
#include <functional>

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "app/step.hpp"
#include "core/date.hpp"

class QLabel;

class QPushButton;
class QScrollArea;

namespace kesto {
class AppModel;
}

namespace kesto::ui {

class NoticeLine;
class StepScreen;
class StepSidebar;

// The main window: header, side bar with the steps, the current step's screen with the
// notice line, the progress row and the button row, and the footer. Every value comes from
// the model; every button is a model operation.
class SignerWindow : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<Date()>;

    explicit SignerWindow(AppModel& model, Clock clock = now, QWidget* parent = nullptr);

    // Shows the model again; runs on every change of the model.
    void refresh();

    [[nodiscard]] StepScreen* screen(Step step) const {
        return screens_[static_cast<std::size_t>(raw(step))];
    }
    // Without a tray the window itself offers to quit and tells how to come back.
    void setTrayShown(bool shown);
    // The application is shutting down: nothing more can be done here.
    void showStopping();

    // The logout confirmation while it is shown.
    [[nodiscard]] QMessageBox* logoutConfirmation() const { return confirmation_; }

signals:
    // "Завершить работу" in the window.
    void quitRequested();
    // The user closed the window (the ready step's "Закрыть окно" too).
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeMainColumn();
    QWidget* makeFooter();
    void primary();
    void back();
    void confirmLogout();
    void enter(StepScreen& current);
    // Sets the least size from the font and the widest of the window's rows; the first size.
    QSize fitToFont();

    static constexpr int leastColumns = 114;
    static constexpr int leastLines = 39;

    AppModel& model_;
    Clock clock_;
    StepSidebar* sidebar_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::array<StepScreen*, allSteps.size()> screens_{};
    NoticeLine* notice_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QPushButton* quit_ = nullptr;
    QWidget* content_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    // Re-evaluates the primary button when the resend delay ends, with no model change.
    QTimer retryEnd_;
    // Looks for the CSP while it is missing and the window shown.
    QTimer cspCheck_;
    int shownStep_ = -1;
    bool enterPending_ = false;
    bool shownBefore_ = false;
    // The failure the focus was last moved for.
    QString failureFocused_;
    // Whether an action was running at the last refresh.
    bool actionRunning_ = false;
    bool stopping_ = false;
};

} // namespace kesto::ui
