#pragma once

#include "gui/observable.h"
#include "gui/token_services.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QCheckBox;
class QPushButton;

namespace velmora::gui {

class Spinbox;

// Server address text: host and port joined by a colon, and split back.
QString construct_server_address_string(const QString& host, const QString& port);
std::optional<QString> extract_ip_address_from_server_string(const QString& server);
std::optional<QString> extract_port_from_server_string(const QString& server);
bool is_server_port_valid(const QString& port);

// The first screen: server host and port, SSL, access token and Login. The token is checked
// on a background job; on success the login callback runs.
class LoginFrame : public QWidget {
    Q_OBJECT
public:
    LoginFrame(ObservableString* server_name, ObservableString* ssl, ObservableString* token,
               std::function<void()> login_callback, TokenServices services,
               QWidget* parent = nullptr);

    // The Login action (the button, or Return on the screen itself).
    void login();

    // While the stored access token is being read, a Login waits for it: it goes on when the
    // read has ended (`set_token_pending(false)`), with the token it gave.
    void set_token_pending(bool pending);
    bool is_login_waiting() const { return login_waiting_; }

    QLineEdit* host_entry() const { return host_entry_; }
    Spinbox* port_spinbox() const { return port_spinbox_; }
    QCheckBox* ssl_check() const { return ssl_check_; }
    QLineEdit* token_entry() const { return token_entry_; }
    QPushButton* login_button() const { return login_button_; }
    QLabel* message_label() const { return message_label_; }
    QLabel* logo_label() const { return logo_label_; }
    ObservableString& host() { return host_; }
    ObservableString& port() { return port_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void update_login_button();
    void on_login_finished(std::exception_ptr error);

    ObservableString* server_name_;
    ObservableString* ssl_;
    ObservableString* token_;
    std::function<void()> login_callback_;
    TokenServices services_;

    ObservableString host_;
    ObservableString port_;
    bool token_pending_ = false;
    bool login_waiting_ = false;

    QLabel* logo_label_ = nullptr;
    QLineEdit* host_entry_ = nullptr;
    Spinbox* port_spinbox_ = nullptr;
    QCheckBox* ssl_check_ = nullptr;
    QLineEdit* token_entry_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QLabel* message_label_ = nullptr;
};

}  // namespace velmora::gui
