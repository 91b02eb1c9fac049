#pragma once

#include "gui/observable.h"

#include <QObject>
#include <QString>

#include <map>
#include <stdexcept>

namespace velmora::gui {

// The settings every screen binds to: key to observable string. Values are owned by the table.
class SettingsTable : public QObject {
    Q_OBJECT
public:
    explicit SettingsTable(QObject* parent = nullptr) : QObject(parent) {}

    // The value of the key, made (empty) on first use.
    ObservableString* operator[](const QString& key) {
        auto it = values_.find(key);
        if (it == values_.end()) it = values_.emplace(key, new ObservableString({}, this)).first;
        return it->second;
    }
    QString get(const QString& key) { return (*this)[key]->get(); }
    void set(const QString& key, const QString& value) { (*this)[key]->set(value); }
    bool contains(const QString& key) const { return values_.count(key) != 0; }
    const std::map<QString, ObservableString*>& values() const { return values_; }

private:
    std::map<QString, ObservableString*> values_;
};

}  // namespace velmora::gui
