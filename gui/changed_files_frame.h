#pragma once

#include "suites/suite.h"

#include <QPixmap>
#include <QTreeWidget>

#include <map>
#include <string>

namespace velmora::gui {

// The tree of one suite's changed files: at each level the files, then the sub-folders.
class ChangedFilesFrame : public QTreeWidget {
    Q_OBJECT
public:
    explicit ChangedFilesFrame(QWidget* parent);

    void populate(const suites::Folder& tree);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit_column();
    void fill(QTreeWidgetItem* parent, const suites::Folder& folder);

    std::map<std::string, QPixmap> images_;
};

}  // namespace velmora::gui
