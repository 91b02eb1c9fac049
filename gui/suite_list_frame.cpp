/*
 * Shows suites as rows of a tree widget and reports the selected one by name. The constructor
 * loads one image per suite state and wires the selection signal to the caller's callback;
 * populating then rebuilds the rows from scratch. Each row carries its suite's name as hidden
 * data, and that copy is what the lookups read back.
 */
#include "gui/suite_list_frame.h"

#include "gui/question_dialogs.h"
#include "gui/widgets.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>

#include <algorithm>

namespace velmora::gui {

using suites::Suite;

namespace {

// Column headings on up to two lines, so that the long "Remote Version ..." headings do not set
// their columns' widths: a column is as wide as its values or its heading's wider half.
class TwoLineHeader final : public QHeaderView {
public:
    explicit TwoLineHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
        // A header made by hand starts with fixed sections, unlike the one a tree view makes for
        // itself.
        setSectionsMovable(true);
    }

protected:
    // Tries a break at each space and keeps the one whose wider half is narrowest, then swaps that
    // width for the full text's, which preserves the margins in the base size. With a base of 140,
    // a text of 120 and a best half of 70, the section gets 90. A heading without a space keeps
    // its full width.
    QSize sectionSizeFromContents(int logical_index) const override {
        QSize size = QHeaderView::sectionSizeFromContents(logical_index);
        const QString text = model()->headerData(logical_index, orientation()).toString();
        const QFontMetrics metrics(font());
        int narrowest = metrics.horizontalAdvance(text);
        for (qsizetype space = text.indexOf(' '); space >= 0;
             space = text.indexOf(' ', space + 1)) {
            narrowest =
                std::min(narrowest, std::max(metrics.horizontalAdvance(text.left(space)),
                                             metrics.horizontalAdvance(text.mid(space + 1))));
        }
        size.setWidth(size.width() - metrics.horizontalAdvance(text) + narrowest);
        size.setHeight(size.height() + metrics.lineSpacing());
        return size;
    }
};

}  // namespace

SuiteListFrame::SuiteListFrame(QWidget* parent, std::function<void(const std::string&)> on_selected)
    : QTreeWidget(parent), on_selected_(std::move(on_selected)) {
    images_[Suite::State::MISSING_FROM_LOCAL] = load_image("resources/suite-missing.png");
    images_[Suite::State::MISSING_FROM_REMOTE] = images_[Suite::State::MISSING_FROM_LOCAL];
    images_[Suite::State::OUT_OF_DATE] = load_image("resources/suite-out-of-date.png");
    images_[Suite::State::UP_TO_DATE] = load_image("resources/suite-up-to-date.png");

    setHeader(new TwoLineHeader(this));
    setColumnCount(6);
    setHeaderLabels({"Suite", "State", "Local Version", "Remote Version",
                     "Remote Version Created At", "Remote Version Author"});
    for (int column = 0; column < 6; ++column) {
        // The word-wrap flag rides along with the alignment, as the header's painter reads it.
        headerItem()->setData(column, Qt::TextAlignmentRole,
                              int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextWordWrap);
    }
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Acts on the header installed above, so it has to come after setHeader.
    header()->setStretchLastSection(true);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        // The signal also comes when the selection becomes empty; there is no name then and the
        // callback is left alone.
        if (const auto name = get_current_suite(); name && on_selected_) on_selected_(*name);
    });
}

void SuiteListFrame::populate(const std::vector<Suite>& suites) {
    clear();
    for (const Suite& suite : suites) {
        auto* row = new QTreeWidgetItem(QStringList{
            text_of(suite.name), text_of(std::string(suite.state_text())),
            text_of(suite.local_version_name()), text_of(suite.remote_version_name()),
            text_of(suite.remote_version_created_at()), text_of(suite.remote_version_author())});
        // at() throws for a state that the constructor gave no image, so a new state needs an
        // entry there too.
        row->setIcon(0, QIcon(images_.at(suite.state())));
        // get_current_suite and row_of read the name from here, so they do not depend on the text
        // that the column displays.
        row->setData(0, Qt::UserRole, text_of(suite.name));
        addTopLevelItem(row);
    }
    // Each column as wide as its heading or its widest text, with a little room between them.
    for (int column = 0; column < columnCount() - 1; ++column) {
        // The last column is left out of this loop because the header stretches it to fill the
        // rest.
        resizeColumnToContents(column);
        setColumnWidth(column, columnWidth(column) + 2 * WIDGET_PADDING);
    }
    clearSelection();
}

std::optional<std::string> SuiteListFrame::get_current_suite() const {
    const auto selected = selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    return selected.front()->data(0, Qt::UserRole).toString().toStdString();
}

QTreeWidgetItem* SuiteListFrame::row_of(const std::string& name) const {
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = topLevelItem(i);
        if (row->data(0, Qt::UserRole).toString().toStdString() == name) return row;
    }
    return nullptr;
}

}  // namespace velmora::gui
