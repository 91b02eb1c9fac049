#pragma once

#include "common/settings_keys.h"
#include "gui/observable.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::gui {

// A settings key that the program does not have.
class UnknownSettingsKey : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The settings every screen binds to: one observable string per key of settings_keys::ALL,
// each made (empty) with the table. Values are owned by the table; a key that is not one of
// those is refused, so a mistyped key fails where it is used instead of making a new value.
class SettingsTable : public QObject {
    Q_OBJECT
public:
    explicit SettingsTable(QObject* parent = nullptr) : QObject(parent) {
        for (std::string_view key : settings_keys::ALL) {
            values_.emplace(std::string(key), new ObservableString({}, this));
        }
    }

    // The value of the key; UnknownSettingsKey for any other key.
    ObservableString* operator[](std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) {
            throw UnknownSettingsKey("Unknown settings key \"" + std::string(key) + "\"");
        }
        return it->second;
    }
    QString get(std::string_view key) const { return (*this)[key]->get(); }
    void set(std::string_view key, const QString& value) { (*this)[key]->set(value); }
    bool contains(std::string_view key) const { return values_.find(key) != values_.end(); }

private:
    std::map<std::string, ObservableString*, std::less<>> values_;
};

}  // namespace velmora::gui
