#pragma once

#include "ui/window/step_screen.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace kesto::ui {

// The certificate step: the picker with the chosen certificate's card, or a word that none
// was found, and the button that lists them again.
class CertificateScreen : public StepScreen {
    Q_OBJECT
public:
    CertificateScreen(AppModel& model, QWidget* parent);

    void refresh() override;
    void entered() override;

private:
    QComboBox* picker_;
    QWidget* card_;
    QLabel* subject_;
    QLabel* validTo_;
    QLabel* thumbprint_;
    QWidget* none_;
    QPushButton* reload_;
};

} // namespace kesto::ui
