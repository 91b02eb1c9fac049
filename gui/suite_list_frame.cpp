#include "gui/suite_list_frame.h"

#include "gui/question_dialogs.h"
#include "gui/widgets.h"

#include <QHeaderView>
#include <QIcon>

namespace velmora::gui {

using suites::Suite;

SuiteListFrame::SuiteListFrame(QWidget* parent, std::function<void(const std::string&)> on_selected)
    : QTreeWidget(parent), on_selected_(std::move(on_selected)) {
    images_[Suite::State::MISSING_FROM_LOCAL] = load_image("resources/suite-missing.png");
    images_[Suite::State::MISSING_FROM_REMOTE] = images_[Suite::State::MISSING_FROM_LOCAL];
    images_[Suite::State::OUT_OF_DATE] = load_image("resources/suite-out-of-date.png");
    images_[Suite::State::UP_TO_DATE] = load_image("resources/suite-up-to-date.png");

    setColumnCount(6);
    setHeaderLabels({"Suite", "State", "Local Version", "Remote Version",
                     "Remote Version Created At", "Remote Version Author"});
    for (int column = 0; column < 6; ++column) {
        headerItem()->setTextAlignment(column, Qt::AlignLeft | Qt::AlignVCenter);
    }
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    header()->setStretchLastSection(true);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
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
        row->setIcon(0, QIcon(images_.at(suite.state())));
        row->setData(0, Qt::UserRole, text_of(suite.name));
        addTopLevelItem(row);
    }
    // Each column as wide as its heading or its widest text.
    for (int column = 0; column < columnCount() - 1; ++column) {
        resizeColumnToContents(column);
        setColumnWidth(column, columnWidth(column) + 2 * FRAME_PADDING);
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
