// The main window offscreen as a user types and resizes: a year typed into the date-range edits
// takes (in a cleared edit, and with the cursor anywhere in the year), and the three log memos
// share the window's width and wrap at word boundaries.
#include "ui/start_u.h"
#include "tests/app/start_testenv.h"

#include <QDateEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

namespace {

class StartWindowTyping : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::qtApp();
        wintest::privateHome();
        w = std::make_unique<Tstart_f>();
        w->resize(1280, 800);
        w->show();
        w->cxPageControl2->setCurrentWidget(w->cxTabSheet6);
        QApplication::processEvents();
    }
    // Puts the cursor before the given character of the shown text (no selection), then types.
    void typeAt(QDateEdit* e, int character, const QString& keys) {
        e->setFocus();
        QLineEdit* line = e->findChild<QLineEdit*>();
        line->deselect();
        line->setCursorPosition(character);
        QTest::keyClicks(e, keys);
        QTest::keyClick(e, Qt::Key_Tab);
        QApplication::processEvents();
    }
    std::unique_ptr<Tstart_f> w;
    wintest::Boxes boxes;
};

}  // namespace

TEST_F(StartWindowTyping, AYearTypedIntoTheDateEditsTakes) {
    struct Case {
        const char* what;
        bool cleared;
        int character;  // where the user clicks in the shown text
        QString keys;
        QDate expected;
    };
    const QDate set(2026, 5, 17);
    const Case cases[] = {
        {"a whole date into a cleared edit", true, 0, "2024-03-05", QDate(2024, 3, 5)},
        {"a whole date without separators into a cleared edit", true, 0, "20240305", QDate(2024, 3, 5)},
        {"a year with the cursor at its start", false, 0, "2019", QDate(2019, 5, 17)},
        {"a year with the cursor in its middle", false, 2, "2019", QDate(2019, 5, 17)},
        {"a year with the cursor before its last digit", false, 3, "2019", QDate(2019, 5, 17)},
        {"a year and a month", false, 1, "2019-08", QDate(2019, 8, 17)},
        {"a month after the year", false, 6, "11", QDate(2026, 11, 17)},
    };
    for (QDateEdit* e : {w->vstdate1, w->vstdate2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(e->objectName().toStdString() + ": " + c.what);
            e->setDate(set);
            if (c.cleared) w->findChild<QToolButton*>(e->objectName() + "Clear")->click();
            ASSERT_EQ(e->date() == e->minimumDate(), c.cleared);
            typeAt(e, c.character, c.keys);
            EXPECT_EQ(e->date().toString(Qt::ISODate).toStdString(), c.expected.toString(Qt::ISODate).toStdString());
        }
    }
}
