/*
 * Shows a folder tree of changed files in one column, with an icon for the kind of change.
 * populate() drops the old rows, fill() adds the new ones by recursion, and fit_column() then
 * sizes the column to them. A resize repeats only the sizing, because the viewport width is part
 * of it.
 */
#include "gui/changed_files_frame.h"

#include "gui/question_dialogs.h"
#include "gui/widgets.h"

#include <QHeaderView>
#include <QIcon>

#include <algorithm>

namespace velmora::gui {

using suites::Folder;

ChangedFilesFrame::ChangedFilesFrame(QWidget* parent) : QTreeWidget(parent) {
    images_[std::string(suites::ADDED)] = load_image("resources/file-added.png");
    images_[std::string(suites::MODIFIED)] = load_image("resources/file-modified.png");
    images_[std::string(suites::DELETED)] = load_image("resources/file-deleted.png");
    setColumnCount(1);
    setHeaderLabels({"Delta files"});
    headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long paths scroll sideways instead of being cut; short ones leave the column full width.
    header()->setStretchLastSection(false);
    setSelectionMode(QAbstractItemView::NoSelection);
}

void ChangedFilesFrame::populate(const Folder& tree) {
    clear();
    fill(invisibleRootItem(), tree);
    fit_column();
}

void ChangedFilesFrame::fit_column() {
    resizeColumnToContents(0);
    // The wider of content and viewport wins: in a viewport of 200, content of 300 gives 300 and
    // scrolls, while content of 120 gives 200 and leaves no gap.
    setColumnWidth(0, std::max(columnWidth(0), viewport()->width()));
}

void ChangedFilesFrame::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    fit_column();
}

// Each row belongs to its parent item, so the clear() in populate() frees all levels. An empty
// folder still gets a row of its own, without children.
void ChangedFilesFrame::fill(QTreeWidgetItem* parent, const Folder& folder) {
    for (const auto& [name, kind] : folder.get_files()) {
        auto* row = new QTreeWidgetItem(parent, QStringList{text_of(name)});
        // A kind without an entry in images_ still gets its row, only without an icon.
        if (const auto image = images_.find(kind); image != images_.end()) {
            row->setIcon(0, QIcon(image->second));
        }
        row->setData(0, Qt::UserRole, text_of(kind));
    }
    for (const Folder* sub : folder.get_folders()) {
        auto* row = new QTreeWidgetItem(parent, QStringList{text_of(sub->name())});
        fill(row, *sub);
        row->setExpanded(true);
    }
}

}  // namespace velmora::gui
