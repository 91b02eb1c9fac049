#pragma once

#include "suites/suite.h"

#include <QPixmap>
#include <QTreeWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gui {

// The suite table: one row per suite with its state image, state and versions.
class SuiteListFrame : public QTreeWidget {
    Q_OBJECT
public:
    SuiteListFrame(QWidget* parent, std::function<void(const std::string&)> on_selected);

    void populate(const std::vector<suites::Suite>& suites);
    std::optional<std::string> get_current_suite() const;
    // The row of a suite, or nullptr.
    QTreeWidgetItem* row_of(const std::string& name) const;

private:
    std::function<void(const std::string&)> on_selected_;
    std::map<suites::Suite::State, QPixmap> images_;
};

}  // namespace velmora::gui
