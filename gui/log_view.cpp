#include "gui/log_view.h"

#include "agent/constants.h"

#include <QEvent>
#include <QPalette>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <array>
#include <utility>

namespace velmora::gui {

namespace {

// Tried in order; every match replaces the tag chosen so far.
const std::array<std::pair<QRegularExpression, QString>, 10>& tag_rules() {
    static const std::array<std::pair<QRegularExpression, QString>, 10> rules = {{
        {QRegularExpression("Velmora AI server connection made"), "connectionMade"},
        {QRegularExpression("Starting Velmora Functional drive on port"), "xQtStarted"},
        {QRegularExpression("WARNING"), "warning"},
        {QRegularExpression("Error"), "error"},
        {QRegularExpression("ERROR"), "error"},
        {QRegularExpression("Errno\\s"), "error"},
        {QRegularExpression("Agent Stopped"), "agentStopped"},
        {QRegularExpression("from server \"Server ping"), "ping"},
        {QRegularExpression("executing on velDrive (End|Start)Session"), "endStartSession"},
        {QRegularExpression("^\\d{2}/\\d{2}/\\d{4},\\s+\\d{2}:\\d{2}\\:\\d{2}\\s"), "xqtOutput"},
    }};
    return rules;
}

// Block user states: 0 for no tag, else 1 + the tag's index in this list.
const QStringList& tag_names() {
    static const QStringList names = {"connectionMade", "xQtStarted",      "warning", "error",
                                      "agentStopped",   "endStartSession", "ping",    "xqtOutput"};
    return names;
}

bool is_blank(const QString& line) {
    for (QChar c : line) {
        if (!c.isSpace()) return false;
    }
    return true;
}

}  // namespace

QString tagLine(const QString& line) {
    QString tag;
    for (const auto& [pattern, name] : tag_rules()) {
        if (pattern.match(line).hasMatch()) tag = name;
    }
    return tag;
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // One block per line and a trailing empty one.
    setMaximumBlockCount(MAX_LINES + 1);
    // A log that runs for weeks must not keep an undo history.
    document()->setUndoRedoEnabled(false);
    QFont font("DejaVu Sans Mono");
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(9);
    setFont(font);
    setupTags();
    setReadOnly(agent::LOG_WIN_DISABLED == "disabled");
}

void LogView::setupTags() {
    auto background = [](const char* colour) {
        Style style;
        // The marker spans the whole line, as wide as the view, not only the text.
        style.block.setBackground(QColor(colour));
        // Dark text on the light markers whatever the desktop's colour scheme.
        style.chars.setForeground(QColor("black"));
        return style;
    };
    styles_["connectionMade"] = background("lightgreen");
    styles_["xQtStarted"] = background("lightblue");
    styles_["warning"] = background("yellow");
    styles_["error"] = background("red");
    styles_["agentStopped"] = background("cyan");
    styles_["endStartSession"] = background("lightblue");
    styles_["ping"] = background("pink");
    // Tool output is told apart by its colour: the plain-text view, which keeps 100 000 lines
    // cheap, lays every line out from the left edge.
    // Green that stays readable on the view's background, light or dark.
    const bool dark = palette().color(QPalette::Base).lightness() < 128;
    Style output;
    output.chars.setForeground(QColor(dark ? "lightgreen" : "darkgreen"));
    styles_["xqtOutput"] = output;
}

QColor LogView::colour_of(const QString& tag) const {
    const auto style = styles_.find(tag);
    if (style == styles_.end() || !style->second.chars.hasProperty(QTextFormat::ForegroundBrush)) {
        return palette().color(QPalette::Text);
    }
    return style->second.chars.foreground().color();
}

void LogView::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) setupTags();
}

void LogView::append_message(const QString& message) {
    const QStringList lines = message.trimmed().split('\n');
    QScrollBar* bar = verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();

    setReadOnly(false);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const QString& line : lines) {
        if (is_blank(line)) continue;
        const QString tag = tagLine(line);
        QTextCharFormat chars;
        QTextBlockFormat block;
        int state = 0;
        if (!tag.isEmpty()) {
            const Style& style = styles_.at(tag);
            chars = style.chars;
            block = style.block;
            state = 1 + static_cast<int>(tag_names().indexOf(tag));
        }
        cursor.setBlockFormat(block);
        cursor.block().setUserState(state);
        cursor.insertText(line, chars);
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    cursor.endEditBlock();
    setReadOnly(agent::LOG_WIN_DISABLED == "disabled");

    if (at_bottom) bar->setValue(bar->maximum());
}

QString LogView::tag_of_line(int line) const {
    const QTextBlock block = document()->findBlockByNumber(line);
    const int state = block.userState();
    if (!block.isValid() || state <= 0) return {};
    return tag_names().value(state - 1);
}

}  // namespace velmora::gui
