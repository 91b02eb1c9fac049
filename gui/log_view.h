#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>

#include <map>

namespace velmora::gui {

// The tag a live-log line is shown with: the last of the colouring rules that matches it, or
// an empty name when none does.
QString tagLine(const QString& line);

// The live log's text view: no wrapping, coloured lines, at most MAX_LINES lines (older ones
// leave the view; the log file keeps everything).
class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MAX_LINES = 100000;

    explicit LogView(QWidget* parent = nullptr);

    // Appends every line of the message that is not blank, each with its tag; follows the end
    // only when the view was at the very bottom.
    void append_message(const QString& message);

    // The tag each shown line was written with (by line number), for checks and screenshots.
    QString tag_of_line(int line) const;
    // The text colour of a tag's lines (the view's own text colour when the tag sets none).
    QColor colour_of(const QString& tag) const;

protected:
    // A new palette (the desktop turned dark or light) recolours the lines written after it.
    void changeEvent(QEvent* event) override;

private:
    void setupTags();

    struct Style {
        QTextCharFormat chars;
        QTextBlockFormat block;
    };
    std::map<QString, Style> styles_;
};

}  // namespace velmora::gui
