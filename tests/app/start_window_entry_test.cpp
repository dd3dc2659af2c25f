// The main window offscreen as a user types and resizes: a date typed into the date-range edits
// takes (a whole date over the selected text or into a cleared edit, whatever the edit showed;
// a year with the cursor anywhere in it), and the three log memos
// share the window's width and wrap at word boundaries.
#include "ui/start_u.h"
#include "tests/app/start_testenv.h"

#include <QDateEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextLayout>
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
        // No connection dialog: on a loaded machine its start-up timer would fire mid-test and
        // wait in the dialog's modal loop.
        w->Timer_onstart->stop();
        w->cxPageControl2->setCurrentWidget(w->cxTabSheet6);
        QApplication::processEvents();
    }
    // Puts the cursor before the given character of the shown text (no selection), or selects
    // the whole text (Ctrl+A) for -1, then types.
    void typeAt(QDateEdit* e, int character, const QString& keys) {
        e->setFocus();
        QLineEdit* line = e->findChild<QLineEdit*>();
        line->deselect();
        if (character < 0) {
            QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
            EXPECT_EQ(line->selectedText(), line->text());
        } else {
            line->setCursorPosition(character);
        }
        QTest::keyClicks(e, keys);
        QTest::keyClick(e, Qt::Key_Tab);
        QApplication::processEvents();
    }
    std::unique_ptr<Tstart_f> w;
    wintest::Boxes boxes;
};

}  // namespace

TEST_F(StartWindowTyping, ADateTypedIntoTheDateEditsTakes) {
    struct Case {
        const char* what;
        bool cleared;
        int character;  // where the user clicks in the shown text; -1: the whole text selected
        QString keys;
        QDate expected;
        QDate shown = QDate(2026, 5, 17);  // the edit's date before
    };
    const Case cases[] = {
        {"a whole date over the selected text", false, -1, "2024-01-01", QDate(2024, 1, 1)},
        {"a leap day over the selected text", false, -1, "2024-02-29", QDate(2024, 2, 29)},
        {"a leap day over a day the month lacks", false, -1, "2024-02-29", QDate(2024, 2, 29), QDate(2026, 1, 31)},
        {"a whole date without separators over the selected text", false, -1, "20231130", QDate(2023, 11, 30)},
        {"a one-digit month and day", false, -1, "2024-3-5", QDate(2024, 3, 5)},
        {"a day the month lacks is refused", false, -1, "2025-02-30", QDate(2025, 2, 17)},
        {"a leap day into a cleared edit", true, 0, "2024-02-29", QDate(2024, 2, 29)},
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
            e->setDate(c.shown);
            if (c.cleared) w->findChild<QToolButton*>(e->objectName() + "Clear")->click();
            ASSERT_EQ(e->date() == e->minimumDate(), c.cleared);
            typeAt(e, c.character, c.keys);
            EXPECT_EQ(e->date().toString(Qt::ISODate).toStdString(), c.expected.toString(Qt::ISODate).toStdString());
        }
    }
}

TEST_F(StartWindowTyping, TheLogMemosShareTheWidthAndWrapAtWords) {
    w->cxPageControl2->setCurrentWidget(w->cxTabSheet5);
    QApplication::processEvents();
    const QPlainTextEdit* memos[] = {w->cxMemo1, w->cxMemo2, w->cxMemo3};
    int before[3];
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(memos[i]->objectName().toStdString());
        before[i] = memos[i]->width();
        EXPECT_GE(before[i], 300) << "at 1280x800";
        EXPECT_LE(std::abs(before[i] - before[0]), 2);  // they share the width equally
        EXPECT_EQ(memos[i]->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(memos[i]->wordWrapMode(), QTextOption::WordWrap);
    }
    w->resize(1680, 1000);
    QApplication::processEvents();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(memos[i]->objectName().toStdString());
        EXPECT_GE(memos[i]->width(), before[i] + 100) << "the memos grow with the window";
    }

    // A long line breaks between words only: every word of it stays whole on one visual line.
    const QString line = "Copy orv_hn_2567_12_document_pages: 125000 rows copied, 3 refused (Data too long for column)";
    w->cxMemo1->appendPlainText(line);
    QApplication::processEvents();
    const QTextBlock block = w->cxMemo1->document()->lastBlock();
    const QTextLayout* layout = block.layout();
    ASSERT_GT(layout->lineCount(), 0);
    for (int l = 0; l < layout->lineCount(); ++l) {
        const QTextLine tl = layout->lineAt(l);
        const int end = tl.textStart() + tl.textLength();
        if (end < line.size()) EXPECT_TRUE(line.at(end - 1).isSpace() || line.at(end).isSpace()) << end;
    }
}
