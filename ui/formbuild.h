// Small helpers the windows build their forms with: every control carries its form name as its
// objectName, and a progress bar takes 64-bit counts.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <string>

namespace orv::ui {

template <typename W>
W* named(W* w, const char* name) {
    w->setObjectName(name);
    return w;
}

inline QPushButton* button(QWidget* parent, const char* name, const QString& caption, bool enabled = true) {
    auto* b = named(new QPushButton(caption, parent), name);
    b->setEnabled(enabled);
    return b;
}

inline QLabel* label(QWidget* parent, const char* name, const QString& caption) {
    auto* l = new QLabel(caption, parent);
    if (name) l->setObjectName(name);
    return l;
}

inline QTimer* timer(QObject* parent, const char* name, int ms) {
    auto* t = named(new QTimer(parent), name);
    t->setInterval(ms);
    return t;
}

inline QAction* item(QMenu* menu, const char* name, const QString& caption) { return named(menu->addAction(caption), name); }

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A 64-bit count on a bar of 32-bit range: both scaled down together when the maximum is
// beyond it (the display only); the position never passes the maximum.
void setBar(QProgressBar* bar, int64_t position, int64_t maximum);
// A bar whose work is done: full (also one that never had a maximum).
void restBarAtEnd(QProgressBar* bar);

}  // namespace orv::ui
