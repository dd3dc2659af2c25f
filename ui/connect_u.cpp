/*
 * Builds the dialog that collects server, database, user, password and port for a source and a
 * destination, and hands them to the owning Tstart_f window. The constructor lays out two
 * identical groups through one lambda. When the owner has a settings storage, it also binds ten of
 * the fields to the form storage section "connect_f". Stored values are restored the first time
 * the dialog is shown and saved whenever done() runs, and the destructor saves as a fallback. The
 * connect button copies the fields into the owner only when every one of them is non-empty.
 */
#include "ui/connect_u.h"

#include "app/messages.h"
#include "ui/start_u.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

// The destructor clears this pointer only while it still points at the dialog being destroyed.
Tconnect_f* connect_f = nullptr;

namespace {

// The edit is parented to the given widget, so Qt deletes it with that widget; masked edits hide
// the typed text.
QLineEdit* makeEdit(QWidget* parent, const char* name, const QString& text, bool masked = false) {
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(name);
    if (masked) {
        e->setEchoMode(QLineEdit::Password);
        e->setStyleSheet("lineedit-password-character: 42");  // shown as "*"
    }
    return e;
}

// The range is 0..65535, and the value starts at 3306 until storage restores a saved port.
QSpinBox* makePort(QWidget* parent, const char* name) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(name);
    s->setRange(0, 65535);
    s->setValue(3306);
    return s;
}

}  // namespace

Tconnect_f::Tconnect_f(Tstart_f* owner) : QDialog(owner, Qt::Tool), owner_(owner) {
    setObjectName("connect_f");
    setWindowTitle("connect_f");
    setSizeGripEnabled(true);
    resize(483, 441);

    auto* layout = new QVBoxLayout(this);
    header = new QLabel("Connection Setting", this);
    QFont f = header->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    header->setFont(f);
    layout->addWidget(header);

    // Both password fields start from the owner's default password, or from empty text when there
    // is no owner.
    const QString defaultPassword = QString::fromStdString(owner_ ? owner_->defaultPassword : std::string());
    // The widget pointers are passed by reference, so the lambda fills the member fields. Object
    // names take the prefix, so "source" gives "source_server", "source_port" and so on.
    auto group = [&](const QString& title, const char* prefix, const QString& server, QLineEdit*& srv, QLineEdit*& db,
                     QLineEdit*& user, QLineEdit*& pass, QSpinBox*& port, QCheckBox*& uni) {
        auto* box = new QGroupBox(title, this);
        auto* g = new QGridLayout(box);
        std::string p(prefix);
        srv = makeEdit(box, (p + "_server").c_str(), server);
        db = makeEdit(box, (p + "_database").c_str(), "orv_db");
        user = makeEdit(box, (p + "_user").c_str(), "xx");
        pass = makeEdit(box, (p + "_password").c_str(), defaultPassword, true);
        port = makePort(box, (p + "_port").c_str());
        uni = new QCheckBox("USE UNICODE", box);
        uni->setObjectName((p + "_useunicode").c_str());
        const char* labels[] = {"Server", "Database", "User", "Password", "PORT"};
        QWidget* edits[] = {srv, db, user, pass, port};
        // Row i pairs labels[i] with edits[i], so both arrays must keep the same order and length
        // of five; the Unicode check box goes on row 5 below them.
        for (int i = 0; i < 5; ++i) {
            g->addWidget(new QLabel(labels[i], box), i, 0);
            g->addWidget(edits[i], i, 1);
        }
        g->addWidget(uni, 5, 1);
        layout->addWidget(box);
    };
    group("Source Database ต้นทาง", "source", "127.0.0.1", source_server, source_database, source_user, source_password,
          source_port, source_useunicode);
    group("Destination Database ปลายทาง", "dest", "127.0.0.2", dest_server, dest_database, dest_user, dest_password,
          dest_port, dest_useunicode);

    auto* buttons = new QHBoxLayout;
    cxButton1 = new QPushButton("เชื่อมต่อ", this);
    cxButton1->setObjectName("cxButton1");
    // As the default button, it is triggered by Enter pressed in any field.
    cxButton1->setDefault(true);
    cxButton2 = new QPushButton("Close", this);
    cxButton2->setObjectName("cxButton2");
    buttons->addStretch();
    buttons->addWidget(cxButton1);
    buttons->addWidget(cxButton2);
    layout->addLayout(buttons);

    connect(cxButton1, &QPushButton::clicked, this, &Tconnect_f::cxButton1Click);
    connect(cxButton2, &QPushButton::clicked, this, &Tconnect_f::cxButton2Click);

    // Without an owner or its storage, JvFormStorage1 stays null, and nothing is restored or
    // saved.
    if (owner_ && owner_->JvAppIniFileStorage1) {
        auto& st = *owner_->JvAppIniFileStorage1;
        JvFormStorage1 = std::make_unique<orv::ini::TFormStorage>(st.storage, "connect_f", &st.protector);
        // The getters and setters capture the widget pointer by value, so they keep working after
        // the constructor returns, for as long as the widgets live.
        auto text = [&](const char* path, QLineEdit* e) {
            JvFormStorage1->addText(path, [e] { return e->text().toStdString(); },
                                    [e](const std::string& v) { e->setText(QString::fromStdString(v)); });
        };
        auto password = [&](const char* path, QLineEdit* e) {
            JvFormStorage1->addPassword(path, [e] { return e->text().toStdString(); },
                                        [e](const std::string& v) { e->setText(QString::fromStdString(v)); });
        };
        auto port = [&](const char* path, QSpinBox* s) {
            // A stored port outside the spin box range raises TConvertError instead of being
            // clamped by setValue; for example, 70000 is rejected.
            JvFormStorage1->addInteger(path, [s] { return (long long)s->value(); }, [s](long long v) {
                if (v < s->minimum() || v > s->maximum())
                    throw orv::ini::TConvertError("'" + std::to_string(v) + "' is not a valid port");
                s->setValue(int(v));
            });
        };
        // Each storage path is the widget's object name plus its property.
        text("source_server.Text", source_server);
        text("source_database.Text", source_database);
        password("source_password.Text", source_password);
        port("source_port.Value", source_port);
        text("source_user.Text", source_user);
        text("dest_server.Text", dest_server);
        text("dest_database.Text", dest_database);
        text("dest_user.Text", dest_user);
        password("dest_password.Text", dest_password);
        port("dest_port.Value", dest_port);
    }
}

