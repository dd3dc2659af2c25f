// Tconnect_f: the modal connection dialog of the source ("master") and destination ("slave")
// servers. Created by the main window's connection command, freed when the command ends.
#pragma once

#include "platform/ini/formstorage.h"

#include <QDialog>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class Tstart_f;

class Tconnect_f : public QDialog {
    Q_OBJECT
public:
    explicit Tconnect_f(Tstart_f* owner);
    ~Tconnect_f() override;

    QLabel* header = nullptr;
    QLineEdit* source_server = nullptr;
    QLineEdit* source_database = nullptr;
    QLineEdit* source_user = nullptr;
    QLineEdit* source_password = nullptr;
    QSpinBox* source_port = nullptr;
    QCheckBox* source_useunicode = nullptr;
    QLineEdit* dest_server = nullptr;
    QLineEdit* dest_database = nullptr;
    QLineEdit* dest_user = nullptr;
    QLineEdit* dest_password = nullptr;
    QSpinBox* dest_port = nullptr;
    QCheckBox* dest_useunicode = nullptr;
    QPushButton* cxButton1 = nullptr;  // "เชื่อมต่อ"
    QPushButton* cxButton2 = nullptr;  // "Close"

    // Form storage of the ten stored fields, section connect_f of the main window's storage.
    std::unique_ptr<orv::ini::TFormStorage> JvFormStorage1;

public slots:
    void cxButton1Click();
    void cxButton2Click();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void saveStoredValues();
    Tstart_f* owner_;
    bool restored_ = false;
    bool saved_ = false;
};

// The dialog while a connection command shows it (nullptr otherwise).
extern Tconnect_f* connect_f;