Tconnect_f::~Tconnect_f() {
    // A dialog destroyed without having saved saves now.
    if (!saved_ && restored_) orv::Guarded([&] { saveStoredValues(); });
    if (connect_f == this) connect_f = nullptr;
}

void Tconnect_f::showEvent(QShowEvent* event) {
    // Restoring once, on the first show, lets stored values replace the defaults just before the
    // user sees them; later shows keep whatever the fields hold.
    if (!restored_) {
        restored_ = true;
        // RestoreForm gets a null pointer when no storage was set up.
        if (owner_) owner_->RestoreForm(JvFormStorage1.get());
    }
    QDialog::showEvent(event);
}

void Tconnect_f::saveStoredValues() {
    // saved_ is set before the write, so a write that fails is not tried again by the destructor.
    saved_ = true;
    if (JvFormStorage1) JvFormStorage1->save();
}

void Tconnect_f::done(int result) {
    // OK, Close, Esc and the close box all end here: the stored fields are saved whatever the
    // result; a failure to write is shown and the dialog closes all the same.
    orv::Guarded([&] { saveStoredValues(); });
    QDialog::done(result);
}

void Tconnect_f::cxButton1Click() {
    orv::Guarded([&] {
        auto filled = [](const QString& s) { return !s.isEmpty(); };
        // The port is read as the spin box's text without prefix or suffix.
        QString src[] = {source_server->text(), source_database->text(), source_user->text(), source_password->text(),
                         source_port->cleanText()};
        // Any empty field shows the message and returns without accepting, so the dialog stays
        // open.
        for (const QString& s : src)
            if (!filled(s)) {
                orv::ShowMessage("invalid complete!");
                return;
            }
        // The source values reach the owner before the destination fields are checked. An empty
        // destination field therefore still leaves the new source values in the owner.
        if (owner_) {
            owner_->source_server = src[0].toStdString();
            owner_->source_database = src[1].toStdString();
            owner_->source_user = src[2].toStdString();
            owner_->source_password = src[3].toStdString();
            owner_->source_port = src[4].toStdString();
        }
        QString dst[] = {dest_server->text(), dest_database->text(), dest_user->text(), dest_password->text(),
                         dest_port->cleanText()};
        for (const QString& s : dst)
            if (!filled(s)) {
                orv::ShowMessage("invalid complete!");
                return;
            }
        if (owner_) {
            owner_->dest_server = dst[0].toStdString();
            owner_->dest_database = dst[1].toStdString();
            owner_->dest_user = dst[2].toStdString();
            owner_->dest_password = dst[3].toStdString();
            owner_->dest_port = dst[4].toStdString();
        }
        // accept() ends in done(), which saves the stored fields.
        accept();
    });
}

void Tconnect_f::cxButton2Click() {
    // reject() also goes through done(), so Close saves the stored fields too.
    orv::Guarded([&] { reject(); });
}
